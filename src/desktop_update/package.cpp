/*
 * Checks an update package, unpacks it and copies its folder with the installed modes. A caller
 * can map the package once and pass the same bytes to the signature check and to the unpacking;
 * the unpacked tree is then narrowed to its single top folder, the manifest there is verified, and
 * the resulting set of executables decides the modes of the copy. The steps do not call one
 * another, so their order rests with the caller, and nothing is kept between calls. Signing and
 * checking share the same file walk and line format, so changing either makes folders signed
 * earlier fail to verify.
 */
#include "desktop_update/package.h"

#include <archive.h>
#include <archive_entry.h>
#include <fcntl.h>
#include <openssl/evp.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <memory>
#include <utility>
#include <vector>

#include "base/expect.h"
#include "base/files.h"
#include "base/sha256.h"
#include "build_settings.h"
#include "desktop_update/check.h"

namespace qiv {

namespace {

constexpr UpdateFailure kInvalidPackage = UpdateFailure::InvalidPackage;
constexpr UpdateFailure kStorageFailed = UpdateFailure::StorageFailed;

// Lets the early returns of unpack_update_package release the libarchive handles; the free call
// also closes an archive that is still open.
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
  // Tested after the "./" prefixes are gone, so ".//etc" is refused just like "/etc".
  if (path.starts_with("/")) return std::nullopt;
  std::string out;
  size_t start = 0;
  // Rebuilds the path from its real components: "./app//bin/./tool" becomes "app/bin/tool", while
  // "app/../tool" is refused even though it would stay inside the folder.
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

// Copies through a fixed buffer and reports success only once the data, the mode and the close
// have all gone through. A failure midway leaves a partial target behind, so cleaning up is the
// caller's part.
Result<void, UpdateFailure> copy_file_synced(const fs::path& from, const fs::path& to,
                                             mode_t mode) {
  int in = ::open(from.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
  if (in < 0) return Err{kStorageFailed};
  // O_EXCL makes an existing target an error, so a copy never writes into a file that was already
  // there.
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
      // An interrupted read is tried again; any other error ends the loop with ok false.
      ok = errno == EINTR;
      continue;
    }
    // A write may take only part of the buffer: with n = 262144 and a first write of 100000, the
    // next starts at 100000 with 162144 left. A write of 0 bytes counts as failure, which keeps
    // this loop from spinning.
    for (ssize_t done = 0; ok && done < n;) {
      ssize_t w = ::write(out, buffer.data() + done, static_cast<size_t>(n - done));
      if (w > 0) done += w;
      else ok = w < 0 && errno == EINTR;
    }
  }
  // The mode passed to open went through the creation mask; the installed mode is exact.
  ok = ok && ::fchmod(out, mode) == 0 && ::fsync(out) == 0;
  ::close(in);
  // Some file systems report a failed write only at close, so its result counts too.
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
    // The entry's own type is read, not that of a link's target, so a symbolic link falls to the
    // regular-file test below and fails the whole walk.
    auto status = it->symlink_status(ec);
    if (ec) return std::nullopt;
    if (fs::is_directory(status)) continue;
    if (!fs::is_regular_file(status)) return std::nullopt;
    std::string relative = it->path().lexically_relative(folder).generic_string();
    // A newline in a name would split one manifest line into two, so such a folder has no manifest
    // at all.
    if (relative.find('\n') != std::string::npos) return std::nullopt;
    // The whole relative path is compared, so only the two files at the top are left out;
    // "lib/update-manifest" is listed like any other file.
    if (relative == MANIFEST_FILE || relative == MANIFEST_SIGNATURE_FILE) continue;
    files.push_back(std::move(relative));
  }
  if (ec) return std::nullopt;
  // The walk's order depends on the file system. Sorting gives the signer and the checker the same
  // text, and the binary searches on this list rely on it.
  std::sort(files.begin(), files.end());
  return files;
}

bool ed25519_verifies(const UpdatePublicKey& key, std::string_view message,
                      std::string_view signature) {
  // An Ed25519 signature is 64 raw bytes, so one in hex or with a trailing newline is refused
  // here.
  if (signature.size() != 64) return false;
  EVP_PKEY* pkey = EVP_PKEY_new_raw_public_key(EVP_PKEY_ED25519, nullptr, key.data(), key.size());
  if (!pkey) return false;
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  // Ed25519 hashes the message itself: the digest argument must be null and the whole message goes
  // in with one call. Only a result of 1 means verified; 0 and negative values both count as
  // failure.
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

UnpackLimits update_unpack_limits(uint64_t package_size) {
  // Dividing the cap instead of multiplying the size avoids overflow. A 10 MiB package may unpack
  // to 80 MiB; above 128 MiB the 1 GiB cap applies.
  uint64_t bytes = package_size > UNPACK_MAX_BYTES / UNPACK_SIZE_FACTOR
                       ? UNPACK_MAX_BYTES
                       : package_size * UNPACK_SIZE_FACTOR;
  return {bytes, UNPACK_MAX_ENTRIES};
}

Result<MappedPackage, UpdateFailure> MappedPackage::open(const fs::path& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return Err{UpdateFailure::InstallFailed};
  struct stat st{};
  // The checks use the open descriptor, so they hold for the very file that gets mapped. An empty
  // file is refused first because mmap rejects a length of zero.
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || st.st_size <= 0) {
    ::close(fd);
    return Err{kInvalidPackage};
  }
  // The mapping outlives the descriptor, which can be closed whether or not mmap succeeded.
  void* data = ::mmap(nullptr, static_cast<size_t>(st.st_size), PROT_READ, MAP_PRIVATE, fd, 0);
  ::close(fd);
  if (data == MAP_FAILED) return Err{UpdateFailure::InstallFailed};
  return MappedPackage(data, static_cast<size_t>(st.st_size));
}

// The source is left null and empty, so its destructor does not unmap the region the new object
// now owns. Views from bytes() stay valid across the move because the address does not change.
MappedPackage::MappedPackage(MappedPackage&& other) noexcept
    : data_(std::exchange(other.data_, nullptr)), size_(std::exchange(other.size_, 0)) {}

MappedPackage::~MappedPackage() {
  if (data_) ::munmap(data_, size_);
}

bool verify_package_signature(std::string_view package, std::string_view signature,
                              const UpdatePublicKey& key) {
  return ed25519_verifies(key, package, signature);
}

// Streams the archive entry by entry, checking each header before it reaches the disk writer. An
// error returns at once and leaves what was already written in `into` for the caller to remove.
Result<void, UpdateFailure> unpack_update_package(std::string_view package, const fs::path& into,
                                   const UnpackLimits& limits) {
  std::unique_ptr<archive, ArchiveReadCloser> reader(archive_read_new());
  std::unique_ptr<archive, ArchiveWriteCloser> writer(archive_write_disk_new());
  if (!reader || !writer) return Err{kStorageFailed};
  // Only tar and xz are enabled, so an archive in another format or compression fails as an
  // invalid package.
  archive_read_support_format_tar(reader.get());
  archive_read_support_filter_xz(reader.get());
  // The entry paths are checked below and made absolute under `into`, so libarchive's own
  // refusal of absolute paths cannot be used; it still refuses ".." and writing through links.
  archive_write_disk_set_options(writer.get(), ARCHIVE_EXTRACT_SECURE_SYMLINKS |
                                                   ARCHIVE_EXTRACT_SECURE_NODOTDOT |
                                                   ARCHIVE_EXTRACT_NO_OVERWRITE);
  if (archive_read_open_memory(reader.get(), package.data(), package.size()) != ARCHIVE_OK)
    return Err{kInvalidPackage};

  uint64_t entries = 0;
  uint64_t total = 0;  // bytes declared or written so far, whichever is more
  archive_entry* entry = nullptr;
  while (true) {
    int rc = archive_read_next_header(reader.get(), &entry);
    if (rc == ARCHIVE_EOF) break;
    if (rc != ARCHIVE_OK) return Err{kInvalidPackage};
    if (++entries > limits.max_entries) return Err{kInvalidPackage};
    auto type = archive_entry_filetype(entry);
    // Hard links need their own test, since a tar entry can carry a link target whatever its file
    // type says.
    if ((type != AE_IFREG && type != AE_IFDIR) || archive_entry_hardlink(entry) ||
        archive_entry_symlink(entry) || archive_entry_sparse_count(entry) > 0)
      return Err{kInvalidPackage};
    const char* name = archive_entry_pathname(entry);
    auto relative = name ? safe_entry_path(name) : std::nullopt;
    if (!relative) return Err{kInvalidPackage};
    // A declared size counts before anything is written, so one huge entry writes nothing.
    la_int64_t declared = archive_entry_size_is_set(entry) ? archive_entry_size(entry) : 0;
    // total never exceeds max_bytes, so the subtraction cannot wrap. With a limit of 100 and a
    // total of 90, a declared 20 is refused because only 10 remain; adding first could overflow.
    if (declared < 0 || static_cast<uint64_t>(declared) > limits.max_bytes - total)
      return Err{kInvalidPackage};
    total += static_cast<uint64_t>(declared);
    // The root entry stands for `into`, which already exists, so there is nothing to create.
    if (relative->empty()) continue;
    archive_entry_set_pathname(entry, (into / *relative).c_str());
    // Owner-only modes replace the archive's, so its execute bits are lost here; copy_app_folder
    // sets the installed modes later from the signed list.
    archive_entry_set_perm(entry, type == AE_IFDIR ? 0700 : 0600);
    if (archive_write_header(writer.get(), entry) != ARCHIVE_OK) {
      // libarchive's refusals carry no system error; a failing disk does.
      return Err{archive_errno(writer.get()) > 0 && archive_errno(writer.get()) != EEXIST
                     ? kStorageFailed
                     : kInvalidPackage};
    }
    // The declared size is already in total, so the loop adds only what goes beyond it. With 10
    // declared and two blocks of 8, written reaches 16, total grows by 6 and counted moves to 16.
    uint64_t counted = static_cast<uint64_t>(declared);
    uint64_t written = 0;
    const void* block = nullptr;
    size_t size = 0;
    la_int64_t offset = 0;
    while ((rc = archive_read_data_block(reader.get(), &block, &size, &offset)) == ARCHIVE_OK) {
      // The data runs on without holes: a jump would be a sparse file in disguise.
      if (offset < 0 || static_cast<uint64_t>(offset) != written) return Err{kInvalidPackage};
      written += size;
      if (written > counted) {
        if (written - counted > limits.max_bytes - total) return Err{kInvalidPackage};
        total += written - counted;
        counted = written;
      }
      if (archive_write_data_block(writer.get(), block, size, offset) != ARCHIVE_OK)
        return Err{kStorageFailed};
    }
    // Within an entry ARCHIVE_EOF means its data ended normally; any other code is damaged or
    // cut-off input.
    if (rc != ARCHIVE_EOF) return Err{kInvalidPackage};
    if (archive_write_finish_entry(writer.get()) != ARCHIVE_OK) return Err{kStorageFailed};
  }
  // Closing applies work libarchive puts off, such as final folder attributes. Leaving it to the
  // deleter would drop its errors.
  if (archive_write_close(writer.get()) != ARCHIVE_OK) return Err{kStorageFailed};
  return {};
}

// Maps the file itself and checks no signature. To unpack exactly the bytes that were verified,
// pass the verified mapping to the other overload.
Result<void, UpdateFailure> unpack_update_package(const fs::path& package, const fs::path& into) {
  auto mapped = MappedPackage::open(package);
  if (!mapped) return Err{mapped.error()};
  return unpack_update_package(mapped->bytes(), into, update_unpack_limits(mapped->bytes().size()));
}

Result<fs::path, UpdateFailure> find_single_app_folder(const fs::path& unpacked) {
  std::error_code ec;
  std::optional<fs::path> found;
  for (fs::directory_iterator it(unpacked, ec), end; !ec && it != end; it.increment(ec)) {
    // A second entry of any kind, even a stray file beside the folder, refuses the package.
    if (found) return Err{kInvalidPackage};
    if (!fs::is_directory(it->symlink_status(ec)) || ec) return Err{kInvalidPackage};
    found = it->path();
  }
  if (ec || !found) return Err{kInvalidPackage};
  return *found;
}

namespace {

// Recurses depth first, with `relative` carrying the path from the top so that it matches the
// listed form, such as "bin/tool". The top call passes an empty text, which avoids a leading
// slash.
Result<void, UpdateFailure> copy_folder_as_installed(const fs::path& from, const fs::path& to,
                                      const std::string& relative,
                                      const std::set<std::string>& executables) {
  struct stat st{};
  if (::lstat(from.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return Err{kInvalidPackage};
  // mkdir fails on an existing folder, so the copy never merges into one. The chmod is needed
  // because mkdir's mode is cut by the creation mask.
  if (::mkdir(to.c_str(), 0700) != 0 || ::chmod(to.c_str(), 0755) != 0) return Err{kStorageFailed};
  std::error_code ec;
  for (fs::directory_iterator it(from, ec), end; !ec && it != end; it.increment(ec)) {
    struct stat entry{};
    if (::lstat(it->path().c_str(), &entry) != 0) return Err{kStorageFailed};
    std::string name = it->path().filename().string();
    std::string path = relative.empty() ? name : relative + "/" + name;
    fs::path target = to / name;
    if (S_ISDIR(entry.st_mode)) {
      QIV_TRY(copy_folder_as_installed(it->path(), target, path, executables));
    } else if (S_ISREG(entry.st_mode)) {
      QIV_TRY(copy_file_synced(it->path(), target, executables.contains(path) ? 0755 : 0644));
    } else {
      return Err{kInvalidPackage};
    }
  }
  if (ec) return Err{kStorageFailed};
  // Synced last, once all the folder's entries have been created and its subfolders synced in
  // their own calls.
  if (!sync_path(to)) return Err{kStorageFailed};
  return {};
}

// The signed list of executables: each a file of the manifest, in strict byte order.
std::optional<std::set<std::string>> parse_executables_list(std::string_view text,
                                                            const std::vector<std::string>& files) {
  std::set<std::string> listed;
  std::string previous;
  while (!text.empty()) {
    size_t end = text.find('\n');
    // The last line needs its newline too, so a list cut off in the middle of a path is refused.
    if (end == std::string_view::npos) return std::nullopt;
    std::string path(text.substr(0, end));
    text.remove_prefix(end + 1);
    // Strict order also rules out duplicates: "bin/a", "bin/b" passes, while "bin/b", "bin/a" or
    // "bin/a" twice does not. An empty line fails the search, as no file has an empty path.
    if ((!listed.empty() && path <= previous) ||
        !std::binary_search(files.begin(), files.end(), path))
      return std::nullopt;
    listed.insert(path);
    previous = std::move(path);
  }
  return listed;
}

}  // namespace

Result<void, UpdateFailure> copy_app_folder(const fs::path& from, const fs::path& to,
                             const std::set<std::string>& executables) {
  return copy_folder_as_installed(from, to, "", executables);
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

// Reads the modes on disk, so it must run on the signer's folder; after unpacking every file is
// 0600 and the list would come out empty.
std::optional<std::string> build_executables_list(const fs::path& folder) {
  auto files = list_files(folder);
  if (!files) return std::nullopt;
  std::string list;
  for (const auto& relative : *files) {
    struct stat st{};
    if (::lstat((folder / relative).c_str(), &st) != 0) return std::nullopt;
    // The list never names itself, whatever its own mode.
    if (relative != EXECUTABLES_FILE && (st.st_mode & S_IXUSR) != 0) list += relative + "\n";
  }
  return list;
}

Result<SignedFolder, UpdateFailure> verify_folder_signature(const fs::path& folder,
                                                            const UpdatePublicKey& key) {
  constexpr UpdateFailure invalid_signature = UpdateFailure::SignatureInvalid;
  auto manifest = read_file(folder / MANIFEST_FILE);
  auto signature = read_file(folder / MANIFEST_SIGNATURE_FILE);
  // The signature is checked before any file is hashed, so the comparison below is against text
  // the key holder signed.
  if (!manifest || !signature || !ed25519_verifies(key, *manifest, *signature))
    return Err{invalid_signature};
  auto files = list_files(folder);
  if (!files) return Err{invalid_signature};
  auto actual = build_folder_manifest(folder);
  // Comparing the whole text catches a changed, added, missing or renamed file in one step.
  if (!actual || *actual != *manifest) return Err{invalid_signature};
  SignedFolder signed_folder;
  // Without a list the set stays empty and the copy gives every file 0644. The list is read only
  // now, after the manifest has vouched for its content.
  if (std::binary_search(files->begin(), files->end(), std::string(EXECUTABLES_FILE))) {
    auto text = read_file(folder / EXECUTABLES_FILE);
    auto listed = text ? parse_executables_list(*text, *files) : std::nullopt;
    if (!listed) return Err{kInvalidPackage};
    signed_folder.executables = std::move(*listed);
  }
  return signed_folder;
}

// Allows trailing blanks and line ends, as a key file usually has, but nothing before the digits.
// Upper and lower case both work.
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
    // Two digits make one byte, high half first: "a7" gives 10 * 16 + 7 = 167.
    key[i] = static_cast<uint8_t>(hi * 16 + lo);
  }
  return key;
}

// A built-in text that does not parse gives no key; it does not fall back to the file. Without a
// key no package can verify.
std::optional<UpdatePublicKey> choose_update_public_key(std::string_view compiled_in_hex,
                                                        const fs::path& key_file) {
  // A key built in is the release's: no file can replace it.
  if (!compiled_in_hex.empty()) return parse_public_key_hex(compiled_in_hex);
  if (key_file.empty()) return std::nullopt;
  auto text = read_trusted_file(key_file);
  if (!text) {
    log_error("the update key file is not used: ", text.error());
    return std::nullopt;
  }
  return parse_public_key_hex(*text);
}

std::optional<UpdatePublicKey> update_public_key() {
  return choose_update_public_key(QIV_UPDATE_PUBLIC_KEY, fs::path(QIV_UPDATE_KEY_FILE));
}

}  // namespace qiv
