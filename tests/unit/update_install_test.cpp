// The update package and the install: safe unpacking, the signed manifest, each install step's
// failure with its rollback, and the clean-up of what an install leaves.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <sys/stat.h>

#include <set>

#include "base/files.h"
#include "desktop_update/check.h"
#include "tests/unit/temp_dir.h"
#include "tests/unit/update_fixture.h"

namespace qiv {
namespace {

// Builds real packages and install folders in temporary directories, then checks unpacking,
// signatures, key choice, installing and clean-up by what is left on disk. The package tests call
// single steps directly; the install tests run the whole path from archive to swapped folder.
// There, a package is made from a freshly signed folder and its file is signed when the install is
// called, so a case can spoil the content before signing, after signing or only in the archive.
// System calls are replaced through InstallOps to force errors at a chosen step. Most tests are
// tables whose cases start from a fresh folder.
std::string read(const fs::path& path) { return read_file(path).value_or("<missing>"); }

// Sorted because a directory iterator gives no fixed order. A folder that cannot be opened yields
// an empty list instead of throwing.
std::vector<std::string> names_in(const fs::path& folder) {
  std::vector<std::string> names;
  std::error_code ec;
  for (const auto& entry : fs::directory_iterator(folder, ec)) names.push_back(entry.path().filename());
  std::sort(names.begin(), names.end());
  return names;
}

TEST(UpdatePackage, UnpacksOnlyPlainFilesAndFoldersInside) {
  // An empty optional stands for success, so that success and each error can be compared in one
  // expectation.
  const std::optional<UpdateFailure> ok;
  struct Case {
    const char* name;
    std::vector<TarEntry> entries;
    std::optional<UpdateFailure> error;
  } cases[] = {
      {"a plain folder", {{"app/", AE_IFDIR}, {"app/a.txt", AE_IFREG, "a"}}, ok},
      {"a leading ./", {{"./", AE_IFDIR}, {"./app/", AE_IFDIR}, {"./app/a", AE_IFREG, "a"}}, ok},
      {"a path with ..", {{"app/", AE_IFDIR}, {"app/../../escaped", AE_IFREG, "x"}}, UpdateFailure::InvalidPackage},
      {"a path starting with ..", {{"../escaped", AE_IFREG, "x"}}, UpdateFailure::InvalidPackage},
      {"an absolute path", {{"/tmp/qiv-escaped-file", AE_IFREG, "x"}}, UpdateFailure::InvalidPackage},
      {"a link out", {{"app/", AE_IFDIR}, {"app/l", AE_IFLNK, "", 0777, "/etc"}}, UpdateFailure::InvalidPackage},
      {"a link inside", {{"app/", AE_IFDIR}, {"app/l", AE_IFLNK, "", 0777, "a"}}, UpdateFailure::InvalidPackage},
      {"a device", {{"app/", AE_IFDIR}, {"app/dev", AE_IFCHR}}, UpdateFailure::InvalidPackage},
      {"a fifo", {{"app/", AE_IFDIR}, {"app/fifo", AE_IFIFO}}, UpdateFailure::InvalidPackage},
      // 1 KiB of data in the archive, 2 GiB on disk.
      {"a sparse file",
       {{"app/", AE_IFDIR},
        {"app/sparse", AE_IFREG, std::string(1024, 's'), 0644, "", (2ll << 30) + 512,
         {{0, 512}, {2ll << 30, 512}}}},
       UpdateFailure::InvalidPackage},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The archive and the out folder share this parent, which is where an entry climbing one level
    // out of out would land.
    TempDir dir;
    write_tar_xz(dir.path() / "p.tar.xz", c.entries);
    fs::create_directory(dir.path() / "out");
    auto result = unpack_update_package(dir.path() / "p.tar.xz", dir.path() / "out");
    EXPECT_EQ(result ? ok : result.error(), c.error);
    // Both paths with .. resolve to this place: out/app/../../escaped and out/../escaped. The
    // absolute path is checked separately, since it would land outside the temporary folder.
    EXPECT_FALSE(fs::exists(dir.path() / "escaped"));
    EXPECT_FALSE(fs::exists("/tmp/qiv-escaped-file"));
    if (!c.error) {
      // The archive with a leading ./ must give the same single name, with no extra level.
      EXPECT_EQ(names_in(dir.path() / "out"), std::vector<std::string>{"app"});
    }
  }
}

mode_t mode_of(const fs::path& path) {
  struct stat st{};
  // lstat reports on a link itself and not on its target. On failure the result is 07777, which
  // equals none of the modes expected in these tests, so a missing file fails the comparison.
  return ::lstat(path.c_str(), &st) == 0 ? st.st_mode & 07777 : 07777;
}

// The total size of the regular files under a folder, as allocated on disk.
uint64_t bytes_on_disk(const fs::path& folder) {
  uint64_t total = 0;
  std::error_code ec;
  // The error_code forms stop the walk on an error instead of throwing; the total counted so far
  // is returned.
  for (fs::recursive_directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
    struct stat st{};
    // st_blocks counts units of 512 bytes, so the holes of a sparse file add nothing, however
    // large its declared size.
    if (::lstat(it->path().c_str(), &st) == 0 && S_ISREG(st.st_mode))
      total += static_cast<uint64_t>(st.st_blocks) * 512;
  }
  return total;
}

// Guards the "a sparse file" case above: if the archive carried no sparse map, that case would no
// longer test what its name says. The map puts 512 bytes at offset 0 and 512 at 2147483648, which
// uses up the 1024 bytes of content and ends at the declared size of 2147484160.
TEST(UpdatePackage, TheSparseFixtureIsSparse) {
  TempDir dir;
  write_tar_xz(dir.path() / "p.tar.xz", {{"s", AE_IFREG, std::string(1024, 's'), 0644, "",
                                          (2ll << 30) + 512, {{0, 512}, {2ll << 30, 512}}}});
  archive* a = archive_read_new();
  archive_read_support_format_tar(a);
  archive_read_support_filter_xz(a);
  ASSERT_EQ(archive_read_open_filename(a, (dir.path() / "p.tar.xz").c_str(), 4096), ARCHIVE_OK);
  archive_entry* entry = nullptr;
  ASSERT_EQ(archive_read_next_header(a, &entry), ARCHIVE_OK);
  EXPECT_GT(archive_entry_sparse_count(entry), 0);
  // The entry belongs to the reader and is freed with it, so it must not be used or freed after
  // this.
  archive_read_free(a);
}

// Set-id bits, the sticky bit and world-writable modes must not reach the disk, and an entry with
// mode 0 must still come out readable, because the manifest check has to read it.
TEST(UpdatePackage, ModesInTheArchiveAreIgnoredAndBrokenArchivesRefused) {
  TempDir dir;
  write_tar_xz(dir.path() / "p.tar.xz", {{"app/", AE_IFDIR, "", 01777},
                                         {"app/x", AE_IFREG, "x", 06755},
                                         {"app/w", AE_IFREG, "w", 0666},
                                         {"app/none", AE_IFREG, "n", 0}});
  fs::create_directory(dir.path() / "out");
  ASSERT_TRUE(unpack_update_package(dir.path() / "p.tar.xz", dir.path() / "out"));
  // Private to the user, readable for the checks; the signed list decides what runs.
  EXPECT_EQ(mode_of(dir.path() / "out/app"), 0700u);
  // 06755, 0666 and 0 all end as 0600: even the execute bit is dropped until the signed list gives
  // it back at install.
  for (const char* name : {"x", "w", "none"}) EXPECT_EQ(mode_of(dir.path() / "out/app" / name), 0600u) << name;

  write_text(dir.path() / "junk.tar.xz", "this is no archive");
  // The out folder already holds the first package, but the error is about the archive: text that
  // is no tar.xz is an InvalidPackage.
  auto junk = unpack_update_package(dir.path() / "junk.tar.xz", dir.path() / "out");
  ASSERT_FALSE(junk);
  EXPECT_EQ(junk.error(), UpdateFailure::InvalidPackage);
}

TEST(UpdatePackage, AnArchiveThatExpandsPastItsLimitsWritesLittleAndIsRefused) {
  // 8 x the package, at most 1 GiB; at most 10,000 entries.
  EXPECT_EQ(update_unpack_limits(1000).max_bytes, 8000u);
  // The last package size for which eight times the size still fits. One byte more would give 8
  // bytes above the maximum, so the next line expects the cap.
  EXPECT_EQ(update_unpack_limits(UNPACK_MAX_BYTES / 8).max_bytes, UNPACK_MAX_BYTES);
  EXPECT_EQ(update_unpack_limits(UNPACK_MAX_BYTES / 8 + 1).max_bytes, UNPACK_MAX_BYTES);
  EXPECT_EQ(update_unpack_limits(UPDATE_MAX_SIZE).max_bytes, UNPACK_MAX_BYTES);
  EXPECT_EQ(update_unpack_limits(UPDATE_MAX_SIZE).max_entries, 10000u);

  // With a package of some 3 KB the limit is near 24 KB, far below the 16 MiB this file would
  // need.
  const std::string zeros(16 << 20, '\0');  // compresses to some 3 KB
  std::vector<TarEntry> many{{"app/", AE_IFDIR}};
  // The folder counts as an entry too, so 10,000 files make 10,001 entries. Dropping the last one
  // gives exactly 10,000, which is still accepted. The files are empty, so the byte limit plays no
  // part.
  for (int i = 0; i < 10000; ++i) many.push_back({"app/" + std::to_string(i), AE_IFREG});
  // 1000 bytes and 100 entries. Three files of 400 bytes make 1200 and are refused, two make 800
  // and pass; with four entries at most, the entry limit is not reached.
  const UnpackLimits small{1000, 100};
  std::vector<TarEntry> three{{"app/", AE_IFDIR}};
  for (int i = 0; i < 3; ++i) three.push_back({"app/" + std::to_string(i), AE_IFREG, std::string(400, 'x')});
  struct Case {
    const char* name;
    std::vector<TarEntry> entries;
    bool accepted;
    std::optional<UnpackLimits> limits;  // none: those of the package's size
  } cases[] = {
      {"one file of 16 MiB of zeros", {{"app/", AE_IFDIR}, {"app/bomb", AE_IFREG, zeros}}, false},
      {"10,001 entries", many, false},
      {"10,000 entries", std::vector<TarEntry>(many.begin(), many.end() - 1), true},
      {"three files of 400 bytes against 1,000", three, false, small},
      {"two files of 400 bytes against 1,000", std::vector<TarEntry>(three.begin(), three.end() - 1), true, small},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    write_tar_xz(dir.path() / "p.tar.xz", c.entries);
    uint64_t package_size = fs::file_size(dir.path() / "p.tar.xz");
    fs::create_directory(dir.path() / "out");
    // The form with explicit limits takes the archive's bytes, while the form with a path derives
    // the limits from the package's size.
    auto result = c.limits ? unpack_update_package(read(dir.path() / "p.tar.xz"), dir.path() / "out", *c.limits)
                           : unpack_update_package(dir.path() / "p.tar.xz", dir.path() / "out");
    EXPECT_EQ(result.ok(), c.accepted);
    if (!c.accepted) {
      EXPECT_EQ(result.error(), UpdateFailure::InvalidPackage);
    }
    // Refused at the header that crosses the limit: never more than the limit on disk.
    EXPECT_LE(bytes_on_disk(dir.path() / "out"), 8 * package_size + (64 << 10));
    if (c.limits) {
      // The extra 16 KiB allows for whole file system blocks: a file of 400 bytes can occupy a
      // full block on disk.
      EXPECT_LE(bytes_on_disk(dir.path() / "out"), 1000u + (16 << 10));
    }
  }
}

// A second entry of either kind makes the choice ambiguous and is refused, not skipped. So is a
// top level with no folder at all.
TEST(UpdatePackage, HoldsExactlyOneFolderAtTheTop) {
  struct Case {
    const char* name;
    std::vector<std::string> folders, files;
    bool found;
  } cases[] = {
      {"one folder", {"app"}, {}, true},
      {"two folders", {"app", "other"}, {}, false},
      {"a folder and a file", {"app"}, {"readme"}, false},
      {"only a file", {}, {"readme"}, false},
      {"nothing", {}, {}, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    for (const auto& f : c.folders) fs::create_directory(dir.path() / f);
    for (const auto& f : c.files) write_text(dir.path() / f, "x");
    auto found = find_single_app_folder(dir.path());
    EXPECT_EQ(found.ok(), c.found);
    if (!c.found) {
      EXPECT_EQ(found.error(), UpdateFailure::InvalidPackage);
    }
  }
  // A link to a folder does not count as the folder.
  TempDir dir;
  fs::create_directory(dir.path() / "real");
  fs::create_directory(dir.path() / "top");
  // The link is the only entry in top, so the refusal comes from the link itself and not from a
  // second entry.
  fs::create_directory_symlink(dir.path() / "real", dir.path() / "top" / "app");
  EXPECT_FALSE(find_single_app_folder(dir.path() / "top"));
}

TEST(UpdateSignature, TheManifestMustVerifyAndListEveryFile) {
  SigningKey key, other;
  struct Case {
    const char* name;
    // Runs after the folder was signed, so each change makes the disk differ from what the
    // manifest says.
    std::function<void(const fs::path&)> change;
    // The folder is signed by key in every case; this is the key that checks it.
    const SigningKey* verifier;
    bool valid;
  } cases[] = {
      {"as signed", [](const fs::path&) {}, &key, true},
      {"another key", [](const fs::path&) {}, &other, false},
      {"a file changed", [](const fs::path& f) { write_text(f / "share/page.js", "evil"); }, &key, false},
      {"a file added", [](const fs::path& f) { write_text(f / "share/extra.js", "x"); }, &key, false},
      {"a file removed", [](const fs::path& f) { fs::remove(f / "share/page.js"); }, &key, false},
      {"signature cut", [](const fs::path& f) { write_text(f / MANIFEST_SIGNATURE_FILE, "short"); }, &key, false},
      {"no manifest", [](const fs::path& f) { fs::remove(f / MANIFEST_FILE); }, &key, false},
      {"a link added", [](const fs::path& f) { fs::create_symlink("page.js", f / "share/l"); }, &key, false},
      {"an empty folder added", [](const fs::path& f) { fs::create_directory(f / "empty"); }, &key, true},
      {"the executables changed", [](const fs::path& f) { write_text(f / EXECUTABLES_FILE, "share/page.js\n"); }, &key, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    fs::path folder = dir.path() / "app";
    make_install_folder(folder, "1.9.9");
    key.sign_folder(folder);
    // An added empty folder stays valid because the manifest lists files. An added link is refused
    // even though it points to a listed file, and a changed executables list fails as a signature
    // error because the manifest covers that file too.
    c.change(folder);
    auto verified = verify_folder_signature(folder, c.verifier->public_key());
    EXPECT_EQ(verified.ok(), c.valid);
    if (verified) {
      // sign_folder lists files by the owner's execute bit, and make_install_folder sets it on the
      // executable alone.
      EXPECT_EQ(verified->executables, std::set<std::string>{EXECUTABLE_NAME});
    } else {
      EXPECT_EQ(verified.error(), UpdateFailure::SignatureInvalid);
    }
  }
  // A signed list of executables must name files of the manifest, in byte order, each line
  // ended; without one nothing is executable.
  struct ListCase {
    const char* name;
    // Without a value the file is not written at all, which is a different case from an empty
    // list.
    std::optional<std::string> list;
    std::optional<std::set<std::string>> executables;  // none: UpdateFailure::InvalidPackage
  } lists[] = {
      {"two files", "qiv-video-desktop\nshare/page.js\n", std::set<std::string>{EXECUTABLE_NAME, "share/page.js"}},
      {"empty", "", std::set<std::string>{}},
      {"no list", std::nullopt, std::set<std::string>{}},
      {"out of order", "share/page.js\nqiv-video-desktop\n", std::nullopt},
      {"twice", "qiv-video-desktop\nqiv-video-desktop\n", std::nullopt},
      {"a file not in the manifest", "qiv-video-desktop\nshare/other.js\n", std::nullopt},
      {"a folder", "share\n", std::nullopt},
      {"the last line unended", "qiv-video-desktop", std::nullopt},
  };
  for (const auto& c : lists) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    fs::path folder = dir.path() / "app";
    make_install_folder(folder, "1.9.9");
    if (c.list) write_text(folder / EXECUTABLES_FILE, *c.list);
    // Signed by hand, because sign_folder would overwrite the list with one built from the file
    // modes. The manifest is built after the list is written, so the signature holds and a refusal
    // can only come from the list's content: InvalidPackage, not SignatureInvalid.
    write_text(folder / MANIFEST_FILE, *build_folder_manifest(folder));
    write_text(folder / MANIFEST_SIGNATURE_FILE, key.sign(read(folder / MANIFEST_FILE)));
    auto verified = verify_folder_signature(folder, key.public_key());
    if (c.executables) {
      ASSERT_TRUE(verified.ok()) << update_failure_text(verified.error());
      EXPECT_EQ(verified->executables, *c.executables);
    } else {
      ASSERT_FALSE(verified.ok());
      EXPECT_EQ(verified.error(), UpdateFailure::InvalidPackage);
    }
  }
  UpdatePublicKey all_ones;
  all_ones.fill(0xff);
  // 64 hex digits make the 32 bytes of a key, and a line end after them is accepted. One digit
  // fewer, or a character that is not hex, gives no key.
  EXPECT_EQ(parse_public_key_hex(std::string(64, 'f') + "\n"), all_ones);
  EXPECT_EQ(parse_public_key_hex(std::string(63, 'f')), std::nullopt);
  EXPECT_EQ(parse_public_key_hex(std::string(64, 'g')), std::nullopt);
}

// An install folder at apps/Qiv Video holding 1.9.8, a signed package of 1.9.9 and a private
// temporary folder for the unpacking.
class InstallTest : public ::testing::Test {
 public:
  void SetUp() override {
    // Sends the temporary files of the unpacking into a folder the tests can list, so that a
    // forgotten one is noticed. The variable holds for the whole process, hence TearDown removes
    // it.
    setenv("TMPDIR", tmp().c_str(), 1);
    fs::create_directories(tmp());
    make_install_folder(bundle(), "1.9.8");
  }
  void TearDown() override { unsetenv("TMPDIR"); }

  fs::path apps() const { return dir.path() / "apps"; }
  // The installer's own folders lie beside this one under hidden names: .Qiv Video.old for the
  // backup and .Qiv Video.update for staging. Listing apps() therefore shows whether either was
  // left.
  fs::path bundle() const { return apps() / "Qiv Video"; }
  fs::path tmp() const { return dir.path() / "tmp"; }
  fs::path package() const { return dir.path() / "qiv-1.9.9.tar.xz"; }

  // The new version's folder, changed before signing and after, packed under `top`.
  void make_package(const std::function<void(const fs::path&)>& before_signing = {},
                    const std::function<void(const fs::path&)>& after_signing = {},
                    const SigningKey* signer = nullptr, std::vector<TarEntry> extra = {}) {
    fs::path folder = dir.path() / "build" / "Qiv Video";
    // Cases of one test share this build folder, so it is emptied first to keep an earlier case's
    // changes out of the next package.
    fs::remove_all(folder);
    make_install_folder(folder, "1.9.9");
    // A change made here is covered by the signature, so the package verifies and must be refused
    // by a later check, such as the identifier or the executable.
    if (before_signing) before_signing(folder);
    (signer ? *signer : key).sign_folder(folder);
    // A change made here breaks the manifest, as the folder no longer matches what was signed.
    if (after_signing) after_signing(folder);
    auto entries = folder_entries(folder, "Qiv Video");
    // Extra entries exist only in the archive and not in the signed folder, so the manifest does
    // not list them.
    entries.insert(entries.end(), extra.begin(), extra.end());
    write_tar_xz(package(), entries);
  }

  // The package with its detached signature by the pinned key, unless a case gives another.
  InstallOutcome install(const InstallOps& ops = system_install_ops(), std::string version = "1.9.9") {
    // Without an override the signature is made now, from the package file as it stands, so a case
    // may rewrite the package freely beforehand. The installer gets the path of the executable,
    // from which it finds the folder to replace.
    InstallRequest request{bundle() / EXECUTABLE_NAME, package(),
                           package_signature.value_or(key.sign_file(package())), TEST_IDENTIFIER,
                           version, key.public_key()};
    return install_update_bundle(request, ops);
  }

  // Gives "none" when app-info.json cannot be read, so a lost install folder fails the comparison
  // with a version.
  std::string installed_version() const { return read_app_info(bundle(), "version").value_or("none"); }

  TempDir dir;
  SigningKey key;
  std::optional<std::string> package_signature;
};

TEST_F(InstallTest, SwapsInTheNewFolderAndKeepsTheOldAsBackup) {
  make_package();
  EXPECT_EQ(install(), InstallOutcome::installed());
  EXPECT_EQ(installed_version(), "1.9.9");
  EXPECT_EQ(read(bundle() / EXECUTABLE_NAME), "#!/bin/sh\necho 1.9.9\n");
  EXPECT_EQ(read_app_info(apps() / ".Qiv Video.old", "version"), "1.9.8");
  // Just the backup and the new folder remain, so the staging folder is gone as well.
  EXPECT_EQ(names_in(apps()), (std::vector<std::string>{".Qiv Video.old", "Qiv Video"}));
  EXPECT_TRUE(names_in(tmp()).empty());
  // Unpacking gives files mode 0600, so this shows that the install set the execute bit
  // afterwards.
  EXPECT_EQ(::access((bundle() / EXECUTABLE_NAME).c_str(), X_OK), 0);
}

// Each case spoils the package, a file operation or both, then expects one outcome and an
// untouched 1.9.8. Cases with two faults also fix the order of the checks, since the outcome tells
// which fault was met first.
TEST_F(InstallTest, EachFailureLeavesTheOldFolderAndNoTemporaryFolder) {
  SigningKey foreign;
  // Makes a replacement for exchange or rename that touches nothing and returns the given errno
  // value; 0 would mean success.
  auto fail_with = [](int err) { return [err](const fs::path&, const fs::path&) { return err; }; };
  auto real = system_install_ops();
  struct Case {
    const char* name;
    std::function<void(InstallTest&)> prepare;
    std::function<void(InstallOps&)> fault;
    std::string version;
    InstallOutcome outcome;
  } cases[] = {
      {"two folders", [](InstallTest& t) { t.make_package({}, {}, nullptr, {{"Other/", AE_IFDIR}}); },
       {}, "1.9.9", InstallOutcome::failed(UpdateFailure::InvalidPackage)},
      {"an escaping path", [](InstallTest& t) {
         // From an unpacking folder directly under tmp(), this path climbs to evil in the test's
         // own directory, which the loop looks for after each case.
         t.make_package({}, {}, nullptr, {{"Qiv Video/../../../evil", AE_IFREG, "x"}});
       }, {}, "1.9.9", InstallOutcome::failed(UpdateFailure::InvalidPackage)},
      {"a broken archive", [](InstallTest& t) { write_text(t.package(), "\xfd" "7zXZ broken"); },
       {}, "1.9.9", InstallOutcome::failed(UpdateFailure::InvalidPackage)},
      {"no package signature", [](InstallTest& t) {
         t.make_package();
         t.package_signature = "";
       }, {}, "1.9.9", InstallOutcome::failed(UpdateFailure::SignatureInvalid)},
      {"the package signed by another key", [&](InstallTest& t) {
         t.make_package();
         // The manifest inside is still signed by the right key, so only the check of the package
         // file can refuse this one.
         t.package_signature = foreign.sign_file(t.package());
       }, {}, "1.9.9", InstallOutcome::failed(UpdateFailure::SignatureInvalid)},
      {"a package changed after signing", [](InstallTest& t) {
         t.make_package();
         // The order matters: the signature is taken from the first package, then the file is
         // replaced by another. Signed after the second make_package, it would match.
         t.package_signature = t.key.sign_file(t.package());
         t.make_package({}, {}, nullptr, {{"Qiv Video/extra", AE_IFREG, "x"}});
       }, {}, "1.9.9", InstallOutcome::failed(UpdateFailure::SignatureInvalid)},
      // Signed as a file, but broken inside: the limits still hold.
      {"a signed bomb", [](InstallTest& t) {
         // The zeros are missing from the manifest too, which would be a SignatureInvalid.
         // InvalidPackage shows that the unpacking limits stop it before the manifest is checked.
         t.make_package({}, {}, nullptr, {{"Qiv Video/zeros", AE_IFREG, std::string(16 << 20, '\0')}});
       }, {}, "1.9.9", InstallOutcome::failed(UpdateFailure::InvalidPackage)},
      // What cannot be installed in place is shown to the user only once it verifies.
      {"unsigned, parent not writable", [](InstallTest& t) {
         // With a valid signature the same EACCES gives the manual outcome, as in "parent not
         // writable" below. The failure here shows that the signature is checked before that
         // outcome is offered.
         t.make_package();
         t.package_signature = "";
       }, [](InstallOps& ops) { ops.make_dir = [](const fs::path&) { return EACCES; }; }, "1.9.9",
       InstallOutcome::failed(UpdateFailure::SignatureInvalid)},
      {"manifest broken, parent not writable", [](InstallTest& t) {
         // The package's own signature is valid here, so the manifest also has to verify before
         // the manual outcome.
         t.make_package({}, [](const fs::path& f) { write_text(f / "share/page.js", "evil"); });
       }, [](InstallOps& ops) { ops.make_dir = [](const fs::path&) { return EACCES; }; }, "1.9.9",
       InstallOutcome::failed(UpdateFailure::SignatureInvalid)},
      {"another identifier, read-only volume", [](InstallTest& t) {
         t.make_package([](const fs::path& f) {
           // Written before signing, so both signatures hold and only the comparison with the
           // requested identifier refuses it.
           write_text(f / APP_INFO_FILE, R"({"identifier":"com.other","version":"1.9.9"})");
         });
       }, [](InstallOps& ops) { ops.make_dir = [](const fs::path&) { return EROFS; }; }, "1.9.9",
       InstallOutcome::failed(UpdateFailure::InvalidPackage)},
      {"the executable not marked executable", [](InstallTest& t) {
         // With the execute bit cleared before signing, the signed list leaves the executable out.
         // The package verifies, but it would install a program that cannot start.
         t.make_package([](const fs::path& f) { fs::permissions(f / EXECUTABLE_NAME, fs::perms(0644)); });
       }, {}, "1.9.9", InstallOutcome::failed(UpdateFailure::InvalidPackage)},
      {"another identifier", [](InstallTest& t) {
         t.make_package([](const fs::path& f) {
           write_text(f / APP_INFO_FILE, R"({"identifier":"com.other","version":"1.9.9"})");
         });
       }, {}, "1.9.9", InstallOutcome::failed(UpdateFailure::InvalidPackage)},
      {"a version written otherwise", [](InstallTest& t) { t.make_package(); }, {}, "1.9.9.0",
       InstallOutcome::failed(UpdateFailure::InvalidPackage)},
      {"signed by another key", [&](InstallTest& t) { t.make_package({}, {}, &foreign); }, {},
       "1.9.9", InstallOutcome::failed(UpdateFailure::SignatureInvalid)},
      {"a file changed after signing", [](InstallTest& t) {
         t.make_package({}, [](const fs::path& f) { write_text(f / "share/page.js", "evil"); });
       }, {}, "1.9.9", InstallOutcome::failed(UpdateFailure::SignatureInvalid)},
      {"no executable", [](InstallTest& t) {
         t.make_package([](const fs::path& f) { fs::remove(f / EXECUTABLE_NAME); });
       }, {}, "1.9.9", InstallOutcome::failed(UpdateFailure::InvalidPackage)},
      {"parent not writable", [](InstallTest& t) { t.make_package(); },
       [](InstallOps& ops) { ops.make_dir = [](const fs::path&) { return EACCES; }; }, "1.9.9",
       InstallOutcome::manual()},
      {"read-only volume", [](InstallTest& t) { t.make_package(); },
       [](InstallOps& ops) { ops.make_dir = [](const fs::path&) { return EROFS; }; }, "1.9.9",
       InstallOutcome::manual()},
      {"staging folder fails otherwise", [](InstallTest& t) { t.make_package(); },
       [](InstallOps& ops) { ops.make_dir = [](const fs::path&) { return EIO; }; }, "1.9.9",
       InstallOutcome::failed(UpdateFailure::InstallFailed)},
      {"exchange refused", [](InstallTest& t) { t.make_package(); },
       [&](InstallOps& ops) { ops.exchange = fail_with(EACCES); }, "1.9.9", InstallOutcome::manual()},
      {"exchange fails", [](InstallTest& t) { t.make_package(); },
       [&](InstallOps& ops) { ops.exchange = fail_with(EIO); }, "1.9.9",
       InstallOutcome::failed(UpdateFailure::InstallFailed)},
      {"old folder cannot become the backup", [](InstallTest& t) { t.make_package(); },
       [&](InstallOps& ops) { ops.rename = fail_with(EIO); }, "1.9.9",
       InstallOutcome::failed(UpdateFailure::InstallFailed)},
      {"no exchange, old folder refused", [](InstallTest& t) { t.make_package(); },
       [&](InstallOps& ops) {
         // EINVAL means the exchange is not supported and leads to two plain renames instead; EIO
         // from exchange, in a case above, ends the install directly.
         ops.exchange = fail_with(EINVAL);
         // Without the exchange, the first rename moves the old folder aside. Refused for lack of
         // permission, it gives the manual outcome.
         ops.rename = fail_with(EACCES);
       }, "1.9.9", InstallOutcome::manual()},
      {"no exchange, new folder cannot move in", [](InstallTest& t) { t.make_package(); },
       [&](InstallOps& ops) {
         ops.exchange = fail_with(EINVAL);
         int calls = 0;
         // Fails the second call only: the first moves the old folder away, the second should
         // bring in the new one, and later calls are real so that the rollback can put the old
         // folder back. The counter and the real operations are captured by value because this
         // function outlives the scope that creates it.
         ops.rename = [calls, real](const fs::path& a, const fs::path& b) mutable {
           return ++calls == 2 ? EIO : real.rename(a, b);
         };
       }, "1.9.9", InstallOutcome::failed(UpdateFailure::InstallFailed)},
      {"the swapped-in executable cannot run", [](InstallTest& t) { t.make_package(); },
       [&, b = bundle()](InstallOps& ops) {
         int calls = 0;
         ops.exchange = [calls, real, b](const fs::path& x, const fs::path& y) mutable {
           int rc = real.exchange(x, y);
           // After the first exchange the new version stands at the bundle's path, so this takes
           // the execute bit from the new executable. The second exchange, which undoes the swap,
           // is left alone, and the old folder returns with its own modes.
           if (++calls == 1) fs::permissions(b / EXECUTABLE_NAME, fs::perms(0644));
           return rc;
         };
       }, "1.9.9", InstallOutcome::failed(UpdateFailure::InstallFailed)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Starts each case from a clean 1.9.8 and, below, without a signature override, so that no
    // case depends on the one before it.
    fs::remove_all(apps());
    make_install_folder(bundle(), "1.9.8");
    package_signature.reset();
    c.prepare(*this);
    InstallOps ops = system_install_ops();
    // Cases without a fault hold an empty function, which must not be called.
    if (c.fault) c.fault(ops);
    EXPECT_EQ(install(ops, c.version), c.outcome);
    // Expected after the manual outcome as well: it too leaves the installed version in place.
    EXPECT_EQ(installed_version(), "1.9.8");
    // Checks the executable besides app-info.json, so a folder mixed from two versions would be
    // noticed.
    EXPECT_EQ(read(bundle() / EXECUTABLE_NAME), "#!/bin/sh\necho 1.9.8\n");
    EXPECT_EQ(names_in(apps()), std::vector<std::string>{"Qiv Video"});
    EXPECT_TRUE(names_in(tmp()).empty());
    EXPECT_FALSE(fs::exists(dir.path() / "evil"));
  }
}

TEST_F(InstallTest, InstalledModesComeFromTheSignedListNotTheArchive) {
  // A signer with umask 002, and an archive that asks for more.
  mode_t old_mask = ::umask(002);
  // Both files get their execute bit before signing, so the signed list names the executable and
  // share/helper. The loose group and world bits are there to be ignored.
  make_package([](const fs::path& f) {
    fs::permissions(f / EXECUTABLE_NAME, fs::perms(0775));
    write_text(f / "share" / "helper", "#!/bin/sh\n", fs::perms(0777));
    fs::permissions(f / "share", fs::perms(0777));
  }, {}, nullptr, {});
  // The same entries again with set-id bits and world-writable modes in the archive.
  auto entries = folder_entries(dir.path() / "build" / "Qiv Video", "Qiv Video");
  // The archive now contradicts the list: share/helper comes as 0666 without an execute bit, and
  // the executable as 06777. The contents are unchanged, so the manifest still verifies.
  for (auto& e : entries) e.perm = e.type == AE_IFDIR ? 07777 : e.path.ends_with(EXECUTABLE_NAME) ? 06777 : 0666;
  write_tar_xz(package(), entries);
  // Signs the rewritten package inside the call. The umask is still 002, under which plainly
  // created files would be 0664, so the modes expected below have to be set explicitly.
  EXPECT_EQ(install(), InstallOutcome::installed());
  ::umask(old_mask);
  struct Case {
    const char* path;
    mode_t mode;
  } cases[] = {
      {"", 0755},
      {EXECUTABLE_NAME, 0755},
      {"share", 0755},
      {"share/helper", 0755},
      {"share/page.js", 0644},
      {"app-info.json", 0644},
      {"update-manifest", 0644},
      {"update-executables", 0644},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    // Listed files and folders end as 0755, all others as 0644; share/helper regains the bit that
    // its archive entry lacked. The empty path stands for the install folder itself.
    EXPECT_EQ(mode_of(bundle() / c.path), c.mode);
  }
}

TEST(UpdateKey, ABuiltInKeyWinsAndAKeyFileIsReadOnlyWhenNoOtherUserCouldPlantIt) {
  SigningKey built_in, planted;
  // Writes each byte as two digits, the high half first: 0xaf gives 10 and 15, thus "af".
  auto hex = [](const UpdatePublicKey& key) {
    std::string out;
    for (uint8_t b : key) out += "0123456789abcdef"[b >> 4], out += "0123456789abcdef"[b & 15];
    return out;
  };
  struct Case {
    const char* name;
    // Runs once the good key file is in place and makes it or its folder doubtful; the first case
    // leaves both alone.
    std::function<void(const fs::path& folder, const fs::path& file)> plant;
    bool used;
    // Giving a file to another user takes root rights, so these cases are skipped for an ordinary
    // user.
    bool only_as_root = false;
  } cases[] = {
      {"the user's own file", [](const fs::path&, const fs::path&) {}, true},
      {"a file others can write", [](const fs::path&, const fs::path& f) { fs::permissions(f, fs::perms(0666)); }, false},
      {"a file the group can write", [](const fs::path&, const fs::path& f) { fs::permissions(f, fs::perms(0620)); }, false},
      {"a folder others can write", [](const fs::path& d, const fs::path&) { fs::permissions(d, fs::perms(01777)); }, false},
      {"a link to the user's file", [](const fs::path& d, const fs::path& f) {
         fs::rename(f, d / "real.pub");
         fs::create_symlink(d / "real.pub", f);
       }, false},
      {"a folder that is a link", [](const fs::path& d, const fs::path&) {
         fs::rename(d, d.string() + "-real");
         fs::create_directory_symlink(d.string() + "-real", d);
       }, false},
      {"a file of another user", [](const fs::path&, const fs::path& f) { (void)::chown(f.c_str(), 4242, 4242); }, false, true},
      {"a folder of another user", [](const fs::path& d, const fs::path&) { (void)::chown(d.c_str(), 4242, 4242); }, false, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.only_as_root && ::geteuid() != 0) continue;
    TempDir dir;
    fs::path folder = dir.path() / "certs";
    fs::create_directory(folder);
    // Set explicitly so that the umask of the test run cannot decide whether the folder is
    // acceptable.
    fs::permissions(folder, fs::perms(0700));
    fs::path file = folder / "update-key.pub";
    write_text(file, hex(planted.public_key()) + "\n", fs::perms(0644));
    c.plant(folder, file);
    // A doubtful file gives no key at all rather than an error. The sticky bit in 01777 does not
    // rescue a world-writable folder, and a link is refused even when it leads to the user's own
    // good file.
    EXPECT_EQ(choose_update_public_key("", file),
              c.used ? std::optional(planted.public_key()) : std::nullopt);
    // A key built in is never replaced by a file, however good.
    EXPECT_EQ(choose_update_public_key(hex(built_in.public_key()), file), built_in.public_key());
  }
  EXPECT_EQ(choose_update_public_key("", ""), std::nullopt);
}

TEST_F(InstallTest, OnlyAnInstallFolderOutsideTheSystemCanBeReplaced) {
  make_package();
  // A build folder without app-info.json is no install folder.
  InstallRequest loose{dir.path() / "build-test" / EXECUTABLE_NAME, package(),
                       key.sign_file(package()), TEST_IDENTIFIER, "1.9.9", key.public_key()};
  // The package itself is in order here; the failure comes from having no folder to replace.
  EXPECT_EQ(install_update_bundle(loose), InstallOutcome::failed(UpdateFailure::InstallFailed));
  EXPECT_EQ(current_app_bundle_path(dir.path() / "build-test" / EXECUTABLE_NAME), std::nullopt);
  EXPECT_EQ(current_app_bundle_path(bundle() / EXECUTABLE_NAME), bundle());

  InstallRequest unkeyed{bundle() / EXECUTABLE_NAME, package(), key.sign_file(package()),
                         TEST_IDENTIFIER, "1.9.9", std::nullopt};
  // Without a public key nothing can be verified, so even a rightly signed package is refused, and
  // the installed version stays.
  EXPECT_EQ(install_update_bundle(unkeyed), InstallOutcome::failed(UpdateFailure::SignatureInvalid));
  EXPECT_EQ(installed_version(), "1.9.8");

  EXPECT_TRUE(is_system_managed_path("/usr/lib/qiv-video"));
  // The path is normalised before it is compared: this one becomes /usr/lib/qiv.
  EXPECT_TRUE(is_system_managed_path("/usr/local/../lib/qiv"));
  EXPECT_FALSE(is_system_managed_path("/home/u/apps/Qiv Video"));
  // Whole path components count, so a name that merely begins with the same letters as /usr is not
  // a system path.
  EXPECT_FALSE(is_system_managed_path("/usrlocal/qiv"));
  // A dot goes before the folder's name and the suffix after it, in the same parent. A path that
  // ends in .. or is the root has no name to build on and gives nothing.
  EXPECT_EQ(hidden_sibling_path("/opt/Qiv Video", ".old"), fs::path("/opt/.Qiv Video.old"));
  EXPECT_EQ(hidden_sibling_path("/opt/..", ".old"), std::nullopt);
  EXPECT_EQ(hidden_sibling_path("/", ".old"), std::nullopt);
}

TEST_F(InstallTest, TheReportedVersionComesFromTheInstallFolder) {
  EXPECT_EQ(installed_app_version(bundle() / EXECUTABLE_NAME, TEST_IDENTIFIER), "1.9.8");
  // The version is reported only when the folder's identifier is the expected one.
  EXPECT_EQ(installed_app_version(bundle() / EXECUTABLE_NAME, "com.other"), std::nullopt);
  // The identifier is right this time, so the missing result is due to 1.x not being a valid
  // version.
  write_text(bundle() / APP_INFO_FILE, R"({"identifier":"com.nadri.bemtaro.desktop","version":"1.x"})");
  EXPECT_EQ(installed_app_version(bundle() / EXECUTABLE_NAME, TEST_IDENTIFIER), std::nullopt);
  // The executable's own folder has no app-info.json here, so no version can be reported.
  EXPECT_EQ(installed_app_version(dir.path() / EXECUTABLE_NAME, TEST_IDENTIFIER), std::nullopt);
}

TEST_F(InstallTest, CleanUpRemovesBackupStagingAndTheUpdateFolderButNoLinkTarget) {
  fs::path updates = dir.path() / "cache" / "updates";
  write_text(updates / "qiv-1.9.9.tar.xz", "x");
  make_install_folder(apps() / ".Qiv Video.old", "1.9.7");
  fs::path outside = dir.path() / "outside";
  write_text(outside / "keep", "k");
  // The staging name is a link to a folder outside. Clean-up has to remove the link without
  // following it, or the file keep would be lost.
  fs::create_directory_symlink(outside, apps() / ".Qiv Video.update");

  EXPECT_TRUE(clean_update_leftovers(bundle() / EXECUTABLE_NAME, updates));
  EXPECT_EQ(names_in(apps()), std::vector<std::string>{"Qiv Video"});
  EXPECT_FALSE(fs::exists(updates));
  EXPECT_EQ(read(outside / "keep"), "k");
  // Nothing left: still a success. Without an install folder only the update folder goes.
  EXPECT_TRUE(clean_update_leftovers(bundle() / EXECUTABLE_NAME, updates));
  // The folder loose has no app-info.json of its own, so it is no install folder and what lies in
  // it must stay, even with a name like a backup's.
  make_install_folder(dir.path() / "loose" / ".x.old", "1");
  write_text(updates / "y", "y");
  EXPECT_TRUE(clean_update_leftovers(dir.path() / "loose" / EXECUTABLE_NAME, updates));
  EXPECT_FALSE(fs::exists(updates));
  EXPECT_TRUE(fs::exists(dir.path() / "loose" / ".x.old"));
  // With neither an executable nor an update folder there is nothing to remove, and that counts as
  // success.
  EXPECT_TRUE(clean_update_leftovers(std::nullopt, std::nullopt));
}

}  // namespace
}  // namespace qiv
