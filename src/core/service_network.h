#pragma once
// The one network policy: how the application's own HTTP clients reach the service, and what
// they trust on the way. Demo and test builds send through the demo proxy and trust the demo
// CA, and that CA only for the demo hosts a client reaches; a release build sets neither, and
// its clients take the system's way like the web views do.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/http_client.h"
#include "shell/shell.h"

namespace qiv {

// The IP-echo service's host, a build setting beside PUBLIC_ROOT.
std::string_view ip_echo_host();

// Who asks: each reaches its own demo hosts, and the demo CA is trusted for those alone.
//   WebViews     the public origin, the user center and the provider's accounts
//   Downloads    the public origin and the user center (the files, and their telemetry)
//   Updates      the public origin and the user center
//   OriginProbe  the public origin, the user center and the IP-echo service
//   Diagnosis    the same as the origin probe
enum class ServiceClient : uint8_t { WebViews, Downloads, Updates, OriginProbe, Diagnosis };

// The demo proxy ("" in a release build).
std::string_view dev_proxy();
// The demo CA file ("" in a release build).
std::string_view dev_ca_file();
// The hosts the demo CA is trusted for, for this client; none in a release build.
std::vector<std::string> dev_ca_hosts(ServiceClient client);

// The proxy the web views use for the public origin; the URL may carry credentials, the host
// and port never do.
struct ServiceProxy {
  std::string url;
  std::string scheme;  // "http", "https", "socks5", ...
  std::string host;
  uint16_t port = 0;
  // "host:port", as the report names it (an IPv6 host in brackets).
  std::string label() const;
};
// Reads a proxy URL as the shell gives it; none for an empty or unreadable one.
std::optional<ServiceProxy> parse_service_proxy(std::string_view url);
// Asks the shell; may block (the system's proxy resolver).
std::optional<ServiceProxy> service_proxy(shell::Application& app);

// Sets a client up to ask the shell, for each request, the proxy the web views use for its URL
// (the demo proxy, else the system's settings), so it goes the way the web views go, and with
// the demo CA for the client's hosts. For the clients that send on their own: downloads, their
// telemetry and updates. The application outlives the client.
void apply_request_network(shell::Application& app, http::ClientOptions& options,
                           ServiceClient client);
// The same with the web views' proxy as the shell reports it (the demo proxy, else the
// system's settings): for the checks of the way the web views take. May block.
void apply_service_network(shell::Application& app, http::ClientOptions& options,
                           ServiceClient client);
// The same with a proxy the caller already asked the shell for (none: the client's own).
void apply_service_network(const std::optional<ServiceProxy>& proxy,
                           http::ClientOptions& options, ServiceClient client);

}  // namespace qiv
