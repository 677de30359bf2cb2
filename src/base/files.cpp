/*
 * Reads, saves, syncs and removes files with POSIX calls, and reports failures as values instead
 * of exceptions. Errors are turned into text by errno_text, and errno is copied before any close
 * or unlink that could overwrite it. save_file_atomically is built from sibling_with_suffix, a
 * write loop, a rename and sync_path. Reads and writes interrupted by a signal are retried.
 */
#include "base/files.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace qiv {

// Error 2 gives "No such file or directory (os error 2)" on Linux.
std::string errno_text(int err) {
  return std::string(std::strerror(err)) + " (os error " + std::to_string(err) + ")";
}

std::optional<std::string> read_file(const fs::path& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::nullopt;
  std::string out;
  char buf[65536];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      ::close(fd);
      // A failure part-way drops what was read so far, so a caller gets the whole content or
      // nothing.
      return std::nullopt;
    }
    if (n == 0) break;
    out.append(buf, static_cast<size_t>(n));
  }
  ::close(fd);
  return out;
}

namespace {

// Why a file or folder cannot be trusted, or nothing.
std::optional<std::string> untrusted_owner_or_mode(const struct stat& st, const char* what) {
  // Root's files are refused too, unless the process itself runs as root.
  if (st.st_uid != ::geteuid()) return std::string(what) + " belongs to another user";
  if ((st.st_mode & (S_IWGRP | S_IWOTH)) != 0)
    return std::string(what) + " is writable by group or others";
  return std::nullopt;
}

}  // namespace

// The folder is opened and checked first, and the file is then opened relative to that descriptor.
// Both checks use fstat on what is already open, so renaming or swapping a path in between cannot
// change what was checked.
Result<std::string, std::string> read_trusted_file(const fs::path& path) {
  fs::path folder = path.parent_path();
  if (folder.empty()) folder = ".";
  int dir = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (dir < 0) return Err{path.string() + ": folder: " + errno_text(errno)};
  struct stat st{};
  if (::fstat(dir, &st) != 0) {
    int err = errno;
    ::close(dir);
    return Err{path.string() + ": folder: " + errno_text(err)};
  }
  if (auto why = untrusted_owner_or_mode(st, "the folder")) {
    ::close(dir);
    return Err{path.string() + ": " + *why};
  }
  // O_NONBLOCK keeps the open from hanging on a FIFO, which the regular-file check below then
  // refuses.
  int fd = ::openat(dir, path.filename().c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
  int err = errno;
  ::close(dir);
  if (fd < 0) return Err{path.string() + ": " + errno_text(err)};
  std::optional<std::string> why;
  if (::fstat(fd, &st) != 0) why = errno_text(errno);
  else if (!S_ISREG(st.st_mode)) why = "not a regular file";
  else why = untrusted_owner_or_mode(st, "the file");
  std::string out;
  char buf[65536];
  // A reason found above skips the loop, and a read error sets one, so a partial text is not
  // returned.
  while (!why) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) why = errno_text(errno);
    if (n <= 0) break;
    out.append(buf, static_cast<size_t>(n));
  }
  ::close(fd);
  if (why) return Err{path.string() + ": " + *why};
  return out;
}

fs::path sibling_with_suffix(const fs::path& path, std::string_view suffix) {
  fs::path out = path;
  out += std::string(suffix);
  return out;
}

Result<void, std::string> sync_path(const fs::path& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return Err{errno_text(errno)};
  int rc = ::fsync(fd);
  int err = errno;
  ::close(fd);
  if (rc != 0) return Err{errno_text(err)};
  return {};
}

Result<void, std::string> save_file_atomically(const fs::path& path, std::string_view content,
                                               const AtomicSave& how) {
  fs::path temp = how.temp.empty() ? sibling_with_suffix(path, ".new") : how.temp;
  // O_TRUNC lets a sibling left by an interrupted save be overwritten.
  int flags = O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | (how.owner_only ? O_NOFOLLOW : 0);
  int fd = ::open(temp.c_str(), flags, how.owner_only ? 0600 : 0644);
  if (fd < 0) return Err{errno_text(errno)};
  // The error number is passed by value because close and unlink may change errno.
  auto fail = [&](int err) -> Result<void, std::string> {
    ::close(fd);
    ::unlink(temp.c_str());
    return Err{errno_text(err)};
  };
  // O_CREAT's mode only applies to a new file.
  if (how.owner_only && ::fchmod(fd, 0600) != 0) return fail(errno);
  size_t done = 0;
  while (done < content.size()) {
    ssize_t n = ::write(fd, content.data() + done, content.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail(errno);
    }
    done += static_cast<size_t>(n);
  }
  if (how.sync && ::fsync(fd) != 0) return fail(errno);
  // A delayed write error can show up only here. The descriptor must not be closed again, so this
  // path does not use fail.
  if (::close(fd) != 0) {
    int err = errno;
    ::unlink(temp.c_str());
    return Err{errno_text(err)};
  }
  // rename replaces the target in one step only within one file system, so a caller's own temp
  // path has to be on the same one as the file.
  if (::rename(temp.c_str(), path.c_str()) != 0) {
    int err = errno;
    ::unlink(temp.c_str());
    return Err{errno_text(err)};
  }
  if (!how.sync) return {};
  fs::path parent = path.parent_path();
  if (parent.empty()) parent = ".";
  // The rename is only durable once the folder is synced; a failure here leaves the new file.
  (void)sync_path(parent);
  return {};
}

Result<void, std::string> remove_file_if_present(const fs::path& path) {
  if (::unlink(path.c_str()) != 0 && errno != ENOENT) return Err{errno_text(errno)};
  return {};
}

Result<void, std::string> create_folders(const fs::path& path) {
  std::error_code ec;
  fs::create_directories(path, ec);
  if (ec) return Err{ec.message() + " (os error " + std::to_string(ec.value()) + ")"};
  return {};
}

}  // namespace qiv
