/*
 * Turns blocking resolver and socket calls into plain values: a list of address texts, or a short
 * error word. A connection check parses the address, starts a non-blocking connect, waits for it
 * with poll and, when a tunnel host is given, sends a CONNECT request on the same socket. Connect
 * and tunnel share one deadline, so a slow connect leaves less time for the proxy's answer.
 */
#include "diagnosis/sockets.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include "diagnosis/addresses.h"

namespace qiv {

namespace {

using std::chrono::milliseconds;

std::string connect_error_code(int err) {
  switch (err) {
    case EACCES:
    case EPERM: return "permission_denied";
    case ECONNREFUSED: return "connection_refused";
    case ECONNRESET: return "connection_reset";
    case EADDRNOTAVAIL: return "address_unavailable";
    case ETIMEDOUT: return "timeout";
    default: return "connect_failed";
  }
}

// Waits for the socket to be ready for `events` until the deadline; false on time-out.
bool wait_socket(int fd, short events, std::chrono::steady_clock::time_point deadline) {
  // The time left is worked out anew on each turn, so a poll interrupted by a signal does not
  // lengthen the wait.
  for (;;) {
    auto left = std::chrono::duration_cast<milliseconds>(deadline - std::chrono::steady_clock::now());
    // The cast cuts off fractions, so less than 1 ms left counts as timed out. A negative value
    // must not reach poll, which would then wait without limit.
    if (left.count() <= 0) return false;
    pollfd p{fd, events, 0};
    int n = ::poll(&p, 1, static_cast<int>(left.count()));
    if (n > 0) return true;
    if (n < 0 && errno != EINTR) return true;  // the next call reports the error
  }
}

// Asks an HTTP proxy for a tunnel to host:443 on a connected socket: none when it grants it.
ConnectOutcome request_tunnel(int fd, const std::string& host,
                              std::chrono::steady_clock::time_point deadline) {
  std::string request = "CONNECT " + host + ":443 HTTP/1.1\r\nHost: " + host + ":443\r\n\r\n";
  size_t sent = 0;
  // One send may take only part of the request; `sent` marks where the next one goes on.
  while (sent < request.size()) {
    if (!wait_socket(fd, POLLOUT, deadline)) return "timeout";
    // MSG_NOSIGNAL makes a closed peer an EPIPE error here instead of a SIGPIPE that would end the
    // process.
    ssize_t n = ::send(fd, request.data() + sent, request.size() - sent, MSG_NOSIGNAL);
    if (n < 0) {
      if (errno == EINTR || errno == EAGAIN) continue;
      return connect_error_code(errno);
    }
    sent += static_cast<size_t>(n);
  }
  std::string answer;
  // Only the status line matters. The size is checked before each read of up to 512 bytes, so the
  // answer can grow to 4095 + 512 = 4607 bytes at most.
  while (answer.find("\r\n") == std::string::npos && answer.size() < 4096) {
    if (!wait_socket(fd, POLLIN, deadline)) return "timeout";
    char buffer[512];
    ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
    if (n == 0) return "connection_reset";
    if (n < 0) {
      if (errno == EINTR || errno == EAGAIN) continue;
      return connect_error_code(errno);
    }
    answer.append(buffer, static_cast<size_t>(n));
  }
  // "HTTP/1.1 200 Connection Established"
  auto space = answer.find(' ');
  // For "HTTP/1.1 200" the space is at index 8, so at least 12 characters are needed: the three
  // after the space must be there.
  if (!answer.starts_with("HTTP/") || space == std::string::npos || answer.size() < space + 4)
    return "proxy_failed";
  // Any 2xx status grants the tunnel; a 407, for one, gives "proxy_refused".
  if (answer[space + 1] != '2') return "proxy_refused";
  return std::nullopt;
}

}  // namespace

Result<std::vector<std::string>, std::string> resolve_host_blocking(const std::string& host,
                                                                    uint16_t port) {
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  // Without a socket type the resolver would list an address once for each type it supports.
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* list = nullptr;
  std::string service = std::to_string(port);
  int rc = ::getaddrinfo(host.c_str(), service.c_str(), &hints, &list);
  if (rc != 0) return Err{std::string(gai_strerror(rc))};
  std::vector<std::string> out;
  for (addrinfo* a = list; a; a = a->ai_next) {
    char text[INET6_ADDRSTRLEN] = {};
    if (a->ai_family == AF_INET) {
      inet_ntop(AF_INET, &reinterpret_cast<sockaddr_in*>(a->ai_addr)->sin_addr, text, sizeof text);
    } else if (a->ai_family == AF_INET6) {
      inet_ntop(AF_INET6, &reinterpret_cast<sockaddr_in6*>(a->ai_addr)->sin6_addr, text, sizeof text);
    } else {
      continue;
    }
    out.emplace_back(text);
  }
  ::freeaddrinfo(list);
  return out;
}

ConnectOutcome connect_tcp_blocking(const std::string& address, uint16_t port,
                                    const std::optional<std::string>& tunnel_host) {
  auto ip = parse_ip_address(address);
  if (!ip) return "connect_failed";
  sockaddr_storage storage{};
  socklen_t length = 0;
  if (ip->v6) {
    auto* sa = reinterpret_cast<sockaddr_in6*>(&storage);
    sa->sin6_family = AF_INET6;
    sa->sin6_port = htons(port);
    std::copy(ip->bytes.begin(), ip->bytes.end(), sa->sin6_addr.s6_addr);
    length = sizeof(sockaddr_in6);
  } else {
    auto* sa = reinterpret_cast<sockaddr_in*>(&storage);
    sa->sin_family = AF_INET;
    sa->sin_port = htons(port);
    std::copy(ip->bytes.begin(), ip->bytes.begin() + 4, reinterpret_cast<unsigned char*>(&sa->sin_addr));
    length = sizeof(sockaddr_in);
  }
  // Non-blocking, so that connect returns at once and poll can enforce the deadline.
  int fd = ::socket(storage.ss_family, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (fd < 0) return connect_error_code(errno);
  // Closes the socket on each return path from here on.
  struct Closer {
    int fd;
    ~Closer() { ::close(fd); }
  } closer{fd};
  auto deadline = std::chrono::steady_clock::now() + DIAGNOSIS_CONNECT_TIMEOUT;
  if (::connect(fd, reinterpret_cast<sockaddr*>(&storage), length) != 0) {
    if (errno != EINPROGRESS) return connect_error_code(errno);
    if (!wait_socket(fd, POLLOUT, deadline)) return "timeout";
    // A writable socket only means the attempt has ended. SO_ERROR tells how: 0 for connected, or
    // ECONNREFUSED, which becomes "connection_refused".
    int err = 0;
    socklen_t len = sizeof err;
    if (::getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len) != 0) return connect_error_code(errno);
    if (err != 0) return connect_error_code(err);
  }
  if (tunnel_host) return request_tunnel(fd, *tunnel_host, deadline);
  return std::nullopt;
}

}  // namespace qiv
