/*
 * Turns a URL or a file name into a name fit for the disk, and keeps a download's bytes in a
 * hidden part file until one rename puts them under the chosen name. Suggested names are cleaned
 * to valid UTF-8 first and then filtered one scalar at a time, within a character and a byte
 * limit. Existing side files are opened through one checked helper, which both the record reader
 * and the writable handle use. A handle owns its descriptor and passes it on by move. To finish,
 * the part file is reopened, synced and only then renamed.
 */
#include "desktop_download/files.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <vector>

#include "base/files.h"
#include "base/json.h"

namespace qiv::download {

namespace {

// Takes the error number as a value because later calls, even a close, may overwrite errno before
// the message is built.
DownloadError storage_error(std::string_view what, const fs::path& path, int err) {
  return make_error(ErrorKind::Storage,
                    std::string(what) + " " + path.string() + ": " + errno_text(err));
}

// Decodes valid UTF-8 (callers clean it first) into scalar values with their byte lengths.
struct Scalar {
  char32_t value;
  // Byte position in the decoded text, so a caller can copy the original bytes without encoding
  // the scalar again.
  size_t offset;
  size_t length;
};

// The lead byte gives the length and the top bits, and each further byte adds six bits. Example:
// C3 A9 has length 2, starts with v = 3, and (3 << 6) | 0x29 gives 0xE9.
std::vector<Scalar> decode_utf8(std::string_view text) {
  std::vector<Scalar> out;
  size_t i = 0;
  while (i < text.size()) {
    auto c = static_cast<unsigned char>(text[i]);
    size_t len = c < 0x80 ? 1 : c < 0xE0 ? 2 : c < 0xF0 ? 3 : 4;
    // Keeps a sequence cut off at the end of the text from being read past it.
    if (i + len > text.size()) len = text.size() - i;
    char32_t v = len == 1 ? c : len == 2 ? (c & 0x1F) : len == 3 ? (c & 0x0F) : (c & 0x07);
    for (size_t k = 1; k < len; ++k) {
      v = (v << 6) | (static_cast<unsigned char>(text[i + k]) & 0x3F);
    }
    out.push_back({v, i, len});
    i += len;
  }
  return out;
}

bool is_unicode_white_space(char32_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F ||
         c == 0x205F || c == 0x3000;
}

// The result is a view into `text`, so it is valid only as long as the caller's bytes are.
std::string_view trim_unicode_white_space(std::string_view text) {
  auto scalars = decode_utf8(text);
  size_t first = 0, last = scalars.size();
  while (first < last && is_unicode_white_space(scalars[first].value)) ++first;
  while (last > first && is_unicode_white_space(scalars[last - 1].value)) --last;
  // Blank or empty text must leave here: the lines below index scalars[first] and scalars[last -
  // 1], which need at least one scalar left.
  if (first == last) return {};
  size_t begin = scalars[first].offset;
  size_t end = scalars[last - 1].offset + scalars[last - 1].length;
  return text.substr(begin, end - begin);
}

// NUL would end the name early in C calls, and the direction marks can make a name display in
// another order than its bytes, for instance with a false extension at the end.
bool is_dropped_char(char32_t c) {
  return c == 0 || c == 0x061C || c == 0x200E || c == 0x200F || (c >= 0x202A && c <= 0x202E) ||
         (c >= 0x2066 && c <= 0x2069);
}

// Replacing "/" keeps the result a single path component. Tab and U+0085 are controls here, so
// they become "_" before any white space is trimmed.
bool is_replaced_char(char32_t c) {
  return (c >= 0x01 && c <= 0x1F) || (c >= 0x7F && c <= 0x9F) ||
         std::u32string_view(U"\"*/:<>?\\|").find(c) != std::u32string_view::npos;
}

// Device names that Windows reserves, compared without case by ASCII rules so the locale has no
// say. "com1" matches; "COM0" and "COM10" do not.
bool is_reserved_device_name(std::string_view stem) {
  std::string upper(stem);
  for (char& c : upper) {
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  }
  if (upper == "CON" || upper == "PRN" || upper == "AUX" || upper == "NUL") return true;
  if (upper.size() == 4 && (upper.rfind("COM", 0) == 0 || upper.rfind("LPT", 0) == 0) &&
      upper[3] >= '1' && upper[3] <= '9') {
    return true;
  }
  return false;
}

// A dot at position 0 marks a hidden file, not an extension: ".mp4" has none, "a.mp4" has one.
bool has_extension(std::string_view name) {
  size_t dot = name.rfind('.');
  return dot != std::string_view::npos && dot != 0;
}

// FNV-1a with its standard 64-bit constants; the multiplication wraps by design. The result
// becomes part of file names on disk, so a change here would stop long-named downloads from
// finding their earlier side files.
uint64_t fnv1a64(std::string_view text) {
  uint64_t h = 0xcbf29ce484222325ull;
  for (unsigned char c : text) {
    h ^= c;
    h *= 0x100000001b3ull;
  }
  return h;
}

// The part of the destination's name the side files carry.
std::string side_file_stem(const std::string& name) {
  if (name.size() <= MAX_NAME_BYTES) return name;
  char hash[20];
  std::snprintf(hash, sizeof hash, "~%016llx", static_cast<unsigned long long>(fnv1a64(name)));
  // The hash text takes 17 bytes, "~" and 16 hex digits, so 212 bytes of the name stay and the
  // stem is at most 229. name[keep] is the first byte cut off: while it is a continuation byte,
  // the cut would split a character and moves back.
  size_t keep = MAX_NAME_BYTES - 17;
  while (keep > 0 && (static_cast<unsigned char>(name[keep]) & 0xC0) == 0x80) --keep;
  return name.substr(0, keep) + hash;
}

}  // namespace

// Empty text passes.
bool is_visible_ascii(std::string_view text) {
  for (unsigned char c : text) {
    if (c != '\t' && (c < 32 || c > 126)) return false;
  }
  return true;
}

// Valid means that cleaning changes nothing, so this test and the cleaner cannot disagree.
bool is_valid_utf8(std::string_view text) { return sanitize_utf8(text) == text; }

// Filters first, then trims, then checks for an empty or reserved result, since each step can
// create what the next one looks for. Examples: "a/b:c" becomes "a_b_c.mp4", and "..." trims to
// nothing and becomes the default name.
std::string sanitize_download_name(std::string_view raw) {
  constexpr size_t kMaxBytes = MAX_NAME_BYTES - 4;  // room for ".mp4"
  std::string clean = sanitize_utf8(raw);
  std::string out;
  size_t chars = 0;
  for (const Scalar& s : decode_utf8(clean)) {
    if (chars >= MAX_NAME_CHARS) break;
    // Dropped characters count towards neither limit.
    if (is_dropped_char(s.value)) continue;
    if (is_replaced_char(s.value)) {
      if (out.size() + 1 > kMaxBytes) break;
      out.push_back('_');
    } else {
      // Tested before appending, so a character is kept whole or not at all. Stopping instead of
      // skipping keeps the result a plain beginning of the name.
      if (out.size() + s.length > kMaxBytes) break;
      out.append(clean, s.offset, s.length);
    }
    ++chars;
  }
  // `v` looks into `out`, which must stay unchanged until `name` copies the result.
  std::string_view v(out);
  while (!v.empty() && (v.front() == '.' || v.front() == ' ')) v.remove_prefix(1);
  while (!v.empty() && (v.back() == '.' || v.back() == ' ')) v.remove_suffix(1);
  v = trim_unicode_white_space(v);
  std::string name(v);
  if (name.empty()) return std::string(DEFAULT_DOWNLOAD_NAME);
  // Only the part before the first dot counts, so "con.tar.gz" is refused as well. Without a dot,
  // find returns npos and substr takes the whole name.
  if (is_reserved_device_name(std::string_view(name).substr(0, name.find('.')))) {
    return std::string(DEFAULT_DOWNLOAD_NAME);
  }
  // Fits in the four bytes held back above: 225 + 4 = 229.
  if (!has_extension(name)) name += ".mp4";
  return name;
}

std::string suggest_download_name(const Url& url, std::optional<std::string_view> filename) {
  // The limit applies to the raw bytes. A candidate over 512 bytes is passed over for the next
  // source, not shortened.
  auto usable = [](std::string_view candidate) {
    return !trim_unicode_white_space(sanitize_utf8(candidate)).empty() &&
           candidate.size() <= MAX_SUGGESTED_NAME_BYTES;
  };
  if (filename && usable(*filename)) return sanitize_download_name(*filename);
  if (auto query = url.query()) {
    for (const auto& [key, value] : form_urlencoded_parse(*query)) {
      if (key != "save_as") continue;
      if (usable(value)) return sanitize_download_name(value);
      break;  // only the first "save_as" counts
    }
  }
  std::string_view path = url.path();
  // Example: "/v/clip%20a.mkv" gives "clip%20a.mkv". A path that ends in "/" gives an empty
  // segment, which the cleaner turns into the default name.
  if (!path.empty() && path.front() == '/') {
    return sanitize_download_name(path.substr(path.rfind('/') + 1));
  }
  return sanitize_download_name(DEFAULT_DOWNLOAD_NAME);
}

// Never empty: a path without a usable last component gets the default name.
std::string display_name(const fs::path& destination) {
  std::string name = destination.filename().string();
  if (name.empty() || name == "." || name == ".." || !is_valid_utf8(name)) {
    return std::string(DEFAULT_DOWNLOAD_NAME);
  }
  return name;
}

std::optional<SideFilePaths> side_file_paths(const fs::path& destination) {
  fs::path parent = destination.parent_path();
  std::string name = destination.filename().string();
  if (parent.empty() || name.empty() || name == "." || name == ".." || !is_valid_utf8(name)) {
    return std::nullopt;
  }
  // Example: "/d/a.mp4" gets "/d/.a.mp4.qivvideo.part". Staying in the destination's folder
  // matters because a rename cannot cross file systems.
  std::string stem = "." + side_file_stem(name) + ".qivvideo";
  return SideFilePaths{parent / (stem + ".part"), parent / (stem + ".resume.json"),
                       parent / (stem + ".resume.json.tmp")};
}

void remove_side_files(const SideFilePaths& paths, RemovePart remove_part) {
  // unlink removes a symbolic link itself, not the file it points to.
  if (remove_part == RemovePart::Yes) ::unlink(paths.part.c_str());
  ::unlink(paths.record.c_str());
  ::unlink(paths.record_tmp.c_str());
}

fs::path resolved_destination(const fs::path& destination) {
  // A trailing slash would leave filename() empty, so it is stripped next; the size test there
  // keeps the root "/" intact.
  std::string text = destination.lexically_normal().string();
  while (text.size() > 1 && text.back() == '/') text.pop_back();
  fs::path normal(text);
  fs::path parent = normal.parent_path();
  if (parent.empty() || normal.filename().empty()) return normal;
  std::error_code ec;
  // Only the parent is resolved, because canonical needs an existing path and the destination may
  // not exist yet. A link at the destination itself stays unresolved, as the later rename replaces
  // the link and not its target.
  fs::path real = fs::canonical(parent, ec);
  return (ec ? parent : real) / normal.filename();
}

// A link count of 0, a file unlinked while open, fails as well.
bool is_own_plain_file(uint32_t mode, uint32_t owner, uint64_t links, uint32_t user) {
  return S_ISREG(mode) && owner == user && links == 1;
}

namespace {

// Opens an existing side file without following a link in its place (nor blocking on a
// FIFO), and keeps it only when it passes `is_own_plain_file`.
Result<int, DownloadError> open_own_file(const fs::path& path, int access) {
  // O_NOFOLLOW guards only the last component; links among the parent folders are still followed.
  int fd = ::open(path.c_str(), access | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return Err{storage_error("open", path, errno)};
  struct stat st{};
  // Inspects the descriptor, not the path, so the file checked is the file opened even if the path
  // is replaced in between.
  if (::fstat(fd, &st) != 0) {
    int err = errno;
    ::close(fd);
    return Err{storage_error("inspect", path, err)};
  }
  // On success the caller owns the descriptor; each failing path has to close it.
  if (!is_own_plain_file(st.st_mode, st.st_uid, st.st_nlink, ::geteuid())) {
    ::close(fd);
    return Err{make_error(ErrorKind::Storage,
                          "not a plain file of this user: " + path.string())};
  }
  // Back to blocking I/O for the file's own reads and writes.
  ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) & ~O_NONBLOCK);
  return fd;
}

}  // namespace

std::optional<std::string> read_own_file(const fs::path& path, size_t limit) {
  auto fd = open_own_file(path, O_RDONLY);
  if (!fd.ok()) return std::nullopt;
  std::string text;
  char buffer[16384];
  for (;;) {
    ssize_t n = ::read(*fd, buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    // The sign is tested before the cast, which would turn -1 into a huge size. The limit is
    // tested before appending: a file of exactly `limit` bytes is accepted and one byte more gives
    // none.
    if (n < 0 || text.size() + static_cast<size_t>(n) > limit) {
      ::close(*fd);
      return std::nullopt;
    }
    if (n == 0) break;
    text.append(buffer, static_cast<size_t>(n));
  }
  ::close(*fd);
  return text;
}

// Follows links, so a link to a folder counts as a folder; a path that cannot be inspected does
// not.
bool is_folder(const fs::path& path) {
  struct stat st{};
  return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

std::optional<uint64_t> file_length(const fs::path& path) {
  struct stat st{};
  if (::stat(path.c_str(), &st) != 0) return std::nullopt;
  return static_cast<uint64_t>(st.st_size);
}

Result<void, DownloadError> move_into_place(const SideFilePaths& paths,
                                            const fs::path& destination) {
  {
    // The sync must precede the rename, or a crash could leave the destination name on a file
    // whose data never reached the disk. The inner scope closes the handle before the rename.
    auto part = FileHandle::open_existing(paths.part);
    if (!part.ok()) return Err{part.error()};
    QIV_TRY(part->sync());
  }
  // stat follows links, so a link to a folder is refused here, where rename alone would replace
  // the link.
  if (is_folder(destination)) {
    return Err{
        make_error(ErrorKind::Storage, "the destination is a folder: " + destination.string())};
  }
  if (::rename(paths.part.c_str(), destination.c_str()) != 0) {
    return Err{storage_error("rename to", destination, errno)};
  }
  // The rename is durable once the folder is; the file is in place either way.
  fs::path parent = destination.parent_path();
  (void)sync_path(parent.empty() ? fs::path(".") : parent);
  return {};
}

// The source gives up its descriptor, or its destructor would close the one now held here.
FileHandle::FileHandle(FileHandle&& other) noexcept : fd_(other.fd_) { other.fd_ = -1; }

FileHandle& FileHandle::operator=(FileHandle&& other) noexcept {
  // Without this test, a self-move would close the descriptor it is meant to keep.
  if (this != &other) {
    close();
    fd_ = other.fd_;
    other.fd_ = -1;
  }
  return *this;
}

FileHandle::~FileHandle() { close(); }

void FileHandle::close() {
  if (fd_ >= 0) ::close(fd_);
  // Makes a second close harmless: the system may already have given the same number to another
  // file.
  fd_ = -1;
}

Result<FileHandle, DownloadError> FileHandle::create_new(const fs::path& path) {
  // O_EXCL makes the test and the creation one step, and refuses even a dangling symbolic link at
  // the path.
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
  if (fd < 0) return Err{storage_error("create", path, errno)};
  return FileHandle(fd);
}

Result<FileHandle, DownloadError> FileHandle::open_existing(const fs::path& path) {
  // Opened without truncation, so bytes written by an earlier run stay in place.
  auto fd = open_own_file(path, O_WRONLY);
  if (!fd.ok()) return Err{fd.error()};
  return FileHandle(*fd);
}

// A closed handle gives none, since fstat fails on -1.
std::optional<uint64_t> FileHandle::length() const {
  struct stat st{};
  if (::fstat(fd_, &st) != 0) return std::nullopt;
  return static_cast<uint64_t>(st.st_size);
}

Result<void, DownloadError> FileHandle::allocate(uint64_t length) {
  // Reserving the blocks up front fails early on a full disk and keeps parallel segment
  // writes from fragmenting the file; not every file system can, so fall back to the length.
  int rc = ::fallocate(fd_, 0, 0, static_cast<off_t>(length));
  if (rc == 0) return {};
  int err = errno;
  // These errors mean the reservation is not supported here. EINVAL also comes back for a length
  // of 0, which ftruncate accepts. Others, such as a full disk, are returned, because a sparse
  // file would only delay the failure.
  if (err != EOPNOTSUPP && err != ENOSYS && err != EINVAL) {
    return Err{make_error(ErrorKind::Storage, "reserve space: " + errno_text(err))};
  }
  if (::ftruncate(fd_, static_cast<off_t>(length)) != 0) {
    return Err{make_error(ErrorKind::Storage, "set length: " + errno_text(errno))};
  }
  return {};
}

// Writes at the descriptor's current position, which each write advances, so calls on one handle
// must not overlap. A short write continues with the rest.
Result<void, DownloadError> FileHandle::write_all(const char* data, size_t length) {
  while (length > 0) {
    ssize_t n = ::write(fd_, data, length);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return Err{make_error(ErrorKind::Storage, "write: " + errno_text(errno))};
    // Without this exit, a write that makes no progress would loop forever.
    if (n == 0) return Err{make_error(ErrorKind::Storage, "write: wrote nothing")};
    data += n;
    length -= static_cast<size_t>(n);
  }
  return {};
}

Result<void, DownloadError> FileHandle::write_at(const char* data, size_t length,
                                                 uint64_t offset) const {
  while (length > 0) {
    // pwrite leaves the shared file position alone. Example: 10 bytes for offset 100 of which 4
    // are written continue with 6 bytes at offset 104.
    ssize_t n = ::pwrite(fd_, data, length, static_cast<off_t>(offset));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return Err{make_error(ErrorKind::Storage, "write: " + errno_text(errno))};
    if (n == 0) return Err{make_error(ErrorKind::Storage, "write: wrote nothing")};
    data += n;
    length -= static_cast<size_t>(n);
    offset += static_cast<uint64_t>(n);
  }
  return {};
}

// To sync_file_range, a length of 0 means everything from the offset to the end of the file.
void FileHandle::start_writeback(uint64_t offset, uint64_t length) const {
  (void)::sync_file_range(fd_, static_cast<off_t>(offset), static_cast<off_t>(length),
                          SYNC_FILE_RANGE_WRITE);
}

Result<void, DownloadError> FileHandle::sync() const {
  if (::fsync(fd_) != 0) return Err{make_error(ErrorKind::Storage, "sync: " + errno_text(errno))};
  return {};
}

Result<void, DownloadError> FileHandle::sync_data() const {
  if (::fdatasync(fd_) != 0) {
    return Err{make_error(ErrorKind::Storage, "sync: " + errno_text(errno))};
  }
  return {};
}

}  // namespace qiv::download
