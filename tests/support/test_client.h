#pragma once
// HTTP client options for the loopback test server.
#include <utility>

#include "base/http_client.h"
#include "support/test_server.h"

namespace qiv::testing {

// The options as given, pointed at the server: no proxy, the server's CA the one extra
// certificate trusted (for every host) and each of its names connected to its port.
inline http::ClientOptions test_server_options(const TestServer& server,
                                               http::ClientOptions options = {}) {
  options.proxy.clear();
  options.proxy_for = nullptr;
  options.extra_ca_file.clear();
  options.extra_ca_hosts.clear();
  options.extra_ca_pem = server.certificates().ca_pem;
  options.connect_to = server.connect_to();
  return options;
}

}  // namespace qiv::testing
