/*
 * Turns build settings and the shell's proxy answer into options for an HTTP client. Each way of
 * setting a client up ends in the same trust step, which limits the extra CA file to the hosts
 * listed for that client. They differ in the proxy: one leaves a callback that asks the shell by
 * URL, the other writes down one address read beforehand for the public origin.
 */
#include "core/service_network.h"

#include "base/url.h"
#include "build_settings.h"
#include "core/desktop_service.h"
#include "desktop_auth/urls.h"

namespace qiv {

namespace {

enum class DemoHost : uint8_t { Public, UserCenter, ProviderAccounts, IpEcho };

std::vector<DemoHost> reached_hosts(ServiceClient client) {
  switch (client) {
    case ServiceClient::WebViews:
      return {DemoHost::Public, DemoHost::UserCenter, DemoHost::ProviderAccounts};
    case ServiceClient::Downloads:
    case ServiceClient::Updates: return {DemoHost::Public, DemoHost::UserCenter};
    case ServiceClient::OriginProbe:
    case ServiceClient::Diagnosis: return {DemoHost::Public, DemoHost::UserCenter, DemoHost::IpEcho};
  }
  return {};
}

std::string_view host_name(DemoHost host) {
  switch (host) {
    case DemoHost::Public: return public_host();
    case DemoHost::UserCenter: return user_center_host();
    case DemoHost::ProviderAccounts: return provider_accounts_host();
    case DemoHost::IpEcho: return ip_echo_host();
  }
  return {};
}

// The host list is filled only along with a CA file; without one, both the file and its hosts stay
// empty.
void apply_trust(http::ClientOptions& options, ServiceClient client) {
  options.extra_ca_file = std::string(dev_ca_file());
  if (!options.extra_ca_file.empty()) options.extra_ca_hosts = dev_ca_hosts(client);
}

}  // namespace

std::string_view ip_echo_host() { return QIV_IP_ECHO_HOST; }

std::string_view dev_proxy() { return QIV_DEV_PROXY; }

std::string_view dev_ca_file() { return QIV_DEV_CA_FILE; }

std::vector<std::string> dev_ca_hosts(ServiceClient client) {
  std::vector<std::string> hosts;
  if (dev_ca_file().empty()) return hosts;
  for (DemoHost host : reached_hosts(client)) hosts.emplace_back(host_name(host));
  return hosts;
}

std::string ServiceProxy::label() const {
  // The port is held apart, so a colon in the host marks an IPv6 address: "::1" with port 8080
  // gives "[::1]:8080".
  bool v6 = host.find(':') != std::string::npos;
  return (v6 ? "[" + host + "]" : host) + ":" + std::to_string(port);
}

std::optional<ServiceProxy> parse_service_proxy(std::string_view text) {
  if (text.empty()) return std::nullopt;
  auto url = Url::parse(text);
  if (!url || !url->host() || url->host()->empty()) return std::nullopt;
  ServiceProxy proxy;
  proxy.url = std::string(text);
  proxy.scheme = std::string(url->scheme());
  std::string host(*url->host());
  // The host is kept without brackets, since label() adds them again: "[::1]" becomes "::1".
  if (host.size() > 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
  proxy.host = host;
  if (url->port()) {
    proxy.port = *url->port();
  } else if (proxy.scheme == "http") {
    proxy.port = 80;
  } else if (proxy.scheme == "https") {
    proxy.port = 443;
  } else if (proxy.scheme.starts_with("socks")) {
    proxy.port = 1080;
  } else {
    return std::nullopt;
  }
  return proxy;
}

std::optional<ServiceProxy> service_proxy(shell::Application& app) {
  return parse_service_proxy(app.proxy_for_url(PUBLIC_ROOT));
}

void apply_request_network(shell::Application& app, http::ClientOptions& options,
                           ServiceClient client) {
  options.proxy_for = [&app](const std::string& url) { return app.proxy_for_url(url); };
  apply_trust(options, client);
}

void apply_service_network(const std::optional<ServiceProxy>& proxy,
                           http::ClientOptions& options, ServiceClient client) {
  // With no proxy, options.proxy keeps whatever the caller had put there.
  if (proxy) options.proxy = proxy->url;
  apply_trust(options, client);
}

void apply_service_network(shell::Application& app, http::ClientOptions& options,
                           ServiceClient client) {
  apply_service_network(service_proxy(app), options, client);
}

}  // namespace qiv
