// Update packages as a hostile server could send them (before or instead of a valid signature):
// the bytes are unpacked into a fresh folder, either as given or, when the first byte is even,
// as a tar stream that the target wraps in xz itself (so the tar reader sees mutations that a
// checksummed xz stream would hide). Whatever the input, the folder beside the unpacking one
// stays empty, only plain files (0600) and folders come out, within the limits, and no manifest
// verifies with a key that signed nothing.
#include <archive.h>
#include <archive_entry.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include "desktop_update/package.h"
#include "fuzz/fuzz_check.h"

namespace fs = std::filesystem;

namespace {

std::string xz_of(const uint8_t* data, size_t size) {
  std::string out(size + 4096, '\0');
  size_t used = 0;
  archive* a = archive_write_new();
  archive_write_set_format_raw(a);
  archive_write_add_filter_xz(a);
  archive_write_set_filter_option(a, "xz", "compression-level", "0");
  archive_write_open_memory(a, out.data(), out.size(), &used);
  archive_entry* entry = archive_entry_new();
  archive_entry_set_filetype(entry, AE_IFREG);
  archive_entry_set_size(entry, static_cast<la_int64_t>(size));
  archive_write_header(a, entry);
  archive_write_data(a, data, size);
  archive_write_close(a);
  archive_entry_free(entry);
  archive_write_free(a);
  out.resize(used);
  return out;
}

const qiv::UpdatePublicKey kKey = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16,
                                   17, 18, 19, 20, 21, 22, 23, 24, 25, 26, 27, 28, 29, 30, 31, 32};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  std::string package = data[0] % 2 == 0
                            ? xz_of(data + 1, size - 1)
                            : std::string(reinterpret_cast<const char*>(data + 1), size - 1);
  std::string pattern = (fs::temp_directory_path() / "qiv-fuzz-XXXXXX").string();
  if (!::mkdtemp(pattern.data())) return 0;
  fs::path parent = pattern;
  fs::path into = parent / "out";
  fs::create_directory(into);

  mode_t mask = ::umask(0);
  ::umask(mask);
  auto limits = qiv::update_unpack_limits(package.size());
  auto unpacked = qiv::unpack_update_package(package, into, limits);
  if (!unpacked)
    FUZZ_CHECK(unpacked.error() == qiv::UpdateFailure::InvalidPackage ||
               unpacked.error() == qiv::UpdateFailure::StorageFailed);

  uint64_t bytes = 0, entries = 0;
  for (const auto& entry : fs::directory_iterator(parent)) FUZZ_CHECK(entry.path() == into);
  for (fs::recursive_directory_iterator it(into), end; it != end; ++it) {
    struct stat st{};
    FUZZ_CHECK(::lstat(it->path().c_str(), &st) == 0);
    FUZZ_CHECK(S_ISREG(st.st_mode) || S_ISDIR(st.st_mode));
    // Files exactly as written; folders that an entry's path implies but no entry lists get
    // libarchive's default mode, unreachable for others inside the private unpacking folder.
    if (S_ISREG(st.st_mode)) FUZZ_CHECK((st.st_mode & 07777) == (0600 & ~mask));
    else FUZZ_CHECK((st.st_mode & 07700) == 0700);
    if (S_ISREG(st.st_mode)) bytes += static_cast<uint64_t>(st.st_size);
    ++entries;
  }
  FUZZ_CHECK(bytes <= limits.max_bytes);
  FUZZ_CHECK(entries <= limits.max_entries);
  if (unpacked) {
    if (auto folder = qiv::find_single_app_folder(into)) {
      FUZZ_CHECK(!qiv::verify_folder_signature(*folder, kKey).ok());
      (void)qiv::build_executables_list(*folder);
    }
  }
  FUZZ_CHECK(!qiv::verify_package_signature(package, std::string(64, '\0'), kKey));
  std::error_code ec;
  fs::remove_all(parent, ec);
  return 0;
}
