#include "desktop_update/package.h"

#include <archive.h>
#include <archive_entry.h>
#include <fcntl.h>
#include <openssl/evp.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <memory>
#include <vector>

#include "base/files.h"
#include "base/sha256.h"
#include "build_settings.h"
#include "desktop_update/check.h"

namespace qiv {

namespace {

const std::string kInvalidPackage = "invalid_package";
const std::string kStorageFailed = "storage_failed";

struct ArchiveReadCloser {
  void operator()(archive* a) const { archive_read_free(a); }
};
struct ArchiveWriteCloser {
  void operator()(archive* a) const { archive_write_free(a); }
};

// A relative path without empty, "." or ".." components after a leading "./" is dropped; the
// root entry itself gives an empty text.
std::optional<std::string> safe_entry_path(std::string_view path) {
  while (path.starts_with("./")) path.remove_prefix(2);
  if (path == ".") return std::string();
  if (path.starts_with("/")) return std::nullopt;
  std::string out;
  size_t start = 0;
  while (start < path.size()) {
    size_t slash = path.find('/', start);
    std::string_view part = path.substr(start, slash == std::string_view::npos ? slash : slash - start);
    if (part == "..") return std::nullopt;
    if (!part.empty() && part != ".") {
      if (!out.empty()) out += '/';
      out += part;
    }
    if (slash == std::string_view::npos) break;
    start = slash + 1;
  }
  return out;
}

Result<void> copy_file_synced(const fs::path& from, const fs::path& to, mode_t mode) {
  int in = ::open(from.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
  if (in < 0) return Err{kStorageFailed};
  int out = ::open(to.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode);
  if (out < 0) {
    ::close(in);
    return Err{kStorageFailed};
  }
  std::vector<char> buffer(256 * 1024);
  bool ok = true;
  while (ok) {
    ssize_t n = ::read(in, buffer.data(), buffer.size());
    if (n == 0) break;
    if (n < 0) {
      ok = errno == EINTR;
      continue;
    }
    for (ssize_t done = 0; ok && done < n;) {
      ssize_t w = ::write(out, buffer.data() + done, static_cast<size_t>(n - done));
      if (w > 0) done += w;
      else ok = w < 0 && errno == EINTR;
    }
  }
  // The mode passed to open went through the creation mask; the copy keeps the source's bits.
  ok = ok && ::fchmod(out, mode) == 0 && ::fsync(out) == 0;
  ::close(in);
  if (::close(out) != 0) ok = false;
  if (!ok) return Err{kStorageFailed};
  return {};
}

// Regular files by relative path, in byte order; none when an entry is neither a regular file
// nor a folder, or the walk fails.
std::optional<std::vector<std::string>> list_files(const fs::path& folder) {
  std::vector<std::string> files;
  std::error_code ec;
  fs::recursive_directory_iterator it(folder, ec), end;
  if (ec) return std::nullopt;
  for (; it != end; it.increment(ec)) {
    if (ec) return std::nullopt;
    auto status = it->symlink_status(ec);
    if (ec) return std::nullopt;
    if (fs::is_directory(status)) continue;
    if (!fs::is_regular_file(status)) return std::nullopt;
    std::string relative = it->path().lexically_relative(folder).generic_string();
    if (relative.find('\n') != std::string::npos) return std::nullopt;
    if (relative == MANIFEST_FILE || relative == MANIFEST_SIGNATURE_FILE) continue;
    files.push_back(std::move(relative));
  }
  if (ec) return std::nullopt;
  std::sort(files.begin(), files.end());
  return files;
}

bool ed25519_verifies(const UpdatePublicKey& key, std::string_view message,
                      std::string_view signature) {
  if (signature.size() != 64) return false;
  EVP_PKEY* pkey = EVP_PKEY_new_raw_public_key(EVP_PKEY_ED25519, nullptr, key.data(), key.size());
  if (!pkey) return false;
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  bool ok = ctx && EVP_DigestVerifyInit(ctx, nullptr, nullptr, nullptr, pkey) == 1 &&
            EVP_DigestVerify(ctx, reinterpret_cast<const unsigned char*>(signature.data()),
                             signature.size(),
                             reinterpret_cast<const unsigned char*>(message.data()),
                             message.size()) == 1;
  EVP_MD_CTX_free(ctx);
  EVP_PKEY_free(pkey);
  return ok;
}

}  // namespace

Result<void> unpack_update_package(const fs::path& package, const fs::path& into) {
  std::unique_ptr<archive, ArchiveReadCloser> reader(archive_read_new());
  std::unique_ptr<archive, ArchiveWriteCloser> writer(archive_write_disk_new());
  if (!reader || !writer) return Err{kStorageFailed};
  archive_read_support_format_tar(reader.get());
  archive_read_support_filter_xz(reader.get());
  // The entry paths are checked below and made absolute under `into`, so libarchive's own
  // refusal of absolute paths cannot be used; it still refuses ".." and writing through links.
  archive_write_disk_set_options(writer.get(), ARCHIVE_EXTRACT_SECURE_SYMLINKS |
                                                   ARCHIVE_EXTRACT_SECURE_NODOTDOT |
                                                   ARCHIVE_EXTRACT_NO_OVERWRITE);
  if (archive_read_open_filename(reader.get(), package.c_str(), 64 * 1024) != ARCHIVE_OK)
    return Err{kInvalidPackage};

  archive_entry* entry = nullptr;
  while (true) {
    int rc = archive_read_next_header(reader.get(), &entry);
    if (rc == ARCHIVE_EOF) break;
    if (rc != ARCHIVE_OK) return Err{kInvalidPackage};
    auto type = archive_entry_filetype(entry);
    if ((type != AE_IFREG && type != AE_IFDIR) || archive_entry_hardlink(entry) ||
        archive_entry_symlink(entry))
      return Err{kInvalidPackage};
    const char* name = archive_entry_pathname(entry);
    auto relative = name ? safe_entry_path(name) : std::nullopt;
    if (!relative) return Err{kInvalidPackage};
    if (relative->empty()) continue;
    archive_entry_set_pathname(entry, (into / *relative).c_str());
    archive_entry_set_perm(entry, archive_entry_perm(entry) & 0777);
    if (archive_write_header(writer.get(), entry) != ARCHIVE_OK) {
      // libarchive's refusals carry no system error; a failing disk does.
      return Err{archive_errno(writer.get()) > 0 && archive_errno(writer.get()) != EEXIST
                     ? kStorageFailed
                     : kInvalidPackage};
    }
    const void* block = nullptr;
    size_t size = 0;
    la_int64_t offset = 0;
    while ((rc = archive_read_data_block(reader.get(), &block, &size, &offset)) == ARCHIVE_OK) {
      if (archive_write_data_block(writer.get(), block, size, offset) != ARCHIVE_OK)
        return Err{kStorageFailed};
    }
    if (rc != ARCHIVE_EOF) return Err{kInvalidPackage};
    if (archive_write_finish_entry(writer.get()) != ARCHIVE_OK) return Err{kStorageFailed};
  }
  if (archive_write_close(writer.get()) != ARCHIVE_OK) return Err{kStorageFailed};
  return {};
}

Result<fs::path> find_single_app_folder(const fs::path& unpacked) {
  std::error_code ec;
  std::optional<fs::path> found;
  for (fs::directory_iterator it(unpacked, ec), end; !ec && it != end; it.increment(ec)) {
    if (found) return Err{kInvalidPackage};
    if (!fs::is_directory(it->symlink_status(ec)) || ec) return Err{kInvalidPackage};
    found = it->path();
  }
  if (ec || !found) return Err{kInvalidPackage};
  return *found;
}

Result<void> copy_app_folder(const fs::path& from, const fs::path& to) {
  struct stat st{};
  if (::lstat(from.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return Err{kInvalidPackage};
  if (::mkdir(to.c_str(), st.st_mode & 0777) != 0 || ::chmod(to.c_str(), st.st_mode & 0777) != 0)
    return Err{kStorageFailed};
  std::error_code ec;
  for (fs::directory_iterator it(from, ec), end; !ec && it != end; it.increment(ec)) {
    struct stat entry{};
    if (::lstat(it->path().c_str(), &entry) != 0) return Err{kStorageFailed};
    fs::path target = to / it->path().filename();
    if (S_ISDIR(entry.st_mode)) {
      QIV_TRY(copy_app_folder(it->path(), target));
    } else if (S_ISREG(entry.st_mode)) {
      QIV_TRY(copy_file_synced(it->path(), target, entry.st_mode & 0777));
    } else {
      return Err{kInvalidPackage};
    }
  }
  if (ec) return Err{kStorageFailed};
  if (!sync_path(to)) return Err{kStorageFailed};
  return {};
}

std::optional<std::string> build_folder_manifest(const fs::path& folder) {
  auto files = list_files(folder);
  if (!files) return std::nullopt;
  std::string manifest;
  for (const auto& relative : *files) {
    auto digest = sha256_of_file(folder / relative);
    if (!digest) return std::nullopt;
    manifest += hex_digest(*digest) + "  " + relative + "\n";
  }
  return manifest;
}

bool verify_folder_signature(const fs::path& folder, const UpdatePublicKey& key) {
  auto manifest = read_file(folder / MANIFEST_FILE);
  auto signature = read_file(folder / MANIFEST_SIGNATURE_FILE);
  if (!manifest || !signature || !ed25519_verifies(key, *manifest, *signature)) return false;
  auto actual = build_folder_manifest(folder);
  return actual && *actual == *manifest;
}

std::optional<UpdatePublicKey> parse_public_key_hex(std::string_view hex) {
  while (!hex.empty() && (hex.back() == '\n' || hex.back() == ' ' || hex.back() == '\r'))
    hex.remove_suffix(1);
  if (hex.size() != 64) return std::nullopt;
  UpdatePublicKey key{};
  auto nibble = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  };
  for (size_t i = 0; i < 32; ++i) {
    int hi = nibble(hex[2 * i]), lo = nibble(hex[2 * i + 1]);
    if (hi < 0 || lo < 0) return std::nullopt;
    key[i] = static_cast<uint8_t>(hi * 16 + lo);
  }
  return key;
}

std::optional<UpdatePublicKey> update_public_key() {
  std::string_view key_file = QIV_UPDATE_KEY_FILE;
  if (!key_file.empty()) {
    auto text = read_file(fs::path(key_file));
    return text ? parse_public_key_hex(*text) : std::nullopt;
  }
  return parse_public_key_hex(QIV_UPDATE_PUBLIC_KEY);
}

}  // namespace qiv
