#include "desktop_update/install.h"

#include <fcntl.h>
#include <linux/fs.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <utility>

#include "base/files.h"
#include "base/ids.h"
#include "base/json.h"
#include "desktop_update/check.h"
#include "desktop_update/package.h"

namespace qiv {

namespace {

constexpr UpdateFailure kInstallFailed = UpdateFailure::InstallFailed;

bool is_permission_error(int err) { return err == EACCES || err == EPERM || err == EROFS; }

void remove_tree(const fs::path& path) {
  std::error_code ec;
  fs::remove_all(path, ec);
}

void remove_empty(const fs::path& path) { ::rmdir(path.c_str()); }

bool is_executable_file(const fs::path& path) {
  struct stat st{};
  return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) && ::access(path.c_str(), X_OK) == 0;
}

// The folder must be this application at the offered version, signed by the pinned key, with
// the executable the restart will run marked as executable; gives what the manifest signs.
Result<SignedFolder, UpdateFailure> verify_app_folder(const fs::path& folder,
                                                      const InstallRequest& request) {
  constexpr UpdateFailure invalid = UpdateFailure::InvalidPackage;
  if (read_app_info(folder, "identifier") != request.identifier) return Err{invalid};
  if (read_app_info(folder, "version") != request.version) return Err{invalid};
  if (!request.public_key) return Err{UpdateFailure::SignatureInvalid};
  auto signed_folder = verify_folder_signature(folder, *request.public_key);
  if (!signed_folder) return signed_folder;
  if (!signed_folder->executables.contains(request.executable.filename().string()))
    return Err{invalid};
  return signed_folder;
}

// A private folder in the temporary folder, removed with its contents when this ends.
class PrivateFolder {
 public:
  static std::optional<PrivateFolder> make() {
    std::error_code ec;
    fs::path temp = fs::temp_directory_path(ec);
    if (ec) return std::nullopt;
    fs::path path = temp / (std::string(UPDATE_MOUNT_PREFIX) + uuid_v4_simple());
    if (::mkdir(path.c_str(), 0700) != 0) return std::nullopt;
    return PrivateFolder(path);
  }
  PrivateFolder(PrivateFolder&& other) noexcept : path_(std::exchange(other.path_, {})) {}
  PrivateFolder& operator=(PrivateFolder&&) = delete;
  ~PrivateFolder() {
    if (!path_.empty()) remove_tree(path_);
  }
  const fs::path& path() const { return path_; }

 private:
  explicit PrivateFolder(fs::path path) : path_(std::move(path)) {}
  fs::path path_;
};

// The package's one install folder, unpacked in `into` and verified there: first the signature
// of the package file, so nothing unsigned is even unpacked, then the manifest of the folder.
Result<std::pair<fs::path, SignedFolder>, UpdateFailure> unpack_verified(
    const InstallRequest& request, const fs::path& into) {
  if (!request.public_key) return Err{UpdateFailure::SignatureInvalid};
  auto package = MappedPackage::open(request.package);
  if (!package) return Err{package.error()};
  std::string_view bytes = package->bytes();
  if (!verify_package_signature(bytes, request.package_signature, *request.public_key))
    return Err{UpdateFailure::SignatureInvalid};
  QIV_TRY(unpack_update_package(bytes, into, update_unpack_limits(bytes.size())));
  auto folder = find_single_app_folder(into);
  if (!folder) return Err{folder.error()};
  auto signed_folder = verify_app_folder(*folder, request);
  if (!signed_folder) return Err{signed_folder.error()};
  return std::pair{*folder, std::move(*signed_folder)};
}

// Puts the staged folder in place of the install folder and the old one at the backup path.
// With RENAME_EXCHANGE there is no moment without an application at its path; file systems
// without it get two renames. Any failure puts the old folder back.
InstallOutcome swap_in(const fs::path& bundle, const fs::path& staging, const fs::path& backup,
                       const InstallOps& ops) {
  int err = ops.exchange(staging, bundle);
  if (err == 0) {
    // bundle: the new folder; staging: the old one.
    if (ops.rename(staging, backup) != 0) {
      (void)ops.exchange(staging, bundle);
      remove_tree(staging);
      return InstallOutcome::failed(kInstallFailed);
    }
    return InstallOutcome::installed();
  }
  if (err != EINVAL && err != ENOSYS && err != ENOTSUP) {
    remove_tree(staging);
    return is_permission_error(err) ? InstallOutcome::manual() : InstallOutcome::failed(kInstallFailed);
  }
  if (int moved = ops.rename(bundle, backup); moved != 0) {
    remove_tree(staging);
    return is_permission_error(moved) ? InstallOutcome::manual()
                                      : InstallOutcome::failed(kInstallFailed);
  }
  if (ops.rename(staging, bundle) != 0) {
    (void)ops.rename(backup, bundle);
    remove_tree(staging);
    return InstallOutcome::failed(kInstallFailed);
  }
  return InstallOutcome::installed();
}

// Puts the backup back at the install path after a swap whose result cannot start.
void roll_back(const fs::path& bundle, const fs::path& backup, const InstallOps& ops) {
  if (ops.exchange(backup, bundle) == 0) {
    remove_tree(backup);
    return;
  }
  fs::path failed = bundle;
  failed += ".failed";
  if (ops.rename(bundle, failed) == 0 && ops.rename(backup, bundle) == 0) remove_tree(failed);
}

}  // namespace

InstallOps system_install_ops() {
  InstallOps ops;
  ops.make_dir = [](const fs::path& path) { return ::mkdir(path.c_str(), 0777) == 0 ? 0 : errno; };
  ops.rename = [](const fs::path& from, const fs::path& to) {
    return ::rename(from.c_str(), to.c_str()) == 0 ? 0 : errno;
  };
  ops.exchange = [](const fs::path& a, const fs::path& b) {
    return ::renameat2(AT_FDCWD, a.c_str(), AT_FDCWD, b.c_str(), RENAME_EXCHANGE) == 0 ? 0 : errno;
  };
  return ops;
}

InstallOutcome install_update_bundle(const InstallRequest& request, const InstallOps& ops) {
  auto bundle = current_app_bundle_path(request.executable);
  if (!bundle) return InstallOutcome::failed(kInstallFailed);
  auto staging = hidden_sibling_path(*bundle, ".update");
  auto backup = hidden_sibling_path(*bundle, ".old");
  if (!staging || !backup) return InstallOutcome::failed(kInstallFailed);

  auto unpacked = PrivateFolder::make();
  if (!unpacked) return InstallOutcome::failed(kInstallFailed);
  auto verified = unpack_verified(request, unpacked->path());
  if (!verified) return InstallOutcome::failed(verified.error());
  const auto& [folder, signed_folder] = *verified;
  // Only now may the user be handed the package to install by hand.
  if (is_system_managed_path(*bundle)) return InstallOutcome::manual();

  remove_tree(*staging);
  // Made only to prove that the install folder's parent is writable; the copy makes it anew.
  if (int err = ops.make_dir(*staging); err != 0)
    return is_permission_error(err) ? InstallOutcome::manual() : InstallOutcome::failed(kInstallFailed);
  remove_empty(*staging);

  if (auto copied = copy_app_folder(folder, *staging, signed_folder.executables); !copied) {
    remove_tree(*staging);
    return InstallOutcome::failed(copied.error());
  }
  // The copy beside the install folder is what runs: it must still verify.
  if (auto staged = verify_app_folder(*staging, request); !staged) {
    remove_tree(*staging);
    return InstallOutcome::failed(staged.error());
  }

  remove_tree(*backup);
  auto swapped = swap_in(*bundle, *staging, *backup, ops);
  if (swapped.kind != InstallOutcome::Kind::Installed) return swapped;
  if (!is_executable_file(*bundle / request.executable.filename())) {
    roll_back(*bundle, *backup, ops);
    return InstallOutcome::failed(kInstallFailed);
  }
  return swapped;
}

bool clean_update_leftovers(const std::optional<fs::path>& executable,
                            const std::optional<fs::path>& update_dir) {
  std::vector<fs::path> paths;
  if (executable) {
    if (auto bundle = current_app_bundle_path(*executable)) {
      if (auto old = hidden_sibling_path(*bundle, ".old")) paths.push_back(*old);
      if (auto staging = hidden_sibling_path(*bundle, ".update")) paths.push_back(*staging);
    }
  }
  if (update_dir) paths.push_back(*update_dir);
  bool ok = true;
  for (const auto& path : paths) {
    struct stat st{};
    if (::lstat(path.c_str(), &st) != 0) {
      if (errno != ENOENT) ok = false;
      continue;
    }
    std::error_code ec;
    if (S_ISDIR(st.st_mode)) fs::remove_all(path, ec);
    else fs::remove(path, ec);
    if (ec) ok = false;
  }
  return ok;
}

Result<fs::path> resolve_update_storage_dir(shell::Application& app) { return app.cache_dir(); }

std::optional<fs::path> current_app_bundle_path(const fs::path& executable) {
  if (!executable.is_absolute() || !executable.has_parent_path()) return std::nullopt;
  fs::path folder = executable.parent_path();
  if (folder == folder.root_path()) return std::nullopt;
  struct stat st{};
  if (::lstat((folder / APP_INFO_FILE).c_str(), &st) != 0 || !S_ISREG(st.st_mode))
    return std::nullopt;
  return folder;
}

std::optional<fs::path> hidden_sibling_path(const fs::path& path, std::string_view suffix) {
  fs::path name = path.filename();
  if (name.empty() || name == "." || name == "..") return std::nullopt;
  return path.parent_path() / ("." + name.string() + std::string(suffix));
}

bool is_system_managed_path(const fs::path& path) {
  return path.lexically_normal().string().starts_with("/usr/");
}

std::optional<std::string> read_app_info(const fs::path& folder, std::string_view key) {
  auto text = read_file(folder / APP_INFO_FILE);
  if (!text) return std::nullopt;
  auto json = parse_json(*text);
  if (!json || !json->is_object()) return std::nullopt;
  auto it = json->find(key);
  if (it == json->end() || !it->is_string()) return std::nullopt;
  return it->get<std::string>();
}

std::optional<std::string> installed_app_version(const fs::path& executable,
                                                 std::string_view identifier) {
  auto bundle = current_app_bundle_path(executable);
  if (!bundle || read_app_info(*bundle, "identifier") != identifier) return std::nullopt;
  auto version = read_app_info(*bundle, "version");
  if (!version || !parse_app_version(*version)) return std::nullopt;
  return version;
}

}  // namespace qiv
