/*
 * Sends HTTP requests through libcurl and hands each answer back as a head plus a body that the
 * caller pulls. Client::send checks the request, takes a slot for its scheme, host and port from
 * the pool, and drives the transfer until the head is in. Response::read then drives the same
 * transfer on the calling thread, so a body that nobody reads makes no progress. The libcurl
 * callbacks run inside those calls and leave headers, bytes and flags in the Transfer for the
 * loops to look at. A slot returns to the pool only when its transfer ended without error.
 */
#include "base/http_client.h"

#include <curl/curl.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <map>
#include <mutex>

#include "base/files.h"
#include "base/url.h"

namespace qiv::http {

namespace {

using SteadyClock = std::chrono::steady_clock;
constexpr std::chrono::milliseconds kPollSlice{100};
// Body bytes kept aside while nobody reads; beyond this the transfer is paused.
constexpr size_t kLeftoverLimit = 256 * 1024;

bool ascii_iequals(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    char x = a[i], y = b[i];
    if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
    if (y >= 'A' && y <= 'Z') y = static_cast<char>(y - 'A' + 'a');
    if (x != y) return false;
  }
  return true;
}

std::string_view trim_blanks(std::string_view text) {
  // CR and LF count as blanks, so a raw header line loses its line end here too, and the empty
  // line that ends a head becomes an empty text.
  auto blank = [](char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; };
  while (!text.empty() && blank(text.front())) text.remove_prefix(1);
  while (!text.empty() && blank(text.back())) text.remove_suffix(1);
  return text;
}

// Accepts the characters that HTTP allows in a method or header name: "X-Trace" passes, while "X
// Trace", "X:" and an empty name fail. That keeps a name from ending early and starting a value or
// a line of its own.
bool is_token(std::string_view name) {
  if (name.empty()) return false;
  for (char c : name) {
    bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
              std::string_view("!#$%&'*+-.^_`|~").find(c) != std::string_view::npos;
    if (!ok) return false;
  }
  return true;
}

struct Authority {
  std::string scheme;  // lower case
  std::string host;    // as the URL parser serialises it: lower case, brackets kept for IPv6
  std::string key;     // scheme://host:port, the pool's key
};

// Where a request goes, read with the URL parser: the pool's key and the trust rule follow it.
// libcurl is handed the text as written and reads it itself, so only the "scheme://" form it
// reads is taken, and a text it cannot read still fails there, before anything is sent.
std::optional<Authority> split_authority(std::string_view text) {
  size_t colon = text.find("://");
  if (colon == std::string_view::npos || colon == 0) return std::nullopt;
  // An empty authority ("https:///h") is none, though the parser would skip the extra slash.
  size_t authority = colon + 3;
  if (authority == text.size() || std::string_view("/?#").find(text[authority]) != std::string_view::npos)
    return std::nullopt;
  auto url = Url::parse(text);
  if (!url) return std::nullopt;
  auto host = url->host();
  if (!host || host->empty()) return std::nullopt;
  Authority out;
  out.scheme = std::string(url->scheme());
  out.host = std::string(*host);
  // Under https, host "a" and "a:443" both end up with port 443 and so with one key, which lets
  // them reuse a connection. For http the default is 80; other schemes get it too, but send
  // refuses them afterwards.
  uint16_t port = url->port().value_or(out.scheme == "https" ? 443 : 80);
  out.key = out.scheme + "://" + out.host + ":" + std::to_string(port);
  return out;
}

// The one place where libcurl's results become our errors.
Error map_curl_error(CURLcode code, const char* detail) {
  Error e;
  switch (code) {
    case CURLE_UNSUPPORTED_PROTOCOL:
      e.kind = ErrorKind::NotHttps;
      break;
    case CURLE_URL_MALFORMAT:
    case CURLE_BAD_FUNCTION_ARGUMENT:
      e.kind = ErrorKind::InvalidRequest;
      break;
    case CURLE_COULDNT_RESOLVE_PROXY:
    case CURLE_COULDNT_RESOLVE_HOST:
    case CURLE_COULDNT_CONNECT:
      e.kind = ErrorKind::Connect;
      break;
    case CURLE_OPERATION_TIMEDOUT:
      e.kind = ErrorKind::Timeout;
      break;
    case CURLE_SSL_CONNECT_ERROR:
    case CURLE_PEER_FAILED_VERIFICATION:
    case CURLE_SSL_CERTPROBLEM:
    case CURLE_SSL_CIPHER:
    case CURLE_SSL_CACERT_BADFILE:
    case CURLE_SSL_ISSUER_ERROR:
    case CURLE_SSL_PINNEDPUBKEYNOTMATCH:
    case CURLE_SSL_INVALIDCERTSTATUS:
    case CURLE_SSL_CRL_BADFILE:
    case CURLE_SSL_SHUTDOWN_FAILED:
    case CURLE_SSL_ENGINE_INITFAILED:
    case CURLE_USE_SSL_FAILED:
      e.kind = ErrorKind::Tls;
      break;
    case CURLE_PARTIAL_FILE:
      e.kind = ErrorKind::BodyCut;
      break;
    case CURLE_ABORTED_BY_CALLBACK:
      e.kind = ErrorKind::Cancelled;
      break;
    case CURLE_SEND_ERROR:
    case CURLE_RECV_ERROR:
    case CURLE_GOT_NOTHING:
    case CURLE_HTTP2:
    case CURLE_HTTP2_STREAM:
    case CURLE_HTTP3:
    case CURLE_WEIRD_SERVER_REPLY:
    case CURLE_PROXY:
    case CURLE_BAD_CONTENT_ENCODING:
      e.kind = ErrorKind::Transport;
      break;
    default:
      e.kind = ErrorKind::Other;
      break;
  }
  e.message = curl_easy_strerror(code);
  if (detail && *detail) {
    e.message += ": ";
    e.message += detail;
  }
  return e;
}

Error make_error(ErrorKind kind, std::string message) { return Error{kind, std::move(message)}; }

struct CurlGlobal {
  CurlGlobal() { curl_global_init(CURL_GLOBAL_DEFAULT); }
};

void ensure_curl_global() {
  static CurlGlobal global;
  (void)global;
}

}  // namespace

std::string_view error_kind_name(ErrorKind kind) {
  switch (kind) {
    case ErrorKind::InvalidRequest: return "invalid request";
    case ErrorKind::NotHttps: return "not https";
    case ErrorKind::Cancelled: return "cancelled";
    case ErrorKind::Connect: return "connect";
    case ErrorKind::Tls: return "tls";
    case ErrorKind::Timeout: return "timeout";
    case ErrorKind::BodyCut: return "body cut short";
    case ErrorKind::Transport: return "transport";
    case ErrorKind::Other: return "other";
  }
  return "other";
}

bool is_safe_header_value(std::string_view value) {
  // The length 3 is needed: without it the view would end at the zero byte and never look for it.
  // A line break would start a new header line, and a zero byte would cut the text where it goes
  // to libcurl as a C string.
  return value.find_first_of(std::string_view("\r\n\0", 3)) == std::string_view::npos;
}

std::optional<std::string_view> ResponseHead::header(std::string_view name) const {
  // The first header of that name wins when it is repeated. The view points into headers and is
  // valid only while they stay unchanged.
  for (const Header& h : headers) {
    if (ascii_iequals(h.name, name)) return std::string_view(h.value);
  }
  return std::nullopt;
}

// One connection slot: a private multi handle (whose cache holds at most one idle connection)
// and an easy handle reused for every request on it. Pooling slots instead of sharing one
// connection cache keeps each slot on one thread at a time, which libcurl requires.
struct Slot {
  CURLM* multi = nullptr;
  CURL* easy = nullptr;
  std::string key;
  Slot() {
    multi = curl_multi_init();
    easy = curl_easy_init();
    if (multi) curl_multi_setopt(multi, CURLMOPT_MAXCONNECTS, 1L);
  }
  ~Slot() {
    if (easy) curl_easy_cleanup(easy);
    if (multi) curl_multi_cleanup(multi);
  }
  Slot(const Slot&) = delete;
  Slot& operator=(const Slot&) = delete;
};

struct Client::Pool {
  ClientOptions options;
  CURLSH* share = nullptr;
  std::array<std::mutex, CURL_LOCK_DATA_LAST> share_locks;
  curl_slist* connect_to = nullptr;
  std::mutex mutex;
  std::multimap<std::string, std::unique_ptr<Slot>> idle;

  // Order matters: idle easy handles still refer to the share, and libcurl refuses to free a share
  // in use. Transfers under way hold the pool by shared_ptr, so none is left when this runs.
  ~Pool() {
    idle.clear();
    if (share) curl_share_cleanup(share);
    if (connect_to) curl_slist_free_all(connect_to);
  }

  std::unique_ptr<Slot> take(const std::string& key) {
    {
      std::lock_guard lock(mutex);
      auto it = idle.find(key);
      if (it != idle.end()) {
        auto slot = std::move(it->second);
        idle.erase(it);
        return slot;
      }
    }
    auto slot = std::make_unique<Slot>();
    slot->key = key;
    if (!slot->multi || !slot->easy) return nullptr;
    return slot;
  }

  // A slot over the limit is not stored and dies with the parameter, which closes its connection.
  // With a limit of 2, a third slot for the same key is dropped, while other keys count
  // separately.
  void give_back(std::unique_ptr<Slot> slot) {
    std::lock_guard lock(mutex);
    if (idle.count(slot->key) < options.max_idle_per_host) {
      std::string key = slot->key;
      idle.emplace(std::move(key), std::move(slot));
    }
  }

  // Without a host list the extra CA counts for every host; with one, only for a host that matches
  // a whole entry, apart from letter case. A subdomain of an entry does not match.
  bool extra_ca_applies(const std::string& host) const {
    if (options.extra_ca_file.empty() && options.extra_ca_pem.empty()) return false;
    if (options.extra_ca_hosts.empty()) return true;
    for (const auto& h : options.extra_ca_hosts) {
      if (ascii_iequals(h, host)) return true;
    }
    return false;
  }
};

// The state of one request, shared by send, read and the libcurl callbacks. libcurl holds raw
// pointers to it and to errbuf, so it lives on the heap and stays put when the Response moves.
struct Response::Transfer {
  // Declared before slot and so destroyed after it: a slot that is not given back must go while
  // the pool's share still exists.
  std::shared_ptr<Client::Pool> pool;
  std::unique_ptr<Slot> slot;
  bool attached = false;
  curl_slist* headers = nullptr;
  std::function<bool()> cancelled;
  std::chrono::milliseconds read_timeout{0};
  bool is_https = true;
  char errbuf[CURL_ERROR_SIZE] = {};

  ResponseHead head;
  bool head_done = false;
  bool finished = false;
  CURLcode result = CURLE_OK;
  std::optional<Error> failure;  // set once the transfer failed; repeated by every read

  // Where the write callback puts body bytes: the reader's buffer, then the leftover.
  char* target = nullptr;
  size_t capacity = 0;
  size_t filled = 0;
  std::string leftover;
  size_t leftover_pos = 0;
  bool paused = false;
  bool received = false;  // some bytes arrived since the idle clock last restarted

  // The handle is detached first, because the transfer may still use the header list that is freed
  // next.
  ~Transfer() {
    if (slot && attached) curl_multi_remove_handle(slot->multi, slot->easy);
    if (headers) curl_slist_free_all(headers);
    // A failed or unfinished transfer leaves its connection in an unknown state, so that slot is
    // destroyed with it instead of being reused. The reset drops the options and pointers of this
    // request.
    if (slot && pool && finished && result == CURLE_OK) {
      // A fully read answer left its connection in the slot's cache: keep it for reuse.
      curl_easy_reset(slot->easy);
      pool->give_back(std::move(slot));
    }
  }

  size_t leftover_size() const { return leftover.size() - leftover_pos; }

  // libcurl calls this once per header line. It returns len also for lines it ignores, since a
  // different count would make libcurl abort the transfer.
  static size_t on_header(char* data, size_t size, size_t count, void* user) {
    auto* t = static_cast<Transfer*>(user);
    size_t len = size * count;
    t->received = true;
    std::string_view line(data, len);
    // A status line opens a new head, so headers kept from an earlier one, such as an interim 103
    // answer, are dropped.
    if (line.rfind("HTTP/", 0) == 0) {
      t->head.headers.clear();
      return len;
    }
    std::string_view content = trim_blanks(line);
    if (content.empty()) {
      long code = 0;
      curl_easy_getinfo(t->slot->easy, CURLINFO_RESPONSE_CODE, &code);
      if (code >= 100 && code < 200) {
        t->head.headers.clear();  // an interim answer; the real one follows
        return len;
      }
      t->finish_head(static_cast<int>(code));
      return len;
    }
    // A line that starts with a blank continues the header before it: "X-A: one" followed by "
    // two" gives the value "one two".
    if ((line.front() == ' ' || line.front() == '\t') && !t->head.headers.empty()) {
      auto& last = t->head.headers.back().value;
      last += ' ';
      last += content;
      return len;
    }
    size_t colon = content.find(':');
    if (colon == std::string_view::npos) return len;
    Header h;
    h.name = std::string(content.substr(0, colon));
    h.value = std::string(trim_blanks(content.substr(colon + 1)));
    t->head.headers.push_back(std::move(h));
    return len;
  }

  void finish_head(int code) {
    head.status = code;
    curl_off_t length = -1;
    // libcurl reports -1 for an unknown length, for example with a chunked answer; content_length
    // is then left as it was.
    if (curl_easy_getinfo(slot->easy, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &length) == CURLE_OK &&
        length >= 0) {
      head.content_length = static_cast<uint64_t>(length);
    }
    long version = 0;
    curl_easy_getinfo(slot->easy, CURLINFO_HTTP_VERSION, &version);
    switch (version) {
      case CURL_HTTP_VERSION_1_0: head.http_version = 10; break;
      case CURL_HTTP_VERSION_1_1: head.http_version = 11; break;
      case CURL_HTTP_VERSION_2_0: head.http_version = 20; break;
      case CURL_HTTP_VERSION_3: head.http_version = 30; break;
      default: head.http_version = 0; break;
    }
    char* ip = nullptr;
    if (curl_easy_getinfo(slot->easy, CURLINFO_PRIMARY_IP, &ip) == CURLE_OK && ip) {
      head.peer_ip = ip;
    }
    long port = 0;
    curl_easy_getinfo(slot->easy, CURLINFO_PRIMARY_PORT, &port);
    head.peer_port = static_cast<uint16_t>(port);
    head_done = true;
  }

  static size_t on_body(char* data, size_t size, size_t count, void* user) {
    auto* t = static_cast<Transfer*>(user);
    size_t len = size * count;
    t->received = true;
    // Bytes may go straight to the reader only while the leftover is empty; otherwise they would
    // overtake older bytes.
    size_t room = t->target && t->leftover_size() == 0 ? t->capacity - t->filled : 0;
    // libcurl keeps a refused chunk and delivers it again after the pause, so nothing is lost. The
    // limit is checked before the append, so the leftover can pass it by one chunk: at 262143
    // bytes, a chunk of 16384 is still taken and makes 278527.
    if (room == 0 && t->leftover_size() >= kLeftoverLimit) {
      t->paused = true;
      return CURL_WRITEFUNC_PAUSE;
    }
    size_t direct = std::min(room, len);
    if (direct) {
      std::memcpy(t->target + t->filled, data, direct);
      t->filled += direct;
    }
    // With 100 bytes of room, a chunk of 1000 puts 100 in the reader's buffer and 900 in the
    // leftover for the next read.
    if (direct < len) {
      if (t->leftover_pos > 0 && t->leftover_pos == t->leftover.size()) {
        t->leftover.clear();
        t->leftover_pos = 0;
      }
      t->leftover.append(data + direct, len - direct);
    }
    return len;
  }

  // Runs while a new TLS connection is set up and adds the extra certificates to the roots already
  // in the store. It succeeds even when the file is refused or holds no certificate; a server that
  // depends on that CA then fails verification.
  static CURLcode on_ssl_ctx(CURL*, void* ssl_ctx, void* user) {
    auto* pool = static_cast<Client::Pool*>(user);
    X509_STORE* store = SSL_CTX_get_cert_store(static_cast<SSL_CTX*>(ssl_ctx));
    if (!store) return CURLE_OK;
    auto add_pem = [&](std::string_view pem) {
      BIO* bio = BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size()));
      if (!bio) return;
      // One text may hold several certificates. The store takes its own reference, so each is
      // freed here. The failed read that ends the loop leaves an entry in OpenSSL's error queue,
      // which is cleared so that later TLS calls do not see it.
      while (X509* cert = PEM_read_bio_X509(bio, nullptr, nullptr, nullptr)) {
        X509_STORE_add_cert(store, cert);
        X509_free(cert);
      }
      BIO_free(bio);
      ERR_clear_error();
    };
    if (!pool->options.extra_ca_pem.empty()) add_pem(pool->options.extra_ca_pem);
    if (!pool->options.extra_ca_file.empty()) {
      // A CA that another user could have planted is not trusted.
      if (auto text = read_trusted_file(pool->options.extra_ca_file)) add_pem(*text);
    }
    return CURLE_OK;
  }

  // Drives the transfer once and collects its end.
  void perform() {
    int running = 0;
    curl_multi_perform(slot->multi, &running);
    int queued = 0;
    while (CURLMsg* msg = curl_multi_info_read(slot->multi, &queued)) {
      if (msg->msg == CURLMSG_DONE) {
        finished = true;
        result = msg->data.result;
      }
    }
    if (finished && result != CURLE_OK && !failure) {
      failure = map_curl_error(result, errbuf);
      if (failure->kind == ErrorKind::Timeout) failure->before_connected = !connected();
      long tunnel = 0;
      curl_easy_getinfo(slot->easy, CURLINFO_HTTP_CONNECTCODE, &tunnel);
      // A proxy that answers the tunnel request with, say, 407 means the server was never reached,
      // so the kind becomes Connect whatever code libcurl gave. A time-out keeps its kind.
      if (tunnel >= 300 && failure->kind != ErrorKind::Timeout) {
        failure->kind = ErrorKind::Connect;
        failure->message = "the proxy refused the tunnel with status " + std::to_string(tunnel);
      }
    }
  }

  // Whether the connection was set up: for https, the TLS handshake done (curl reports both
  // time-outs with one code, so the phase tells them apart).
  bool connected() const {
    curl_off_t tls = 0, tcp = 0;
    curl_easy_getinfo(slot->easy, CURLINFO_APPCONNECT_TIME_T, &tls);
    curl_easy_getinfo(slot->easy, CURLINFO_CONNECT_TIME_T, &tcp);
    return tls > 0 || (tcp > 0 && !is_https);
  }

  // Waits a little for the network; an error when the request was cancelled or sat idle too
  // long.
  std::optional<Error> wait(SteadyClock::time_point idle_since) {
    if (cancelled && cancelled()) return make_error(ErrorKind::Cancelled, "cancelled");
    auto slice = kPollSlice;
    if (read_timeout.count() > 0) {
      auto idle = std::chrono::duration_cast<std::chrono::milliseconds>(SteadyClock::now() -
                                                                        idle_since);
      if (idle >= read_timeout) {
        Error e = make_error(ErrorKind::Timeout, "read time-out");
        e.before_connected = !connected();
        return e;
      }
      // Shortens the last wait so that the time-out is met: with a limit of 30000 ms and 29950 ms
      // idle, it waits at most 50 ms instead of 100.
      slice = std::min(slice, read_timeout - idle);
    }
    curl_multi_poll(slot->multi, nullptr, 0, static_cast<int>(slice.count()), nullptr);
    return std::nullopt;
  }
};

// These are defined below Transfer because unique_ptr needs the complete type to destroy it. A
// Response that was moved from holds no transfer and may only be destroyed or assigned to.
Response::Response(std::unique_ptr<Transfer> transfer) : transfer_(std::move(transfer)) {}
Response::Response(Response&&) noexcept = default;
Response& Response::operator=(Response&&) noexcept = default;
Response::~Response() = default;

const ResponseHead& Response::head() const { return transfer_->head; }

// Returns at least one byte, or 0 at the end of the body, or an error; a capacity of 0 also gives
// 0, which then says nothing about the end. It may return less than capacity.
Result<size_t, Error> Response::read(char* out, size_t capacity) {
  Transfer& t = *transfer_;
  if (capacity == 0) return size_t{0};
  // Stored bytes go first, even after a failure, so the caller gets what arrived before the error
  // does.
  if (size_t have = t.leftover_size()) {
    size_t n = std::min(have, capacity);
    std::memcpy(out, t.leftover.data() + t.leftover_pos, n);
    t.leftover_pos += n;
    if (t.leftover_pos == t.leftover.size()) {
      t.leftover.clear();
      t.leftover_pos = 0;
    }
    return n;
  }
  if (t.failure) return Err{*t.failure};
  if (t.finished) return size_t{0};

  t.target = out;
  t.capacity = capacity;
  t.filled = 0;
  // Clears the target on each way out, so that a later callback cannot write into a buffer the
  // caller has taken back.
  struct Reset {
    Transfer& t;
    ~Reset() {
      t.target = nullptr;
      t.capacity = 0;
    }
  } reset{t};

  if (t.paused) {
    // Cleared before the call, because libcurl may deliver the held chunk from within it and
    // on_body may pause again.
    t.paused = false;
    curl_easy_pause(t.slot->easy, CURLPAUSE_CONT);
  }
  auto idle_since = SteadyClock::now();
  for (;;) {
    if (t.filled > 0 && (t.filled == t.capacity || t.paused)) return t.filled;
    t.received = false;
    t.perform();
    if (t.filled > 0) return t.filled;
    if (t.leftover_size() > 0) return read(out, capacity);
    if (t.failure) return Err{*t.failure};
    if (t.finished) return size_t{0};
    if (t.received) idle_since = SteadyClock::now();
    if (auto e = t.wait(idle_since)) {
      // Kept so that later reads repeat it. The transfer is not finished, so its slot will not be
      // reused.
      t.failure = *e;
      return Err{std::move(*e)};
    }
  }
}

Result<std::string, Error> Response::read_all(size_t limit) {
  std::string out;
  char buf[16384];
  for (;;) {
    auto n = read(buf, sizeof buf);
    if (!n.ok()) return Err{n.error()};
    if (*n == 0) return out;
    // A body of exactly limit bytes passes; one byte more fails, and what was read so far is
    // dropped.
    if (out.size() + *n > limit) return Err{make_error(ErrorKind::Other, "body too large")};
    out.append(buf, *n);
  }
}

// Reads the rest of a body that nobody wants, so that its connection can be reused. Once more than
// limit bytes are read it gives up, and a transfer still unfinished then costs the connection.
void Response::discard(size_t limit) {
  char buf[16384];
  size_t total = 0;
  while (total <= limit) {
    auto n = read(buf, sizeof buf);
    if (!n.ok() || *n == 0) return;
    total += *n;
  }
}

Client::Client(std::shared_ptr<Pool> pool) : pool_(std::move(pool)) {}
Client::~Client() = default;

const ClientOptions& Client::options() const { return pool_->options; }

Result<std::shared_ptr<Client>, std::string> Client::build(ClientOptions options) {
  ensure_curl_global();
  if (options.user_agent && !is_safe_header_value(*options.user_agent)) {
    return Err{std::string("the User-Agent is not a valid header value")};
  }
  if (!is_safe_header_value(options.proxy)) return Err{std::string("invalid proxy")};
  auto pool = std::make_shared<Pool>();
  for (const auto& entry : options.connect_to) {
    if (!is_safe_header_value(entry) || std::count(entry.begin(), entry.end(), ':') < 3) {
      return Err{"invalid connect-to entry: " + entry};
    }
    pool->connect_to = curl_slist_append(pool->connect_to, entry.c_str());
  }
  if (options.receive_buffer < 16384) options.receive_buffer = 16384;
  if (options.receive_buffer > CURL_MAX_READ_SIZE) options.receive_buffer = CURL_MAX_READ_SIZE;
  pool->options = std::move(options);
  pool->share = curl_share_init();
  if (!pool->share) return Err{std::string("could not create the connection share")};
  auto lock = [](CURL*, curl_lock_data data, curl_lock_access, void* user) {
    static_cast<Pool*>(user)->share_locks[data].lock();
  };
  auto unlock = [](CURL*, curl_lock_data data, void* user) {
    static_cast<Pool*>(user)->share_locks[data].unlock();
  };
  curl_share_setopt(pool->share, CURLSHOPT_LOCKFUNC,
                    static_cast<void (*)(CURL*, curl_lock_data, curl_lock_access, void*)>(lock));
  curl_share_setopt(pool->share, CURLSHOPT_UNLOCKFUNC,
                    static_cast<void (*)(CURL*, curl_lock_data, void*)>(unlock));
  // A raw pointer is enough: the share is freed in the pool's own destructor and so never outlives
  // it.
  curl_share_setopt(pool->share, CURLSHOPT_USERDATA, pool.get());
  // TLS sessions and resolved names are safe to share between threads; connections are not.
  curl_share_setopt(pool->share, CURLSHOPT_SHARE, CURL_LOCK_DATA_SSL_SESSION);
  curl_share_setopt(pool->share, CURLSHOPT_SHARE, CURL_LOCK_DATA_DNS);
  // Probe the proxy setting once so a bad one fails the build, not the first request.
  if (!pool->options.proxy.empty()) {
    CURL* probe = curl_easy_init();
    CURLcode rc = curl_easy_setopt(probe, CURLOPT_PROXY, pool->options.proxy.c_str());
    curl_easy_cleanup(probe);
    if (rc != CURLE_OK) return Err{std::string("invalid proxy: ") + curl_easy_strerror(rc)};
  }
  return std::shared_ptr<Client>(new Client(std::move(pool)));
}

Result<Response, Error> Client::send(const Request& request) {
  Pool& pool = *pool_;
  const ClientOptions& o = pool.options;
  if (!is_safe_header_value(request.url) || request.url.find(' ') != std::string::npos) {
    return Err{make_error(ErrorKind::InvalidRequest, "invalid URL")};
  }
  auto authority = split_authority(request.url);
  if (!authority) return Err{make_error(ErrorKind::InvalidRequest, "invalid URL")};
  if (o.https_only && authority->scheme != "https") {
    return Err{make_error(ErrorKind::NotHttps, "only https URLs are allowed")};
  }
  if (authority->scheme != "https" && authority->scheme != "http") {
    return Err{make_error(ErrorKind::NotHttps, "unsupported scheme")};
  }
  if (!is_token(request.method)) return Err{make_error(ErrorKind::InvalidRequest, "bad method")};
  for (const Header& h : request.headers) {
    if (!is_token(h.name) || !is_safe_header_value(h.value)) {
      return Err{make_error(ErrorKind::InvalidRequest, "invalid header " + h.name)};
    }
  }

  auto t = std::make_unique<Response::Transfer>();
  t->pool = pool_;
  // An error return before the transfer starts destroys the slot with the transfer, so an idle
  // connection taken here is closed, not given back.
  t->slot = pool.take(authority->key);
  if (!t->slot) return Err{make_error(ErrorKind::Other, "could not create a transfer")};
  t->cancelled = request.cancelled;
  t->read_timeout = o.read_timeout;
  t->is_https = authority->scheme == "https";
  CURL* e = t->slot->easy;

  curl_easy_setopt(e, CURLOPT_URL, request.url.c_str());
  curl_easy_setopt(e, CURLOPT_SHARE, pool.share);
  curl_easy_setopt(e, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(e, CURLOPT_ERRORBUFFER, t->errbuf);
  curl_easy_setopt(e, CURLOPT_PROTOCOLS_STR, o.https_only ? "https" : "http,https");
  // A redirect comes back as an ordinary 3xx answer; following it takes a new send, which checks
  // the new URL like the first.
  curl_easy_setopt(e, CURLOPT_FOLLOWLOCATION, 0L);
  curl_easy_setopt(e, CURLOPT_HTTP_VERSION,
                   static_cast<long>(o.versions == HttpVersions::Http11Only ? CURL_HTTP_VERSION_1_1
                                                                            : CURL_HTTP_VERSION_2TLS));
  curl_easy_setopt(e, CURLOPT_HTTP_CONTENT_DECODING, 0L);
  curl_easy_setopt(e, CURLOPT_BUFFERSIZE, static_cast<long>(o.receive_buffer));
  // Otherwise the header lines of a proxy's tunnel reply would reach on_header and be taken for
  // the answer's head.
  curl_easy_setopt(e, CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L);
  curl_easy_setopt(e, CURLOPT_SSL_VERIFYPEER, 1L);
  curl_easy_setopt(e, CURLOPT_SSL_VERIFYHOST, 2L);
  if (o.connect_timeout.count() > 0) {
    curl_easy_setopt(e, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(o.connect_timeout.count()));
  }
  if (o.overall_timeout.count() > 0) {
    curl_easy_setopt(e, CURLOPT_TIMEOUT_MS, static_cast<long>(o.overall_timeout.count()));
  }
  if (o.user_agent) curl_easy_setopt(e, CURLOPT_USERAGENT, o.user_agent->c_str());
  if (o.proxy_for) {
    std::string proxy = o.proxy_for(request.url);
    if (!is_safe_header_value(proxy)) return Err{make_error(ErrorKind::InvalidRequest, "invalid proxy")};
    curl_easy_setopt(e, CURLOPT_PROXY, proxy.c_str());
  } else if (!o.proxy.empty()) {
    curl_easy_setopt(e, CURLOPT_PROXY, o.proxy.c_str());
  }
  if (pool.connect_to) curl_easy_setopt(e, CURLOPT_CONNECT_TO, pool.connect_to);
  if (pool.extra_ca_applies(authority->host)) {
    // A cached trust store would be shared with other hosts; this one must not be.
    curl_easy_setopt(e, CURLOPT_CA_CACHE_TIMEOUT, 0L);
    curl_easy_setopt(e, CURLOPT_SSL_CTX_FUNCTION, &Response::Transfer::on_ssl_ctx);
    curl_easy_setopt(e, CURLOPT_SSL_CTX_DATA, &pool);
  }

  for (const Header& h : request.headers) {
    // "Name;" is curl's form for a header sent with an empty value.
    std::string line = h.value.empty() ? h.name + ";" : h.name + ": " + h.value;
    t->headers = curl_slist_append(t->headers, line.c_str());
  }
  // A name with nothing after the colon removes a header libcurl would add: without Expect, a
  // large body goes out without waiting for a 100 answer.
  if (request.body) t->headers = curl_slist_append(t->headers, "Expect:");
  if (t->headers) curl_easy_setopt(e, CURLOPT_HTTPHEADER, t->headers);

  if (request.method == "GET") {
    curl_easy_setopt(e, CURLOPT_HTTPGET, 1L);
  } else if (request.method == "HEAD") {
    curl_easy_setopt(e, CURLOPT_NOBODY, 1L);
  } else if (request.method == "POST") {
    curl_easy_setopt(e, CURLOPT_POST, 1L);
  } else {
    curl_easy_setopt(e, CURLOPT_CUSTOMREQUEST, request.method.c_str());
  }
  if (request.body) {
    // The size must come first, because COPYPOSTFIELDS copies that many bytes; without it the copy
    // would end at the first zero byte.
    curl_easy_setopt(e, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(request.body->size()));
    curl_easy_setopt(e, CURLOPT_COPYPOSTFIELDS, request.body->c_str());
  }

  curl_easy_setopt(e, CURLOPT_HEADERFUNCTION, &Response::Transfer::on_header);
  curl_easy_setopt(e, CURLOPT_HEADERDATA, t.get());
  curl_easy_setopt(e, CURLOPT_WRITEFUNCTION, &Response::Transfer::on_body);
  curl_easy_setopt(e, CURLOPT_WRITEDATA, t.get());

  if (curl_multi_add_handle(t->slot->multi, e) != CURLM_OK) {
    return Err{make_error(ErrorKind::Other, "could not start the transfer")};
  }
  t->attached = true;

  auto idle_since = SteadyClock::now();
  for (;;) {
    t->received = false;
    t->perform();
    // Checked before failure: when the head arrived and the transfer failed in the same step, the
    // caller gets the head, and the first read past the stored bytes reports the failure.
    if (t->head_done) break;
    if (t->failure) return Err{*t->failure};
    if (t->finished) return Err{make_error(ErrorKind::Transport, "no response head")};
    if (t->received) idle_since = SteadyClock::now();
    if (auto err = t->wait(idle_since)) return Err{std::move(*err)};
  }
  return Response(std::move(t));
}

}  // namespace qiv::http
