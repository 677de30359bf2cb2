#pragma once
// File helpers shared by the settings files, the reset and the downloads.
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "base/result.h"

namespace qiv {

namespace fs = std::filesystem;

// Reads a whole file; nullopt when it is missing or unreadable.
std::optional<std::string> read_file(const fs::path& path);

// Reads a file that decides what the process trusts (a CA, a signing key): refused unless it
// is a regular file reached without a symbolic link as its last component, both it and its
// folder belong to the effective user, and neither is writable by group or others. The error
// says which rule failed.
Result<std::string, std::string> read_trusted_file(const fs::path& path);

// The sibling used while a settings file is saved: "x.json" -> "x.json.new".
fs::path sibling_with_suffix(const fs::path& path, std::string_view suffix);

// How an atomic save writes its sibling.
struct AtomicSave {
  // The sibling written first; empty means "<name>.new".
  fs::path temp;
  // Owner-only (0600), also over a sibling an older run left with wider permissions, and never
  // through a symbolic link: for files that hold secrets.
  bool owner_only = false;
  // Syncs the file and the folder, so that a power loss leaves the old or the new content. A
  // store rewritten after every change does without: the rename alone already makes a crash of
  // the process leave one of the two.
  bool sync = true;
};

// Saves a settings file so that a crash at any point leaves the old or the new content, never
// none: write "<name>.new", sync it, rename it over the file, sync the folder. A failure removes
// the sibling and leaves the file as it was. The error is the operating system's message.
Result<void, std::string> save_file_atomically(const fs::path& path, std::string_view content,
                                               const AtomicSave& how = {});

// Removes a file; a missing file counts as removed. The error is the operating system's message.
Result<void, std::string> remove_file_if_present(const fs::path& path);

// Creates a folder and its missing parents (mode 0777 before the umask).
Result<void, std::string> create_folders(const fs::path& path);

// Syncs a file or folder by path.
Result<void, std::string> sync_path(const fs::path& path);

std::string errno_text(int err);

}  // namespace qiv
