#pragma once
// One running instance per user: a lock file and a Unix socket in a private folder (mode 0700).
// The first instance holds the lock and listens; a later launch finds the lock taken, sends its
// arguments and working folder as one JSON message and ends.
#include <functional>
#include <map>
#include <memory>
#include <string>

#include "base/result.h"
#include "shell/gtk/gtk_support.h"

namespace qiv::shell::gtk {

class SingleInstance {
 public:
  enum class Role { First, Second };

  explicit SingleInstance(fs::path folder);
  ~SingleInstance();
  SingleInstance(const SingleInstance&) = delete;
  SingleInstance& operator=(const SingleInstance&) = delete;

  // Creates the private folder and tries to take the lock.
  Result<Role> claim();
  // Second instance: hands the message to the running one and waits until it has read it.
  Result<void> send(const LaunchMessage& message);
  // First instance: starts accepting messages on the default main context; each message from
  // a peer of the same user reaches the handler on the main thread.
  Result<void> listen(std::function<void(LaunchMessage)> handler);
  // Stops listening, removes the socket and drops the lock (before a restart or at exit).
  void release();

 private:
  struct Connection;
  static int on_accept(int fd, unsigned condition, void* self);
  static int on_readable(int fd, unsigned condition, void* connection);
  static int on_timeout(void* connection);
  void close_connection(Connection* c);

  fs::path folder_, socket_path_, lock_path_;
  int lock_fd_ = -1;
  int listen_fd_ = -1;
  unsigned listen_source_ = 0;
  std::function<void(LaunchMessage)> handler_;
  std::map<Connection*, std::unique_ptr<Connection>> connections_;
};

}  // namespace qiv::shell::gtk
