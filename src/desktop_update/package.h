#pragma once
// The update package: unpacking the tar.xz safely, finding its one install folder, copying it,
// and checking its signed manifest. Blocking; error results are the update error codes.
//
// Manifest ("update-manifest", beside "update-manifest.sig" at the top of the install folder):
// one line per regular file, "<64 lower-case hex digits><two blanks><relative path>\n", in byte
// order of the paths, listing every file of the folder except the two manifest files. The
// signature file holds the 64-byte Ed25519 signature of the manifest's bytes.
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "base/result.h"
#include "desktop_update/install.h"

namespace qiv {

inline constexpr std::string_view MANIFEST_FILE = "update-manifest";
inline constexpr std::string_view MANIFEST_SIGNATURE_FILE = "update-manifest.sig";

// Extracts the package into an existing empty folder: regular files and folders only (no links,
// devices or fifos), no absolute paths or "..", permissions without set-id or sticky bits.
// "invalid_package" for a refused or broken archive, "storage_failed" when writing fails.
Result<void> unpack_update_package(const fs::path& package, const fs::path& into);
// The one entry at the top of the unpacked package, which must be a folder (not a link).
Result<fs::path> find_single_app_folder(const fs::path& unpacked);
// Copies regular files and folders with their permission bits, each file synced;
// "invalid_package" for any other kind of entry, "storage_failed" when copying fails.
Result<void> copy_app_folder(const fs::path& from, const fs::path& to);

// The manifest text of a folder as it stands (what a signer signs); none when it cannot be read
// or holds something other than regular files and folders.
std::optional<std::string> build_folder_manifest(const fs::path& folder);
// True when the manifest verifies with the key and lists exactly the folder's files with their
// SHA-256s.
bool verify_folder_signature(const fs::path& folder, const UpdatePublicKey& key);

// The compiled-in public key of update packages (read from the key file in demo and test
// builds); none when the build carries no key.
std::optional<UpdatePublicKey> update_public_key();
std::optional<UpdatePublicKey> parse_public_key_hex(std::string_view hex);

}  // namespace qiv
