#pragma once
// Download files: the names (suggested name, display name, the hidden side files), the part
// file's I/O and the final move into place. Everything here blocks; callers run it on a thread
// that may block.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "base/result.h"
#include "base/text.h"
#include "base/url.h"
#include "desktop_download/retry.h"

namespace qiv::download {

namespace fs = std::filesystem;

inline constexpr std::string_view DEFAULT_DOWNLOAD_NAME = "Qiv Video.mp4";
inline constexpr size_t MAX_NAME_CHARS = 160;
inline constexpr size_t MAX_SUGGESTED_NAME_BYTES = 512;
// A file name may hold 255 bytes; the longest side file adds 26 to the destination's name.
inline constexpr size_t MAX_FILE_NAME_BYTES = 255;
inline constexpr size_t MAX_SIDE_FILE_EXTRA_BYTES = 26;
inline constexpr size_t MAX_NAME_BYTES = MAX_FILE_NAME_BYTES - MAX_SIDE_FILE_EXTRA_BYTES;

// Tab or bytes 32 to 126 only.
bool is_visible_ascii(std::string_view text);
bool is_valid_utf8(std::string_view text);

// The name proposed in the save panel: the given file name, else the first "save_as" query
// value, else the last path segment as the URL holds it (percent escapes stay), else
// "Qiv Video.mp4"; then cleaned.
std::string suggest_download_name(const Url& url, std::optional<std::string_view> filename);
// Drops direction marks and NUL, replaces controls and \"*/:<>?|\\ with "_", keeps at most 160
// characters and 225 bytes (so the name with ".mp4" and its side files fits a file name),
// strips dots and blanks at the ends, refuses reserved device names and adds ".mp4" when the
// name has no extension.
std::string sanitize_download_name(std::string_view name);

// The name shown in records: the destination's last component when it is valid UTF-8.
std::string display_name(const fs::path& destination);

// Hidden files beside the destination: ".{name}.qivvideo.part", ".{name}.qivvideo.resume.json"
// and ".{name}.qivvideo.resume.json.tmp". A name too long for those (over 229 bytes) is cut at a
// character boundary and given a hash of the whole name, so each destination keeps its own
// fixed side files.
struct SideFilePaths {
  fs::path part;
  fs::path record;
  fs::path record_tmp;
};
// None when the destination has no parent folder or its name is not valid UTF-8.
std::optional<SideFilePaths> side_file_paths(const fs::path& destination);

enum class RemovePart { No, Yes };
// Removes the record files, and the part file when asked; errors are ignored.
void remove_side_files(const SideFilePaths& paths, RemovePart remove_part);

// Moves the complete part file to the destination with one rename, which replaces an existing
// file atomically: at every instant the destination holds the old file or the new one. A
// destination that is a folder fails with Storage and leaves the part file in place.
Result<void, DownloadError> move_into_place(const SideFilePaths& paths,
                                            const fs::path& destination);

// The destination as the one-writer-per-file test compares it: the parent folder resolved
// (symbolic links, "." and "..") and the last name as given, so two paths that reach one file
// through a linked folder or ".." compare equal. A parent that cannot be resolved keeps its
// lexical form.
fs::path resolved_destination(const fs::path& destination);

// The test an existing side file must pass before a download trusts it: a regular file of this
// user with one link. Anything else (a symbolic link, a hard link to some other file, a file
// another user planted in a shared folder) is not the download's own: it starts over with fresh
// files instead.
bool is_own_plain_file(uint32_t mode, uint32_t owner, uint64_t links, uint32_t user);

// Reads an existing side file, opened without following a symbolic link and checked with
// `is_own_plain_file`; none when it is missing, fails the test, or is longer than `limit`.
std::optional<std::string> read_own_file(const fs::path& path, size_t limit);

bool is_folder(const fs::path& path);
// The length of a file, following links; none when it cannot be read.
std::optional<uint64_t> file_length(const fs::path& path);

// An open file descriptor of a download file.
class FileHandle {
 public:
  FileHandle() = default;
  FileHandle(FileHandle&& other) noexcept;
  FileHandle& operator=(FileHandle&& other) noexcept;
  FileHandle(const FileHandle&) = delete;
  FileHandle& operator=(const FileHandle&) = delete;
  ~FileHandle();

  // Write-only; fails when the file exists. Mode 0666 before the umask.
  static Result<FileHandle, DownloadError> create_new(const fs::path& path);
  // Write-only; the file must exist and pass `is_own_plain_file`. A symbolic link in its
  // place is not followed.
  static Result<FileHandle, DownloadError> open_existing(const fs::path& path);

  // Gives the file its final length, reserving the space where the file system can.
  Result<void, DownloadError> allocate(uint64_t length);
  Result<void, DownloadError> write_all(const char* data, size_t length);
  // Writes at an offset; safe to call from several threads on one handle.
  Result<void, DownloadError> write_at(const char* data, size_t length, uint64_t offset) const;
  // Starts writing a range of the file to disk without waiting for it, so a later sync has
  // little left to do. Promises nothing about durability; errors are left to that sync.
  void start_writeback(uint64_t offset, uint64_t length) const;
  // Data and metadata.
  Result<void, DownloadError> sync() const;
  // Data, and the metadata needed to read it back.
  Result<void, DownloadError> sync_data() const;
  void close();
  bool is_open() const { return fd_ >= 0; }
  // The open file's length; none when it cannot be read.
  std::optional<uint64_t> length() const;

 private:
  explicit FileHandle(int fd) : fd_(fd) {}
  int fd_ = -1;
};

}  // namespace qiv::download
