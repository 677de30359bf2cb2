#pragma once
// A throwaway certificate authority and a server certificate signed by it, made in memory at
// test start, so loopback HTTPS tests need no files and no system trust changes.
#include <string>
#include <vector>

namespace qiv::testing {

struct TestCertificates {
  std::string ca_pem;         // trust this
  std::string server_cert_pem;
  std::string server_key_pem;
};

// The server certificate names the given DNS names and 127.0.0.1; valid for a day.
TestCertificates make_test_certificates(const std::vector<std::string>& dns_names);

}  // namespace qiv::testing
