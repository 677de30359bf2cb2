#pragma once
// Update packages made at test time: an install folder with its app-info.json and executable,
// its manifest signed by an Ed25519 key made here, and tar.xz archives written entry by entry
// (so broken and hostile ones can be made too).
#include <archive.h>
#include <archive_entry.h>
#include <openssl/evp.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "base/files.h"
#include "base/json.h"
#include "desktop_update/install.h"
#include "desktop_update/package.h"

namespace qiv {

namespace fs = std::filesystem;

inline void write_text(const fs::path& path, const std::string& text, fs::perms perms = fs::perms(0644)) {
  fs::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary | std::ios::trunc) << text;
  fs::permissions(path, perms);
}

class SigningKey {
 public:
  SigningKey() {
    EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new_id(EVP_PKEY_ED25519, nullptr);
    EVP_PKEY* key = nullptr;
    EVP_PKEY_keygen_init(ctx);
    EVP_PKEY_keygen(ctx, &key);
    EVP_PKEY_CTX_free(ctx);
    key_.reset(key);
    size_t len = public_.size();
    EVP_PKEY_get_raw_public_key(key_.get(), public_.data(), &len);
  }
  const UpdatePublicKey& public_key() const { return public_; }
  // The detached signature of a package file.
  std::string sign_file(const fs::path& path) const { return sign(read_file(path).value_or("")); }
  std::string sign(const std::string& message) const {
    std::string sig(64, '\0');
    size_t len = sig.size();
    EVP_MD_CTX* ctx = EVP_MD_CTX_new();
    EVP_DigestSignInit(ctx, nullptr, nullptr, nullptr, key_.get());
    EVP_DigestSign(ctx, reinterpret_cast<unsigned char*>(sig.data()), &len,
                   reinterpret_cast<const unsigned char*>(message.data()), message.size());
    EVP_MD_CTX_free(ctx);
    return sig;
  }
  // Writes the list of executables (the files with the owner's execute bit), the manifest of
  // the folder and its signature into it.
  void sign_folder(const fs::path& folder) const {
    write_text(folder / EXECUTABLES_FILE, *build_executables_list(folder));
    auto manifest = build_folder_manifest(folder);
    write_text(folder / MANIFEST_FILE, *manifest);
    write_text(folder / MANIFEST_SIGNATURE_FILE, sign(*manifest));
  }

 private:
  struct Free {
    void operator()(EVP_PKEY* k) const { EVP_PKEY_free(k); }
  };
  std::unique_ptr<EVP_PKEY, Free> key_;
  UpdatePublicKey public_{};
};

inline constexpr const char* TEST_IDENTIFIER = "com.nadri.bemtaro.desktop";
inline constexpr const char* EXECUTABLE_NAME = "qiv-video-desktop";

// An install folder: app-info.json, the executable and a data file.
inline void make_install_folder(const fs::path& folder, const std::string& version,
                                const std::string& identifier = TEST_IDENTIFIER) {
  write_text(folder / APP_INFO_FILE,
             to_compact_json(Json{{"identifier", identifier}, {"version", version}}));
  write_text(folder / EXECUTABLE_NAME, "#!/bin/sh\necho " + version + "\n", fs::perms(0755));
  write_text(folder / "share" / "page.js", "// page " + version + "\n");
}

struct TarEntry {
  std::string path;
  mode_t type = AE_IFREG;
  std::string content;
  mode_t perm = 0644;
  std::string link;  // symlink target
  // Sparse files: the declared size, with data only where the map says.
  int64_t sparse_size = -1;
  std::vector<std::pair<int64_t, int64_t>> sparse_map;  // offset, length
};

inline void write_tar_xz(const fs::path& out, const std::vector<TarEntry>& entries) {
  archive* a = archive_write_new();
  archive_write_set_format_pax_restricted(a);
  archive_write_add_filter_xz(a);
  archive_write_open_filename(a, out.c_str());
  for (const auto& e : entries) {
    archive_entry* entry = archive_entry_new();
    archive_entry_set_pathname(entry, e.path.c_str());
    archive_entry_set_filetype(entry, e.type);
    archive_entry_set_perm(entry, e.perm);
    if (e.type == AE_IFLNK) archive_entry_set_symlink(entry, e.link.c_str());
    archive_entry_set_size(entry, e.type != AE_IFREG ? 0
                                  : e.sparse_size >= 0 ? e.sparse_size
                                                       : static_cast<la_int64_t>(e.content.size()));
    for (auto [offset, length] : e.sparse_map) archive_entry_sparse_add_entry(entry, offset, length);
    archive_write_header(a, entry);
    if (e.type == AE_IFREG) archive_write_data(a, e.content.data(), e.content.size());
    archive_entry_free(entry);
  }
  archive_write_close(a);
  archive_write_free(a);
}

// The entries of a folder as the archive's top-level folder `name`.
inline std::vector<TarEntry> folder_entries(const fs::path& folder, const std::string& name) {
  std::vector<TarEntry> entries{{name + "/", AE_IFDIR, "", 0755}};
  for (auto it = fs::recursive_directory_iterator(folder); it != fs::recursive_directory_iterator(); ++it) {
    std::string rel = name + "/" + it->path().lexically_relative(folder).generic_string();
    struct stat st{};
    ::lstat(it->path().c_str(), &st);
    if (it->is_directory()) {
      entries.push_back({rel + "/", AE_IFDIR, "", st.st_mode & 07777});
    } else {
      std::ifstream in(it->path(), std::ios::binary);
      std::string content((std::istreambuf_iterator<char>(in)), {});
      entries.push_back({rel, AE_IFREG, content, st.st_mode & 07777});
    }
  }
  return entries;
}

}  // namespace qiv
