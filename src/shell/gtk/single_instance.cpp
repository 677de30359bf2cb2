/*
 * Decides with a file lock which launch is the first one and carries a later launch's message to
 * it over a Unix stream socket. claim() comes first: Role::First leaves the lock in lock_fd_,
 * which listen() requires, while Role::Second leads to send(). On the listening side GLib sources
 * take a client from on_accept() to on_readable() or on_timeout(), and close_connection() ends it.
 * The end of the stream marks the end of a message, so there is no length prefix. release() undoes
 * claim() and listen() and may be called again.
 */
#include "shell/gtk/single_instance.h"

#include <glib-unix.h>
#include <glib.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <thread>

#include "base/files.h"

namespace qiv::shell::gtk {

namespace {

// Bytes, 1,048,576 in all. on_readable() tests it after appending, so a message of exactly this
// size still passes and the buffer can exceed it by at most one chunk.
constexpr size_t kMaxMessage = 1 << 20;
// Bounds each blocking call of the sender, and the whole life of an accepted connection.
constexpr int kIoTimeoutSeconds = 5;

// Takes the error number as a value, so that a caller can save errno before a close() that might
// change it.
std::string os_error(const std::string& what, int err) { return what + ": " + errno_text(err); }

Result<void> make_private_folder(const fs::path& folder) {
  // Missing parents (a fresh home's cache folder) are made private too, as GLib makes its
  // runtime-folder fallback.
  if (g_mkdir_with_parents(folder.parent_path().c_str(), 0700) != 0)
    return Err{os_error("cannot create the folder of " + folder.string(), errno)};
  // EEXIST is no failure here: the checks below decide whether what already exists may be used.
  if (::mkdir(folder.c_str(), 0700) != 0 && errno != EEXIST)
    return Err{os_error("cannot create the instance folder " + folder.string(), errno)};
  struct stat st {};
  // lstat() does not follow a symbolic link, so a link shows up as a link and fails the directory
  // test.
  if (::lstat(folder.c_str(), &st) != 0)
    return Err{os_error("cannot inspect the instance folder " + folder.string(), errno)};
  // Another user's folder, or a link planted in a shared /tmp, must never be used.
  if (!S_ISDIR(st.st_mode) || st.st_uid != ::geteuid())
    return Err{std::string("the instance folder is not a private folder of this user: ") +
               folder.string()};
  // Tests the group and other bits: 0755 & 0077 is 0055, so the mode is tightened, while 0700
  // gives 0 and is left alone. It runs after the owner check, so only this user's folder is
  // changed.
  if ((st.st_mode & 0077) != 0 && ::chmod(folder.c_str(), 0700) != 0)
    return Err{os_error("cannot make the instance folder private " + folder.string(), errno)};
  return {};
}

// Returns false when the path and its terminating null do not fit: a sun_path of 108 bytes takes
// at most 107 characters. Cutting the path short would name another socket.
bool fill_address(const fs::path& path, sockaddr_un& addr) {
  std::memset(&addr, 0, sizeof addr);
  addr.sun_family = AF_UNIX;
  const std::string& p = path.native();
  if (p.size() >= sizeof addr.sun_path) return false;
  std::memcpy(addr.sun_path, p.c_str(), p.size() + 1);
  return true;
}

// Asks the kernel who is at the other end, so the answer does not depend on anything the peer
// sends. A failed query counts as another user.
bool peer_is_same_user(int fd) {
  struct ucred cred {};
  socklen_t len = sizeof cred;
  if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0) return false;
  return cred.uid == ::geteuid();
}

void set_timeouts(int fd) {
  timeval tv{kIoTimeoutSeconds, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
}

}  // namespace

// Its address is the user data of both GLib sources and the key in connections_, so both sources
// must be gone before it is freed.
struct SingleInstance::Connection {
  SingleInstance* owner = nullptr;
  int fd = -1;
  // For both source ids 0 means that none is attached.
  unsigned read_source = 0;
  unsigned timeout_source = 0;
  std::string buffer;
};

// Only builds the paths and touches no file. folder_ is declared before the other two, so it is
// ready when they are built from it.
SingleInstance::SingleInstance(fs::path folder)
    : folder_(std::move(folder)),
      socket_path_(folder_ / "instance.sock"),
      lock_path_(folder_ / "instance.lock") {}

SingleInstance::~SingleInstance() { release(); }

Result<SingleInstance::Role> SingleInstance::claim() {
  QIV_TRY(make_private_folder(folder_));
  // O_CLOEXEC matters for the lock: it belongs to the open file, so a program started from here
  // that inherited the descriptor would keep it held after release().
  int fd = ::open(lock_path_.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) return Err{os_error("cannot open the instance lock " + lock_path_.string(), errno)};
  if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
    int err = errno;
    ::close(fd);
    // Someone else holds the lock. A second claim() on an object that already holds it ends here
    // too, since flock() treats each open() separately.
    if (err == EWOULDBLOCK) return Role::Second;
    return Err{os_error("cannot lock " + lock_path_.string(), err)};
  }
  // The descriptor stays open because closing it drops the lock.
  lock_fd_ = fd;
  return Role::First;
}

Result<void> SingleInstance::send(const LaunchMessage& message) {
  sockaddr_un addr{};
  if (!fill_address(socket_path_, addr))
    return Err{std::string("the instance socket path is too long: ") + socket_path_.string()};
  std::string payload = encode_launch_message(message);

  // The running instance may hold the lock but not listen yet: it is still starting.
  int fd = -1;
  int last_error = 0;
  // Up to 50 tries with a pause of 100 ms after each failure, so about 5 seconds of waiting before
  // giving up. This blocks the calling thread.
  for (int attempt = 0; attempt < 50; ++attempt) {
    // Each try gets a new socket, as the state of one whose connect() failed is unspecified.
    fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return Err{os_error("cannot create a socket", errno)};
    if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0) break;
    last_error = errno;
    ::close(fd);
    fd = -1;
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  if (fd < 0) return Err{os_error("the running instance does not answer", last_error)};
  // Checked before the first byte goes out, so that arguments and folder never reach another
  // user's process.
  if (!peer_is_same_user(fd)) {
    ::close(fd);
    return Err{std::string("the running instance belongs to another user")};
  }
  set_timeouts(fd);
  size_t sent = 0;
  while (sent < payload.size()) {
    // May take only part of the payload, hence the offset. MSG_NOSIGNAL turns a closed peer into
    // an EPIPE error instead of a SIGPIPE that would end the process.
    ssize_t n = ::send(fd, payload.data() + sent, payload.size() - sent, MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      int err = errno;
      ::close(fd);
      return Err{os_error("cannot send to the running instance", err)};
    }
    sent += static_cast<size_t>(n);
  }
  ::shutdown(fd, SHUT_WR);
  // The running instance closes its end once it has read the whole message.
  char scratch[64];
  // Bytes received are thrown away, only the end of the stream matters. An error or a time-out
  // ends the wait too.
  while (true) {
    ssize_t n = ::recv(fd, scratch, sizeof scratch, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
  }
  ::close(fd);
  return {};
}

Result<void> SingleInstance::listen(std::function<void(LaunchMessage)> handler) {
  // Without the lock the unlink() below could remove the socket of a running instance.
  if (lock_fd_ < 0) return Err{std::string("the instance lock is not held")};
  handler_ = std::move(handler);
  sockaddr_un addr{};
  if (!fill_address(socket_path_, addr))
    return Err{std::string("the instance socket path is too long: ") + socket_path_.string()};
  // A socket left by an instance that crashed: we hold the lock, so nobody listens on it.
  if (::unlink(socket_path_.c_str()) != 0 && errno != ENOENT)
    return Err{os_error("cannot remove the old instance socket", errno)};
  // Non-blocking, so that on_accept() can loop until no client is left without stalling the main
  // loop.
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fd < 0) return Err{os_error("cannot create a socket", errno)};
  // The mode is set between bind() and listen(): until listen() runs connections are refused, so
  // nobody gets in under the wider mode that the umask may have left.
  if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
      ::chmod(socket_path_.c_str(), 0600) != 0 || ::listen(fd, 16) != 0) {
    int err = errno;
    ::close(fd);
    return Err{os_error("cannot listen on " + socket_path_.string(), err)};
  }
  // Set only on success; release() takes it as the sign that the socket file is ours to remove.
  listen_fd_ = fd;
  listen_source_ = g_unix_fd_add(fd, G_IO_IN, reinterpret_cast<GUnixFDSourceFunc>(&on_accept), this);
  return {};
}

int SingleInstance::on_accept(int fd, unsigned, void* data) {
  auto* self = static_cast<SingleInstance*>(data);
  while (true) {
    int client = ::accept4(fd, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
    if (client < 0) {
      if (errno == EINTR) continue;
      break;  // EAGAIN, or an error that the next wake-up may not repeat
    }
    // Only this user's own launches may talk to us.
    if (!peer_is_same_user(client)) {
      ::close(client);
      continue;
    }
    auto c = std::make_unique<Connection>();
    c->owner = self;
    c->fd = client;
    Connection* raw = c.get();
    // The callbacks run from the main loop, after this function has returned, so the connection is
    // in the map by then.
    raw->read_source =
        g_unix_fd_add(client, static_cast<GIOCondition>(G_IO_IN | G_IO_HUP | G_IO_ERR),
                      reinterpret_cast<GUnixFDSourceFunc>(&on_readable), raw);
    // Started once and not renewed when data arrives, so a slow sender has about five seconds for
    // the whole message.
    raw->timeout_source = g_timeout_add_seconds(kIoTimeoutSeconds, &on_timeout, raw);
    self->connections_[raw] = std::move(c);
  }
  return G_SOURCE_CONTINUE;
}

int SingleInstance::on_readable(int fd, unsigned, void* data) {
  auto* c = static_cast<Connection*>(data);
  SingleInstance* self = c->owner;
  char chunk[4096];
  while (true) {
    ssize_t n = ::recv(fd, chunk, sizeof chunk, 0);
    if (n > 0) {
      c->buffer.append(chunk, static_cast<size_t>(n));
      if (c->buffer.size() > kMaxMessage) break;  // too big: dropped
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    // Nothing more for now: the partial message stays in the buffer until the next wake-up.
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return G_SOURCE_CONTINUE;
    if (n == 0) {
      auto message = decode_launch_message(c->buffer);
      // Returning G_SOURCE_REMOVE already removes this source; with the id cleared,
      // close_connection() does not remove it a second time.
      c->read_source = 0;
      // Frees the connection, so the message is decoded before it. Closing also ends the sender's
      // wait, which therefore does not include the handler's work.
      self->close_connection(c);
      if (message && self->handler_) self->handler_(std::move(*message));
      return G_SOURCE_REMOVE;
    }
    break;
  }
  // Reached by an oversized message or a read error: the connection is dropped and the handler is
  // not called.
  c->read_source = 0;
  self->close_connection(c);
  return G_SOURCE_REMOVE;
}

int SingleInstance::on_timeout(void* data) {
  auto* c = static_cast<Connection*>(data);
  // Cleared for the same reason as read_source in on_readable(). What has arrived so far is
  // discarded.
  c->timeout_source = 0;
  c->owner->close_connection(c);
  return G_SOURCE_REMOVE;
}

void SingleInstance::close_connection(Connection* c) {
  if (c->read_source) g_source_remove(c->read_source);
  if (c->timeout_source) g_source_remove(c->timeout_source);
  if (c->fd >= 0) ::close(c->fd);
  // Destroys the connection, so c must not be used afterwards.
  connections_.erase(c);
}

// The lock goes last: while it is held no other launch can become first and bind a new socket at
// the path that is unlinked here. An instance that never listened leaves the socket file alone.
void SingleInstance::release() {
  while (!connections_.empty()) close_connection(connections_.begin()->first);
  if (listen_source_) {
    g_source_remove(listen_source_);
    listen_source_ = 0;
  }
  if (listen_fd_ >= 0) {
    ::close(listen_fd_);
    listen_fd_ = -1;
    ::unlink(socket_path_.c_str());
  }
  // The lock file itself stays. If it were deleted, two launches could each lock a different file
  // under the same name.
  if (lock_fd_ >= 0) {
    ::close(lock_fd_);
    lock_fd_ = -1;
  }
}

}  // namespace qiv::shell::gtk
