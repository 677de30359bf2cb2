#pragma once
// A loopback HTTPS file server that misbehaves on request: each served path has a Behaviour
// whose Fault picks what goes wrong and for how many answers. It records every request it
// gets. One thread per connection, HTTP/1.1 with keep-alive; certificates are made in memory.
#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "support/test_certificates.h"

namespace qiv::testing {

// The bytes of a served file, generated on demand so large files cost no memory.
struct Body {
  uint64_t size = 0;
  std::function<void(uint64_t offset, char* out, size_t length)> fill;

  static Body text(std::string content);
  // Pseudo-random bytes from the seed; any misplaced range changes the digest.
  static Body pattern(uint64_t size, uint32_t seed = 1);
  std::string slice(uint64_t offset, size_t length) const;
  std::string all() const { return slice(0, static_cast<size_t>(size)); }
  // Lower-case hex SHA-256 of the whole body.
  std::string sha256() const;
};

enum class Fault {
  None,
  IgnoreRange,        // answers every request 200 with the whole file
  RangeNotSatisfiable,// answers ranged requests 416
  RedirectSameHost,   // 302 to `location` (a path or URL), then the file
  RedirectLoop,       // 302 to itself, always
  RedirectNoLocation, // 302 without Location
  DropMidBody,        // sends half of the body, then closes the connection
  Stall,              // sends half of the body, then sends nothing more
  LongContentLength,  // announces 10 bytes more than it sends, then closes
  NoContentLength,    // no Content-Length; the body ends when the connection closes
  NoContentLengthShort,// no Content-Length and 10 bytes short, then closes
  ServerError,        // answers `status` (default 503) with `retry_after` when set
  Status,             // answers `status` with an empty body
  EtagChanges,        // serves with another ETag
  WebPage,            // Content-Type text/html
  TooLong,            // a ranged answer with one byte more than asked
};

struct Behaviour {
  Fault fault = Fault::None;
  // How many answers the fault hits before the file is served normally; -1: all of them.
  int times = -1;
  // Which requests the fault hits: all, only the one-byte probe ("bytes=0-0"), all but the
  // probe, or only ranged requests other than the probe.
  enum class Target { All, Probe, NotProbe, Segments };
  Target target = Target::All;
  uint16_t status = 503;
  std::string retry_after;
  std::string location;
  std::string etag = "\"v1\"";  // empty: no ETag header
  std::string content_type = "video/mp4";
  bool ranges = true;  // false: ignores Range entirely
  // Sending pace per connection; 0: as fast as possible.
  uint64_t bytes_per_second = 0;
};

struct RecordedRequest {
  std::string method;
  std::string target;
  std::map<std::string, std::string> headers;  // lower-case names
  std::string body;
  std::optional<std::string> header(const std::string& name) const;
};

class TestServer {
 public:
  // Listens on 127.0.0.1, a free port, with a certificate for the names.
  explicit TestServer(std::vector<std::string> dns_names = {"localhost", "files.test",
                                                            "cdn.test", "qiv.test"},
                      uint16_t port = 0);
  ~TestServer();
  TestServer(const TestServer&) = delete;
  TestServer& operator=(const TestServer&) = delete;

  uint16_t port() const { return port_; }
  const TestCertificates& certificates() const { return certs_; }
  // "name:443:127.0.0.1:<port>" for each name, for the client's connect-to option.
  std::vector<std::string> connect_to() const;

  void serve(const std::string& path, Body body, Behaviour behaviour = {});
  // Changes the behaviour of a served path (its answer counter starts again).
  void set_behaviour(const std::string& path, Behaviour behaviour);

  std::vector<RecordedRequest> requests() const;
  std::vector<RecordedRequest> requests_for(const std::string& path) const;
  void clear_requests();
  size_t connections() const { return connections_.load(); }
  // The protocols each TLS client offered through ALPN, one list per handshake; the server
  // always answers with HTTP/1.1.
  std::vector<std::vector<std::string>> alpn_offers() const;

 private:
  struct Served;
  struct Connection;
  void accept_loop();
  void handle(std::shared_ptr<Connection> connection);

  std::vector<std::string> names_;
  TestCertificates certs_;
  struct Impl;
  std::unique_ptr<Impl> impl_;
  uint16_t port_ = 0;
  std::atomic<bool> stopping_{false};
  std::atomic<size_t> connections_{0};
  mutable std::mutex mutex_;
  std::map<std::string, std::shared_ptr<Served>> served_;
  std::vector<RecordedRequest> requests_;
  std::vector<std::vector<std::string>> alpn_offers_;
  std::thread acceptor_thread_;
  std::vector<std::thread> workers_;
  std::vector<std::shared_ptr<Connection>> live_;
};

}  // namespace qiv::testing
