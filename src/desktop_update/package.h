#pragma once
// The update package: its detached signature, unpacking the tar.xz safely, finding its one
// install folder, checking its signed manifest and copying it. Blocking; error results are the
// update error codes.
//
// The package file is signed as a whole: "<package URL>.sig", served beside it, holds the
// 64-byte Ed25519 signature of the file's bytes. It is checked before anything is unpacked.
//
// Manifest ("update-manifest", beside "update-manifest.sig" at the top of the install folder):
// one line per regular file, "<64 lower-case hex digits><two blanks><relative path>\n", in byte
// order of the paths, listing every file of the folder except the two manifest files. The
// signature file holds the 64-byte Ed25519 signature of the manifest's bytes.
//
// File modes in the archive are ignored. "update-executables", an ordinary file of the folder
// (so the manifest covers it, and installs that do not know it just copy it), lists the
// relative paths of the files to install as executable, one per line in byte order. Installed
// folders get 0755, those files 0755 and every other file 0644.
#include <array>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <set>
#include <string>
#include <string_view>

#include "base/result.h"
#include "desktop_update/state.h"

namespace qiv {

namespace fs = std::filesystem;

// The Ed25519 public key packages are signed with.
using UpdatePublicKey = std::array<uint8_t, 32>;

inline constexpr std::string_view MANIFEST_FILE = "update-manifest";
inline constexpr std::string_view MANIFEST_SIGNATURE_FILE = "update-manifest.sig";
inline constexpr std::string_view EXECUTABLES_FILE = "update-executables";
inline constexpr std::string_view PACKAGE_SIGNATURE_SUFFIX = ".sig";
inline constexpr size_t ED25519_SIGNATURE_SIZE = 64;

// What unpacking one package may write: the sum of its entries' sizes and their number. The
// package is verified before it is unpacked; these bound a signed package that is broken, and
// keep the temporary folder (often memory) from filling.
struct UnpackLimits {
  uint64_t max_bytes = 0;
  uint64_t max_entries = 0;
};
// Executables with debug data come out of xz at over 4 times their packed size; 8 leaves room.
inline constexpr uint64_t UNPACK_SIZE_FACTOR = 8;
inline constexpr uint64_t UNPACK_MAX_BYTES = 1ull << 30;
inline constexpr uint64_t UNPACK_MAX_ENTRIES = 10000;
// Eight times the package's size, at most 1 GiB; at most 10,000 entries.
UnpackLimits update_unpack_limits(uint64_t package_size);

// A package file mapped read-only, so that the bytes whose signature was checked are the bytes
// unpacked, without holding a copy in memory.
class MappedPackage {
 public:
  // "install_failed" when the file cannot be opened or mapped, "invalid_package" when it is
  // empty or no regular file.
  static Result<MappedPackage, UpdateFailure> open(const fs::path& path);
  MappedPackage(MappedPackage&& other) noexcept;
  MappedPackage& operator=(MappedPackage&&) = delete;
  ~MappedPackage();
  std::string_view bytes() const { return {static_cast<const char*>(data_), size_}; }

 private:
  MappedPackage(void* data, size_t size) : data_(data), size_(size) {}
  void* data_ = nullptr;
  size_t size_ = 0;
};

bool verify_package_signature(std::string_view package, std::string_view signature,
                              const UpdatePublicKey& key);

// Extracts the package into an existing empty folder: regular files and folders only (no links,
// devices, fifos or sparse files), no absolute paths or "..", within the limits. Files come out
// 0600 and folders 0700 whatever the archive says. "invalid_package" for a refused or broken
// archive, "storage_failed" when writing fails.
Result<void, UpdateFailure> unpack_update_package(std::string_view package, const fs::path& into,
                                   const UnpackLimits& limits);
// The same for a package file, with the limits of its size.
Result<void, UpdateFailure> unpack_update_package(const fs::path& package, const fs::path& into);
// The one entry at the top of the unpacked package, which must be a folder (not a link).
Result<fs::path, UpdateFailure> find_single_app_folder(const fs::path& unpacked);

// What a verified manifest says beyond the hashes: the files to install as executable.
struct SignedFolder {
  std::set<std::string> executables;
};

// The manifest text of a folder as it stands (what a signer signs); none when it cannot be read
// or holds something other than regular files and folders.
std::optional<std::string> build_folder_manifest(const fs::path& folder);
// The "update-executables" text of a folder as it stands: its files with the owner's execute
// bit (what a signer writes before the manifest); none when the folder cannot be read.
std::optional<std::string> build_executables_list(const fs::path& folder);
// The manifest must verify with the key and list exactly the folder's files with their SHA-256s
// ("signature_invalid" otherwise); "invalid_package" when the signed list of executables is
// malformed or names a file the manifest does not list.
Result<SignedFolder, UpdateFailure> verify_folder_signature(const fs::path& folder,
                                                            const UpdatePublicKey& key);

// Copies regular files and folders with the installed modes, each file synced;
// "invalid_package" for any other kind of entry, "storage_failed" when copying fails.
Result<void, UpdateFailure> copy_app_folder(const fs::path& from, const fs::path& to,
                             const std::set<std::string>& executables);

// The compiled-in public key of update packages; without one (demo and test builds), the key
// file's, read only when the file can be trusted (read_trusted_file). None when neither gives
// a key.
std::optional<UpdatePublicKey> update_public_key();
std::optional<UpdatePublicKey> parse_public_key_hex(std::string_view hex);
// The rule above, with its two sources given.
std::optional<UpdatePublicKey> choose_update_public_key(std::string_view compiled_in_hex,
                                                        const fs::path& key_file);

}  // namespace qiv
