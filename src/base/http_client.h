#pragma once
// An HTTP client over libcurl: HTTP/1.1 and HTTP/2, pooled connections, connect, read and
// overall time-outs, https-only, no automatic redirects. Responses are pulled: `send` returns
// once the head has arrived and the body is read piece by piece with `Response::read`, so a
// slow reader holds the transfer back (the connection is paused) instead of piling data up.
//
// Thread safety: a Client may be used from any number of threads at once. A Response belongs
// to the thread that reads it; it keeps its connection until it is destroyed, and may outlive
// the Client handle it came from.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"

namespace qiv::http {

// The HTTP versions a client may speak.
enum class HttpVersions {
  Http2Allowed,  // HTTP/2 where the server picks it through ALPN, else HTTP/1.1
  Http11Only,    // HTTP/1.1 alone: ALPN offers nothing else
};

struct ClientOptions {
  HttpVersions versions = HttpVersions::Http2Allowed;
  // Longest time for establishing a connection (TCP and TLS); 0: the library's default.
  std::chrono::milliseconds connect_timeout{0};
  // Longest wait for the response head, and then for each further piece of the body; restarts
  // after every piece received. Time the reader spends away from `read` does not count. 0: none.
  std::chrono::milliseconds read_timeout{0};
  // Longest time for the whole request, body included. 0: none.
  std::chrono::milliseconds overall_timeout{0};
  // Idle connections kept per host and port for reuse.
  unsigned max_idle_per_host = 16;
  // A request for a URL whose scheme is not https fails before anything is sent.
  bool https_only = true;
  // Sent on every request; none: no User-Agent header at all.
  std::optional<std::string> user_agent;
  // Proxy URL ("http://127.0.0.1:47300"); empty: direct connections.
  std::string proxy;
  // When set, asked for each request's URL in place of `proxy`: the proxy URL for it, empty
  // for a direct connection (the proxy variables of the environment are not read then). Called
  // on the sending thread; may block.
  std::function<std::string(const std::string& url)> proxy_for;
  // Certificates trusted in addition to the system trust store, as a PEM file (read at every new
  // connection, so it may appear later) and/or PEM text.
  std::string extra_ca_file;
  std::string extra_ca_pem;
  // Hosts the extra certificates are trusted for; empty: every host.
  std::vector<std::string> extra_ca_hosts;
  // Connection overrides "host:port:connect-host:connect-port" (as curl's --connect-to), so a
  // name can be served from another address without touching the resolver.
  std::vector<std::string> connect_to;
  // Receive buffer per connection.
  size_t receive_buffer = 512 * 1024;
};

struct Header {
  std::string name;   // as sent
  std::string value;  // raw bytes, surrounding blanks removed
};

struct Request {
  std::string method = "GET";
  std::string url;  // absolute
  // Sent in this order after the client's own (User-Agent, Accept). A name or value holding
  // CR, LF or NUL makes the request fail before anything is sent.
  std::vector<Header> headers;
  std::optional<std::string> body;
  // Polled while the request waits for the network, at most 100 ms apart; true stops the
  // request (and any read of its body) with ErrorKind::Cancelled.
  std::function<bool()> cancelled;
};

enum class ErrorKind {
  InvalidRequest,  // bad URL or header value; nothing was sent
  NotHttps,        // https-only refused the URL; nothing was sent
  Cancelled,       // the request's cancel test said stop
  Connect,         // name resolution or connection failed
  Tls,             // handshake or certificate failure
  Timeout,         // a time-out ran out
  BodyCut,         // the body ended before its announced length
  Transport,       // sending or receiving failed, or the peer broke the protocol
  Other,
};

struct Error {
  ErrorKind kind = ErrorKind::Other;
  std::string message;
  // A time-out that ran out before the connection (TCP, any proxy tunnel and TLS) was set up:
  // the connect time-out, or the overall or read time-out while still connecting.
  bool before_connected = false;
};

std::string_view error_kind_name(ErrorKind kind);

// The head of a response, as plain data.
struct ResponseHead {
  int status = 0;
  std::vector<Header> headers;  // in order received
  // Content-Length as the transfer will honour it; none when the body length is unknown.
  std::optional<uint64_t> content_length;
  int http_version = 0;  // 10, 11, 20, 30
  std::string peer_ip;
  uint16_t peer_port = 0;

  // The first header of that name (ASCII case-insensitive), raw bytes.
  std::optional<std::string_view> header(std::string_view name) const;
};

class Response {
 public:
  Response(Response&&) noexcept;
  Response& operator=(Response&&) noexcept;
  ~Response();

  const ResponseHead& head() const;
  int status() const { return head().status; }
  std::optional<std::string_view> header(std::string_view name) const {
    return head().header(name);
  }

  // Reads the next piece of the body into out (up to capacity bytes; it fills as much as is at
  // hand without waiting for more). 0 means the body ended cleanly.
  Result<size_t, Error> read(char* out, size_t capacity);
  // Reads the body to its end, keeping at most `limit` bytes; more is an error.
  Result<std::string, Error> read_all(size_t limit);
  // Drops the rest of a small body so its connection can be reused; a larger one closes it.
  void discard(size_t limit = 64 * 1024);

  struct Transfer;

 private:
  friend class Client;
  explicit Response(std::unique_ptr<Transfer> transfer);
  std::unique_ptr<Transfer> transfer_;
};

class Client {
 public:
  // Checks the options (a User-Agent that is no valid header value, a bad proxy or connect-to
  // entry fail here) and sets up the pool.
  static Result<std::shared_ptr<Client>, std::string> build(ClientOptions options);
  ~Client();

  // Sends the request and waits for the response head. Redirects are not followed: a 3xx comes
  // back like any other answer.
  Result<Response, Error> send(const Request& request);

  const ClientOptions& options() const;

  struct Pool;

 private:
  explicit Client(std::shared_ptr<Pool> pool);
  std::shared_ptr<Pool> pool_;
};

// True when text may be sent as a header value: no CR, LF or NUL.
bool is_safe_header_value(std::string_view value);

}  // namespace qiv::http
