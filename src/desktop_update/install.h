#pragma once
// Replaces the running install folder with the one in a downloaded update package, and clears
// what an install leaves behind. Every function here blocks: callers run them on the run time's
// pool for blocking work, under the `busy` flag of DesktopUpdateState.
//
// An install folder is the folder of the executable when it also holds "app-info.json" (the
// identifier and the version). The package is a tar.xz holding exactly that one folder, signed
// as a file and by a manifest of SHA-256s inside (package.h). Nothing of a package is used, not
// even for a manual install, before both verify. Staging and backup folders are hidden siblings
// of the install folder: ".<folder>.update" and ".<folder>.old".
#include <array>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "base/result.h"
#include "desktop_update/package.h"
#include "shell/shell.h"

namespace qiv {

inline constexpr std::string_view APP_INFO_FILE = "app-info.json";
inline constexpr std::string_view UPDATE_MOUNT_PREFIX = "qiv-video-update-";

// installed, manual (the user installs the package by hand; no error) or an error code
// ("install_failed", "invalid_package", "storage_failed", "signature_invalid").
struct InstallOutcome {
  enum class Kind : uint8_t { Installed, Manual, Failed };
  Kind kind = Kind::Failed;
  std::optional<UpdateFailure> code;

  static InstallOutcome installed() { return {Kind::Installed, {}}; }
  static InstallOutcome manual() { return {Kind::Manual, {}}; }
  static InstallOutcome failed(UpdateFailure code) { return {Kind::Failed, code}; }
  bool operator==(const InstallOutcome&) const = default;
};

struct InstallRequest {
  fs::path executable;   // as recorded when the process started
  fs::path package;      // the downloaded tar.xz, already checked by size and SHA-256
  std::string package_signature;  // the detached signature served beside it
  std::string identifier;
  std::string version;   // the offered version text
  std::optional<UpdatePublicKey> public_key;  // none: no package can verify
};

// The file-system calls of the install that can fail for reasons outside the package, so tests
// can fail each of them. Each returns 0 or an errno value.
struct InstallOps {
  std::function<int(const fs::path& path)> make_dir;
  std::function<int(const fs::path& from, const fs::path& to)> rename;
  // Swaps two paths atomically (renameat2 with RENAME_EXCHANGE).
  std::function<int(const fs::path& a, const fs::path& b)> exchange;
};
InstallOps system_install_ops();

InstallOutcome install_update_bundle(const InstallRequest& request,
                                     const InstallOps& ops = system_install_ops());

// Removes the backup and staging siblings of the install folder and the update folder; true
// when everything present was removed. Symbolic links are removed, never followed.
bool clean_update_leftovers(const std::optional<fs::path>& executable,
                            const std::optional<fs::path>& update_dir);

// The base of the update folder: the application's cache folder; callers join "updates".
Result<fs::path> resolve_update_storage_dir(shell::Application& app);

// The executable's folder when it holds "app-info.json"; else none.
std::optional<fs::path> current_app_bundle_path(const fs::path& executable);
// The path with its last component replaced by "." + name + suffix; none for "..", "." or a root.
std::optional<fs::path> hidden_sibling_path(const fs::path& path, std::string_view suffix);
// Folders under /usr belong to the system's package manager: the user updates them by hand.
bool is_system_managed_path(const fs::path& path);

// One string member of a folder's "app-info.json"; none when the file or the member is missing.
std::optional<std::string> read_app_info(const fs::path& folder, std::string_view key);
// The version the running application reports: its install folder's, when that folder carries
// the application's identifier and a version that parses; else none.
std::optional<std::string> installed_app_version(const fs::path& executable,
                                                 std::string_view identifier);

}  // namespace qiv
