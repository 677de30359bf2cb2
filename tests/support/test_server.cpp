/*
 * Answers HTTPS requests on loopback with blocking calls: the accept thread starts a worker per
 * connection, and each worker loops over that connection's requests. A request is parsed, recorded
 * and matched to its served entry under mutex_, where it is also decided whether the fault
 * strikes; the answer is then sent without the lock. Entries are replaced, not edited, so an
 * answer under way keeps the body and behaviour it began with. Shutdown depends on order: raise
 * the stop flag, wake and join the accept thread, shut the sockets down, join the workers.
 */
#include "support/test_server.h"

#include <openssl/evp.h>
#include <openssl/ssl.h>
#include <sys/socket.h>

#include <algorithm>

#include <asio/connect.hpp>
#include <asio/ip/tcp.hpp>
#include <asio/read.hpp>
#include <asio/read_until.hpp>
#include <asio/ssl.hpp>
#include <asio/streambuf.hpp>
#include <asio/write.hpp>
#include <algorithm>
#include <chrono>
#include <cstring>
#include <istream>
#include <sstream>

namespace qiv::testing {

namespace {

using asio::ip::tcp;
using SslStream = asio::ssl::stream<tcp::socket>;

std::string lower(std::string s) {
  // Goes through unsigned char because tolower is undefined for negative values, which a plain
  // char can hold.
  for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

std::string trim(const std::string& s) {
  size_t a = s.find_first_not_of(" \t\r\n");
  if (a == std::string::npos) return {};
  size_t b = s.find_last_not_of(" \t\r\n");
  return s.substr(a, b - a + 1);
}

const char* reason(int status) {
  switch (status) {
    case 200: return "OK";
    case 206: return "Partial Content";
    case 302: return "Found";
    case 404: return "Not Found";
    case 412: return "Precondition Failed";
    case 416: return "Range Not Satisfiable";
    case 503: return "Service Unavailable";
    default: return "Status";
  }
}

}  // namespace

// Copies of the Body share one string through the captured pointer. fill checks no bounds, so
// offset + length must stay within size.
Body Body::text(std::string content) {
  auto shared = std::make_shared<std::string>(std::move(content));
  Body b;
  b.size = shared->size();
  b.fill = [shared](uint64_t offset, char* out, size_t length) {
    std::memcpy(out, shared->data() + offset, length);
  };
  return b;
}

Body Body::pattern(uint64_t size, uint32_t seed) {
  // A block whose length is not a power of two, so shifted ranges never line up by chance.
  constexpr size_t kBlock = (1u << 20) + 13;
  auto block = std::make_shared<std::string>(kBlock, '\0');
  // The shifts below would keep a zero state at zero forever. A 32-bit seed can't clear the
  // constant's upper half, so the state never starts there.
  uint64_t x = 0x9E3779B97F4A7C15ull ^ seed;
  for (char& c : *block) {
    x ^= x << 13;
    x ^= x >> 7;
    x ^= x << 17;
    c = static_cast<char>(x >> 24);
  }
  Body b;
  b.size = size;
  b.fill = [block](uint64_t offset, char* out, size_t length) {
    // Copies piecewise where a read crosses the end of the block: 10 bytes from offset kBlock - 3
    // are 3 from its end and 7 from its start.
    while (length > 0) {
      size_t at = static_cast<size_t>(offset % kBlock);
      size_t n = std::min(length, kBlock - at);
      std::memcpy(out, block->data() + at, n);
      out += n;
      offset += n;
      length -= n;
    }
  };
  return b;
}

std::string Body::slice(uint64_t offset, size_t length) const {
  std::string out(length, '\0');
  // A zero length skips fill, so a Body with no fill function still gives an empty string.
  if (length) fill(offset, out.data(), length);
  return out;
}

std::string Body::sha256() const {
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  EVP_DigestInit_ex(ctx, EVP_sha256(), nullptr);
  // Hashes in pieces of 1 MiB, so memory use doesn't grow with the size of the body.
  std::string chunk(1 << 20, '\0');
  for (uint64_t at = 0; at < size;) {
    size_t n = static_cast<size_t>(std::min<uint64_t>(chunk.size(), size - at));
    fill(at, chunk.data(), n);
    EVP_DigestUpdate(ctx, chunk.data(), n);
    at += n;
  }
  unsigned char digest[32];
  unsigned int len = 0;
  EVP_DigestFinal_ex(ctx, digest, &len);
  EVP_MD_CTX_free(ctx);
  static const char* hex = "0123456789abcdef";
  std::string out;
  for (unsigned i = 0; i < len; ++i) {
    out.push_back(hex[digest[i] >> 4]);
    out.push_back(hex[digest[i] & 15]);
  }
  return out;
}

std::optional<std::string> RecordedRequest::header(const std::string& name) const {
  auto it = headers.find(lower(name));
  if (it == headers.end()) return std::nullopt;
  return it->second;
}

// Once stored, body and behaviour are only read, which is why workers may use them without the
// lock. faulted does change and is touched only under mutex_.
struct TestServer::Served {
  Body body;
  Behaviour behaviour;
  int faulted = 0;
};

struct TestServer::Connection {
  // fd must be declared before stream: members are initialised in that order, and the handle has
  // to be read before the socket is moved away.
  explicit Connection(tcp::socket socket, asio::ssl::context& ctx)
      : fd(socket.native_handle()), stream(std::move(socket), ctx) {}
  // Set once; the only part of the connection another thread touches (to shut it down).
  const int fd;
  SslStream stream;
};

// The io_context is never run, since all calls block. It stands before the acceptor so that it is
// destroyed after it.
struct TestServer::Impl {
  asio::io_context io;
  asio::ssl::context ssl{asio::ssl::context::tls_server};
  tcp::acceptor acceptor{io};
};

// certs_ is made from names_, so names_ must stay declared first. The accept thread starts last,
// when the port and TLS context it relies on are ready.
TestServer::TestServer(std::vector<std::string> dns_names, uint16_t port)
    : names_(std::move(dns_names)), certs_(make_test_certificates(names_)),
      impl_(std::make_unique<Impl>()) {
  impl_->ssl.use_certificate_chain(asio::buffer(certs_.server_cert_pem));
  impl_->ssl.use_private_key(asio::buffer(certs_.server_key_pem), asio::ssl::context::pem);
  // Runs on a worker thread during its handshake, hence the lock around alpn_offers_. The input is
  // a row of names, each after a length byte: 2 "h2" 8 "http/1.1" is read as two offers. The loop
  // condition stops at a name that would run past the end.
  SSL_CTX_set_alpn_select_cb(
      impl_->ssl.native_handle(),
      [](SSL*, const unsigned char** out, unsigned char* out_len, const unsigned char* in,
         unsigned in_len, void* arg) {
        auto* self = static_cast<TestServer*>(arg);
        std::vector<std::string> offered;
        for (unsigned i = 0; i < in_len && i + 1 + in[i] <= in_len; i += 1 + in[i]) {
          offered.emplace_back(reinterpret_cast<const char*>(in + i + 1), in[i]);
        }
        bool http11 = std::find(offered.begin(), offered.end(), "http/1.1") != offered.end();
        {
          std::lock_guard lock(self->mutex_);
          self->alpn_offers_.push_back(std::move(offered));
        }
        // NOACK carries on with the handshake without choosing a protocol, so clients that don't
        // offer HTTP/1.1 still connect.
        if (!http11) return SSL_TLSEXT_ERR_NOACK;
        // Static because OpenSSL reads it after the callback has returned; the length leaves out
        // the final NUL.
        static const unsigned char kHttp11[] = "http/1.1";
        *out = kHttp11;
        *out_len = sizeof kHttp11 - 1;
        return SSL_TLSEXT_ERR_OK;
      },
      this);
  tcp::endpoint endpoint(asio::ip::make_address("127.0.0.1"), port);
  impl_->acceptor.open(endpoint.protocol());
  impl_->acceptor.set_option(tcp::acceptor::reuse_address(true));
  impl_->acceptor.bind(endpoint);
  impl_->acceptor.listen();
  // Read back from the socket, because port 0 lets the system choose one.
  port_ = impl_->acceptor.local_endpoint().port();
  acceptor_thread_ = std::thread([this] { accept_loop(); });
}

TestServer::~TestServer() {
  // Set before the wake-up connection, or accept_loop would serve it as a client and block in
  // accept again.
  stopping_ = true;
  {
    // Wake the blocking accept with a connection of our own.
    asio::io_context io;
    tcp::socket s(io);
    asio::error_code ec;
    s.connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), port_), ec);
  }
  acceptor_thread_.join();
  {
    // With the accept thread joined, live_ can't grow any more. Shutting the sockets down unblocks
    // workers waiting in a read or write, and live_ still owns them, so no descriptor number can
    // have been reused.
    std::lock_guard lock(mutex_);
    for (auto& c : live_) ::shutdown(c->fd, SHUT_RDWR);
  }
  // Joined without the lock, since a worker may need mutex_ to record a request before it ends.
  for (auto& t : workers_) t.join();
}

std::vector<std::string> TestServer::connect_to() const {
  std::vector<std::string> out;
  for (const auto& name : names_) out.push_back(name + ":443:127.0.0.1:" + std::to_string(port_));
  return out;
}

void TestServer::serve(const std::string& path, Body body, Behaviour behaviour) {
  auto served = std::make_shared<Served>();
  served->body = std::move(body);
  served->behaviour = std::move(behaviour);
  std::lock_guard lock(mutex_);
  served_[path] = std::move(served);
}

// Swaps in a new entry with its counter at zero; a path that was never served is ignored.
void TestServer::set_behaviour(const std::string& path, Behaviour behaviour) {
  std::lock_guard lock(mutex_);
  auto it = served_.find(path);
  if (it == served_.end()) return;
  auto copy = std::make_shared<Served>();
  copy->body = it->second->body;
  copy->behaviour = std::move(behaviour);
  it->second = std::move(copy);
}

std::vector<std::vector<std::string>> TestServer::alpn_offers() const {
  std::lock_guard lock(mutex_);
  return alpn_offers_;
}

std::vector<RecordedRequest> TestServer::requests() const {
  std::lock_guard lock(mutex_);
  return requests_;
}

std::vector<RecordedRequest> TestServer::requests_for(const std::string& path) const {
  std::lock_guard lock(mutex_);
  std::vector<RecordedRequest> out;
  for (const auto& r : requests_) {
    // Compares the whole target, query included: a request for "/a?x=1" is answered from "/a" but
    // not listed under "/a".
    if (r.target == path) out.push_back(r);
  }
  return out;
}

void TestServer::clear_requests() {
  std::lock_guard lock(mutex_);
  requests_.clear();
}

void TestServer::accept_loop() {
  for (;;) {
    tcp::socket socket(impl_->io);
    asio::error_code ec;
    impl_->acceptor.accept(socket, ec);
    // Checked before the error and before counting, so the destructor's own connection never shows
    // in connections_.
    if (stopping_) return;
    if (ec) continue;
    socket.set_option(tcp::no_delay(true), ec);
    auto connection = std::make_shared<Connection>(std::move(socket), impl_->ssl);
    connections_ += 1;
    // The connection enters live_ and its worker starts under one lock. The new worker can already
    // be in its handshake, but has to wait here before it records anything.
    std::lock_guard lock(mutex_);
    live_.push_back(connection);
    workers_.emplace_back([this, connection] { handle(connection); });
  }
}

// Returning ends the worker; "continue" after a complete answer keeps the connection open for the
// next request.
void TestServer::handle(std::shared_ptr<Connection> connection) {
  SslStream& stream = connection->stream;
  asio::error_code ec;
  stream.handshake(asio::ssl::stream_base::server, ec);
  if (ec) return;
  asio::streambuf input;
  std::vector<char> chunk(256 * 1024);

  auto send_text = [&](const std::string& text) {
    asio::write(stream, asio::buffer(text), ec);
    return !ec;
  };

  while (!stopping_) {
    // May read past the blank line, so input can already hold part of the body. Only the head and
    // its 4 closing bytes are consumed.
    asio::read_until(stream, input, "\r\n\r\n", ec);
    if (ec) return;
    std::string head(asio::buffers_begin(input.data()),
                     asio::buffers_begin(input.data()) + static_cast<std::ptrdiff_t>(input.size()));
    size_t head_end = head.find("\r\n\r\n");
    input.consume(head_end + 4);
    head.resize(head_end);

    RecordedRequest request;
    std::istringstream lines(head);
    std::string line;
    std::getline(lines, line);
    {
      std::istringstream first(trim(line));
      std::string version;
      first >> request.method >> request.target >> version;
    }
    // Lines still end in a carriage return, which trim removes. Only the first colon splits, so
    // "Host: a:443" keeps its port, and a repeated header keeps its last value.
    while (std::getline(lines, line)) {
      size_t colon = line.find(':');
      if (colon == std::string::npos) continue;
      request.headers[lower(trim(line.substr(0, colon)))] = trim(line.substr(colon + 1));
    }

    if (auto length = request.header("content-length")) {
      size_t want = std::stoul(*length);
      // Reads only what is still missing: with a Content-Length of 100 and 30 bytes buffered, 70
      // more.
      if (input.size() < want) {
        asio::read(stream, input, asio::transfer_exactly(want - input.size()), ec);
      }
      if (ec) return;
      request.body.assign(asio::buffers_begin(input.data()),
                          asio::buffers_begin(input.data()) + static_cast<std::ptrdiff_t>(want));
      input.consume(want);
    }

    std::shared_ptr<Served> served;
    bool fault = false;
    {
      // Recording, lookup and fault counting share one lock, so parallel requests can't use up
      // more faults than `times` allows.
      std::lock_guard lock(mutex_);
      requests_.push_back(request);
      std::string path = request.target.substr(0, request.target.find('?'));
      auto it = served_.find(path);
      if (it != served_.end()) {
        served = it->second;
        const Behaviour& b = served->behaviour;
        auto range = request.header("range");
        // A request without Range is neither probe nor segment, so NotProbe hits it and Segments
        // doesn't.
        bool probe = range && *range == "bytes=0-0";
        bool segment = range && !probe;
        bool aimed = b.target == Behaviour::Target::All ||
                     (b.target == Behaviour::Target::Probe && probe) ||
                     (b.target == Behaviour::Target::NotProbe && !probe) ||
                     (b.target == Behaviour::Target::Segments && segment);
        bool eligible = b.fault != Fault::None && aimed;
        // With times = 2 the first two aimed requests fail and the third is served; requests
        // outside the target don't use up the count.
        if (eligible && (b.times < 0 || served->faulted < b.times)) {
          fault = true;
          served->faulted += 1;
        }
      }
    }
    if (!served) {
      if (!send_text("HTTP/1.1 404 Not Found\r\nContent-Length: 0\r\n\r\n")) return;
      continue;
    }
    // These references stay valid for the whole answer because the local shared pointer keeps the
    // entry alive, even if the path is replaced meanwhile.
    const Behaviour& b = served->behaviour;
    const Body& body = served->body;
    Fault f = fault ? b.fault : Fault::None;

    auto simple = [&](int status, const std::string& extra) {
      std::string text = "HTTP/1.1 " + std::to_string(status) + " " + reason(status) + "\r\n" +
                         extra + "Content-Length: 0\r\n\r\n";
      return send_text(text);
    };
    if (f == Fault::RedirectSameHost) {
      if (!simple(302, "Location: " + b.location + "\r\n")) return;
      continue;
    }
    if (f == Fault::RedirectLoop) {
      if (!simple(302, "Location: " + request.target + "\r\n")) return;
      continue;
    }
    if (f == Fault::RedirectNoLocation) {
      if (!simple(302, "")) return;
      continue;
    }
    if (f == Fault::ServerError || f == Fault::Status) {
      std::string extra = b.retry_after.empty() ? "" : "Retry-After: " + b.retry_after + "\r\n";
      if (!simple(b.status, extra)) return;
      continue;
    }
    if (f == Fault::WebPage) {
      std::string page = "<html><body>sign in first</body></html>";
      if (!send_text("HTTP/1.1 200 OK\r\nContent-Type: Text/HTML; charset=utf-8\r\n"
                     "Content-Length: " + std::to_string(page.size()) + "\r\n\r\n" + page)) {
        return;
      }
      continue;
    }

    // The tag is compared with If-Match as plain text, quotes included. EtagChanges skips that
    // comparison and sends the file under its new tag.
    std::string etag = f == Fault::EtagChanges ? "\"changed\"" : b.etag;
    std::string etag_header = etag.empty() ? "" : "ETag: " + etag + "\r\n";
    // A server whose file changed without honouring If-Match is what EtagChanges plays.
    if (auto if_match = request.header("if-match");
        if_match && *if_match != etag && f != Fault::EtagChanges) {
      if (!simple(412, etag_header)) return;
      continue;
    }

    uint64_t first = 0, last = body.size ? body.size - 1 : 0;
    bool partial = false;
    auto range = request.header("range");
    // For a body of 1000 bytes, "bytes=900-" and "bytes=900-2000" both give 900 to 999, answered
    // 206. When ranges are off or ignored, the whole body goes out as 200.
    if (range && b.ranges && f != Fault::IgnoreRange && range->rfind("bytes=", 0) == 0) {
      std::string wanted = range->substr(6);
      size_t dash = wanted.find('-');
      uint64_t a = std::stoull(wanted.substr(0, dash));
      std::string tail = wanted.substr(dash + 1);
      uint64_t z = tail.empty() ? (body.size ? body.size - 1 : 0) : std::stoull(tail);
      // Also catches every range on an empty body, so body.size - 1 below can't wrap around.
      if (f == Fault::RangeNotSatisfiable || a >= body.size) {
        if (!simple(416, "Content-Range: bytes */" + std::to_string(body.size) + "\r\n")) return;
        continue;
      }
      first = a;
      last = std::min(z, body.size - 1);
      partial = true;
    }
    uint64_t length = body.size == 0 ? 0 : last - first + 1;
    uint64_t send_length = length;
    bool close_after = false;
    std::string length_header = "Content-Length: " + std::to_string(length) + "\r\n";
    // For a length of 1000: DropMidBody and Stall announce 1000 and send 500, LongContentLength
    // announces 1010 and sends 1000, NoContentLengthShort sends 990 unannounced. These must close,
    // as the client can't tell where the next answer would begin. TooLong announces and sends
    // 1001, so its connection can stay open.
    switch (f) {
      case Fault::DropMidBody:
      case Fault::Stall:
        send_length = length / 2;
        close_after = true;
        break;
      case Fault::LongContentLength:
        length_header = "Content-Length: " + std::to_string(length + 10) + "\r\n";
        close_after = true;
        break;
      case Fault::NoContentLength:
        length_header = "";
        close_after = true;
        break;
      case Fault::NoContentLengthShort:
        length_header = "";
        send_length = length >= 10 ? length - 10 : 0;
        close_after = true;
        break;
      case Fault::TooLong:
        length_header = "Content-Length: " + std::to_string(length + 1) + "\r\n";
        send_length = length + 1;
        break;
      default:
        break;
    }
    int status = partial ? 206 : 200;
    std::string response = "HTTP/1.1 " + std::to_string(status) + " " + reason(status) + "\r\n";
    response += "Content-Type: " + b.content_type + "\r\n" + etag_header + length_header;
    if (b.ranges) response += "Accept-Ranges: bytes\r\n";
    if (partial) {
      response += "Content-Range: bytes " + std::to_string(first) + "-" + std::to_string(last) +
                  "/" + std::to_string(body.size) + "\r\n";
    }
    if (close_after) response += "Connection: close\r\n";
    response += "\r\n";
    if (!send_text(response)) return;

    auto started = std::chrono::steady_clock::now();
    uint64_t sent = 0;
    size_t step = chunk.size();
    // About a fiftieth of a second's worth per write, kept between 1 KiB and the buffer size:
    // 1,000,000 bytes a second gives steps of 20,000.
    if (b.bytes_per_second) step = std::clamp<size_t>(b.bytes_per_second / 50, 1024, chunk.size());
    while (sent < send_length && !stopping_) {
      size_t n = static_cast<size_t>(std::min<uint64_t>(step, send_length - sent));
      uint64_t at = first + sent;
      // Reached when the extra byte lies past the end of the file: for 990-999 of 1000 bytes, 11
      // are due, 10 come from the body and one is 'X'. A range ending earlier gets the real next
      // byte instead.
      if (at + n > body.size) {
        // The one byte past the range that TooLong sends.
        size_t inside = at < body.size ? static_cast<size_t>(body.size - at) : 0;
        if (inside) body.fill(at, chunk.data(), inside);
        std::fill(chunk.begin() + static_cast<std::ptrdiff_t>(inside),
                  chunk.begin() + static_cast<std::ptrdiff_t>(n), 'X');
      } else {
        body.fill(at, chunk.data(), n);
      }
      asio::write(stream, asio::buffer(chunk.data(), n), ec);
      if (ec) return;
      sent += n;
      if (b.bytes_per_second) {
        // Due times count from the start of the body, not from the last write, so small delays
        // don't add up and slow the pace.
        auto due = started + std::chrono::microseconds(sent * 1'000'000 / b.bytes_per_second);
        std::this_thread::sleep_until(due);
      }
    }
    if (f == Fault::Stall) {
      auto until = std::chrono::steady_clock::now() + std::chrono::seconds(30);
      // Sleeps in short steps so that a stalled answer notices stopping_ quickly and doesn't hold
      // up the destructor for 30 seconds.
      while (!stopping_ && std::chrono::steady_clock::now() < until) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
      }
    }
    if (close_after) {
      // A dropped connection ends without the TLS close; a body without a length ends with it.
      bool abrupt = f == Fault::DropMidBody || f == Fault::LongContentLength || f == Fault::Stall;
      // Sends the TLS close, which tells the client that a body without a length is complete and
      // not cut off.
      if (!abrupt) stream.shutdown(ec);
      // The socket itself closes with the server; shutting it down ends the connection now.
      ::shutdown(connection->fd, SHUT_RDWR);
      return;
    }
  }
}

}  // namespace qiv::testing
