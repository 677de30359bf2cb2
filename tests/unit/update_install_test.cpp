// The update package and the install: safe unpacking, the signed manifest, each install step's
// failure with its rollback, and the clean-up of what an install leaves.
#include <gtest/gtest.h>
#include <stdlib.h>

#include "base/files.h"
#include "tests/unit/temp_dir.h"
#include "tests/unit/update_fixture.h"

namespace qiv {
namespace {

std::string read(const fs::path& path) { return read_file(path).value_or("<missing>"); }

std::vector<std::string> names_in(const fs::path& folder) {
  std::vector<std::string> names;
  std::error_code ec;
  for (const auto& entry : fs::directory_iterator(folder, ec)) names.push_back(entry.path().filename());
  std::sort(names.begin(), names.end());
  return names;
}

TEST(UpdatePackage, UnpacksOnlyPlainFilesAndFoldersInside) {
  const std::string ok = "";
  struct Case {
    const char* name;
    std::vector<TarEntry> entries;
    std::string error;
  } cases[] = {
      {"a plain folder", {{"app/", AE_IFDIR}, {"app/a.txt", AE_IFREG, "a"}}, ok},
      {"a leading ./", {{"./", AE_IFDIR}, {"./app/", AE_IFDIR}, {"./app/a", AE_IFREG, "a"}}, ok},
      {"a path with ..", {{"app/", AE_IFDIR}, {"app/../../escaped", AE_IFREG, "x"}}, "invalid_package"},
      {"a path starting with ..", {{"../escaped", AE_IFREG, "x"}}, "invalid_package"},
      {"an absolute path", {{"/tmp/qiv-escaped-file", AE_IFREG, "x"}}, "invalid_package"},
      {"a link out", {{"app/", AE_IFDIR}, {"app/l", AE_IFLNK, "", 0777, "/etc"}}, "invalid_package"},
      {"a link inside", {{"app/", AE_IFDIR}, {"app/l", AE_IFLNK, "", 0777, "a"}}, "invalid_package"},
      {"a device", {{"app/", AE_IFDIR}, {"app/dev", AE_IFCHR}}, "invalid_package"},
      {"a fifo", {{"app/", AE_IFDIR}, {"app/fifo", AE_IFIFO}}, "invalid_package"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    write_tar_xz(dir.path() / "p.tar.xz", c.entries);
    fs::create_directory(dir.path() / "out");
    auto result = unpack_update_package(dir.path() / "p.tar.xz", dir.path() / "out");
    EXPECT_EQ(result ? ok : result.error(), c.error);
    EXPECT_FALSE(fs::exists(dir.path() / "escaped"));
    EXPECT_FALSE(fs::exists("/tmp/qiv-escaped-file"));
    if (c.error.empty()) {
      EXPECT_EQ(names_in(dir.path() / "out"), std::vector<std::string>{"app"});
    }
  }
}

TEST(UpdatePackage, DropsSetIdAndStickyBitsAndRefusesBrokenArchives) {
  TempDir dir;
  write_tar_xz(dir.path() / "p.tar.xz", {{"app/", AE_IFDIR, "", 01777}, {"app/x", AE_IFREG, "x", 06755}});
  fs::create_directory(dir.path() / "out");
  ASSERT_TRUE(unpack_update_package(dir.path() / "p.tar.xz", dir.path() / "out"));
  struct stat st{};
  ASSERT_EQ(::stat((dir.path() / "out/app/x").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07000, 0u);
  EXPECT_NE(st.st_mode & 0100, 0u);
  ASSERT_EQ(::stat((dir.path() / "out/app").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07000, 0u);

  write_text(dir.path() / "junk.tar.xz", "this is no archive");
  auto junk = unpack_update_package(dir.path() / "junk.tar.xz", dir.path() / "out");
  ASSERT_FALSE(junk);
  EXPECT_EQ(junk.error(), "invalid_package");
}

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
      EXPECT_EQ(found.error(), "invalid_package");
    }
  }
  // A link to a folder does not count as the folder.
  TempDir dir;
  fs::create_directory(dir.path() / "real");
  fs::create_directory(dir.path() / "top");
  fs::create_directory_symlink(dir.path() / "real", dir.path() / "top" / "app");
  EXPECT_FALSE(find_single_app_folder(dir.path() / "top"));
}

TEST(UpdateSignature, TheManifestMustVerifyAndListEveryFile) {
  SigningKey key, other;
  struct Case {
    const char* name;
    std::function<void(const fs::path&)> change;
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
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    fs::path folder = dir.path() / "app";
    make_install_folder(folder, "1.9.9");
    key.sign_folder(folder);
    c.change(folder);
    EXPECT_EQ(verify_folder_signature(folder, c.verifier->public_key()), c.valid);
  }
  UpdatePublicKey all_ones;
  all_ones.fill(0xff);
  EXPECT_EQ(parse_public_key_hex(std::string(64, 'f') + "\n"), all_ones);
  EXPECT_EQ(parse_public_key_hex(std::string(63, 'f')), std::nullopt);
  EXPECT_EQ(parse_public_key_hex(std::string(64, 'g')), std::nullopt);
}

// An install folder at apps/Qiv Video holding 1.9.8, a signed package of 1.9.9 and a private
// temporary folder for the unpacking.
class InstallTest : public ::testing::Test {
 public:
  void SetUp() override {
    setenv("TMPDIR", tmp().c_str(), 1);
    fs::create_directories(tmp());
    make_install_folder(bundle(), "1.9.8");
  }
  void TearDown() override { unsetenv("TMPDIR"); }

  fs::path apps() const { return dir.path() / "apps"; }
  fs::path bundle() const { return apps() / "Qiv Video"; }
  fs::path tmp() const { return dir.path() / "tmp"; }
  fs::path package() const { return dir.path() / "qiv-1.9.9.tar.xz"; }

  // The new version's folder, changed before signing and after, packed under `top`.
  void make_package(const std::function<void(const fs::path&)>& before_signing = {},
                    const std::function<void(const fs::path&)>& after_signing = {},
                    const SigningKey* signer = nullptr, std::vector<TarEntry> extra = {}) {
    fs::path folder = dir.path() / "build" / "Qiv Video";
    fs::remove_all(folder);
    make_install_folder(folder, "1.9.9");
    if (before_signing) before_signing(folder);
    (signer ? *signer : key).sign_folder(folder);
    if (after_signing) after_signing(folder);
    auto entries = folder_entries(folder, "Qiv Video");
    entries.insert(entries.end(), extra.begin(), extra.end());
    write_tar_xz(package(), entries);
  }

  InstallOutcome install(const InstallOps& ops = system_install_ops(), std::string version = "1.9.9") {
    InstallRequest request{bundle() / EXECUTABLE_NAME, package(), TEST_IDENTIFIER, version,
                           key.public_key()};
    return install_update_bundle(request, ops);
  }

  std::string installed_version() const { return read_app_info(bundle(), "version").value_or("none"); }

  TempDir dir;
  SigningKey key;
};

TEST_F(InstallTest, SwapsInTheNewFolderAndKeepsTheOldAsBackup) {
  make_package();
  EXPECT_EQ(install(), InstallOutcome::installed());
  EXPECT_EQ(installed_version(), "1.9.9");
  EXPECT_EQ(read(bundle() / EXECUTABLE_NAME), "#!/bin/sh\necho 1.9.9\n");
  EXPECT_EQ(read_app_info(apps() / ".Qiv Video.old", "version"), "1.9.8");
  EXPECT_EQ(names_in(apps()), (std::vector<std::string>{".Qiv Video.old", "Qiv Video"}));
  EXPECT_TRUE(names_in(tmp()).empty());
  EXPECT_EQ(::access((bundle() / EXECUTABLE_NAME).c_str(), X_OK), 0);
}

TEST_F(InstallTest, EachFailureLeavesTheOldFolderAndNoTemporaryFolder) {
  SigningKey foreign;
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
       {}, "1.9.9", InstallOutcome::failed("invalid_package")},
      {"an escaping path", [](InstallTest& t) {
         t.make_package({}, {}, nullptr, {{"Qiv Video/../../../evil", AE_IFREG, "x"}});
       }, {}, "1.9.9", InstallOutcome::failed("invalid_package")},
      {"a broken archive", [](InstallTest& t) { write_text(t.package(), "\xfd" "7zXZ broken"); },
       {}, "1.9.9", InstallOutcome::failed("invalid_package")},
      {"another identifier", [](InstallTest& t) {
         t.make_package([](const fs::path& f) {
           write_text(f / APP_INFO_FILE, R"({"identifier":"com.other","version":"1.9.9"})");
         });
       }, {}, "1.9.9", InstallOutcome::failed("invalid_package")},
      {"a version written otherwise", [](InstallTest& t) { t.make_package(); }, {}, "1.9.9.0",
       InstallOutcome::failed("invalid_package")},
      {"signed by another key", [&](InstallTest& t) { t.make_package({}, {}, &foreign); }, {},
       "1.9.9", InstallOutcome::failed("signature_invalid")},
      {"a file changed after signing", [](InstallTest& t) {
         t.make_package({}, [](const fs::path& f) { write_text(f / "share/page.js", "evil"); });
       }, {}, "1.9.9", InstallOutcome::failed("signature_invalid")},
      {"no executable", [](InstallTest& t) {
         t.make_package([](const fs::path& f) { fs::remove(f / EXECUTABLE_NAME); });
       }, {}, "1.9.9", InstallOutcome::failed("invalid_package")},
      {"parent not writable", [](InstallTest& t) { t.make_package(); },
       [](InstallOps& ops) { ops.make_dir = [](const fs::path&) { return EACCES; }; }, "1.9.9",
       InstallOutcome::manual()},
      {"read-only volume", [](InstallTest& t) { t.make_package(); },
       [](InstallOps& ops) { ops.make_dir = [](const fs::path&) { return EROFS; }; }, "1.9.9",
       InstallOutcome::manual()},
      {"staging folder fails otherwise", [](InstallTest& t) { t.make_package(); },
       [](InstallOps& ops) { ops.make_dir = [](const fs::path&) { return EIO; }; }, "1.9.9",
       InstallOutcome::failed("install_failed")},
      {"exchange refused", [](InstallTest& t) { t.make_package(); },
       [&](InstallOps& ops) { ops.exchange = fail_with(EACCES); }, "1.9.9", InstallOutcome::manual()},
      {"exchange fails", [](InstallTest& t) { t.make_package(); },
       [&](InstallOps& ops) { ops.exchange = fail_with(EIO); }, "1.9.9",
       InstallOutcome::failed("install_failed")},
      {"old folder cannot become the backup", [](InstallTest& t) { t.make_package(); },
       [&](InstallOps& ops) { ops.rename = fail_with(EIO); }, "1.9.9",
       InstallOutcome::failed("install_failed")},
      {"no exchange, old folder refused", [](InstallTest& t) { t.make_package(); },
       [&](InstallOps& ops) {
         ops.exchange = fail_with(EINVAL);
         ops.rename = fail_with(EACCES);
       }, "1.9.9", InstallOutcome::manual()},
      {"no exchange, new folder cannot move in", [](InstallTest& t) { t.make_package(); },
       [&](InstallOps& ops) {
         ops.exchange = fail_with(EINVAL);
         int calls = 0;
         ops.rename = [calls, real](const fs::path& a, const fs::path& b) mutable {
           return ++calls == 2 ? EIO : real.rename(a, b);
         };
       }, "1.9.9", InstallOutcome::failed("install_failed")},
      {"the swapped-in executable cannot run", [](InstallTest& t) { t.make_package(); },
       [&, b = bundle()](InstallOps& ops) {
         int calls = 0;
         ops.exchange = [calls, real, b](const fs::path& x, const fs::path& y) mutable {
           int rc = real.exchange(x, y);
           if (++calls == 1) fs::permissions(b / EXECUTABLE_NAME, fs::perms(0644));
           return rc;
         };
       }, "1.9.9", InstallOutcome::failed("install_failed")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(apps());
    make_install_folder(bundle(), "1.9.8");
    c.prepare(*this);
    InstallOps ops = system_install_ops();
    if (c.fault) c.fault(ops);
    EXPECT_EQ(install(ops, c.version), c.outcome);
    EXPECT_EQ(installed_version(), "1.9.8");
    EXPECT_EQ(read(bundle() / EXECUTABLE_NAME), "#!/bin/sh\necho 1.9.8\n");
    EXPECT_EQ(names_in(apps()), std::vector<std::string>{"Qiv Video"});
    EXPECT_TRUE(names_in(tmp()).empty());
    EXPECT_FALSE(fs::exists(dir.path() / "evil"));
  }
}

TEST_F(InstallTest, OnlyAnInstallFolderOutsideTheSystemCanBeReplaced) {
  make_package();
  // A build folder without app-info.json is no install folder.
  InstallRequest loose{dir.path() / "build-test" / EXECUTABLE_NAME, package(), TEST_IDENTIFIER,
                       "1.9.9", key.public_key()};
  EXPECT_EQ(install_update_bundle(loose), InstallOutcome::failed("install_failed"));
  EXPECT_EQ(current_app_bundle_path(dir.path() / "build-test" / EXECUTABLE_NAME), std::nullopt);
  EXPECT_EQ(current_app_bundle_path(bundle() / EXECUTABLE_NAME), bundle());

  InstallRequest unkeyed{bundle() / EXECUTABLE_NAME, package(), TEST_IDENTIFIER, "1.9.9", std::nullopt};
  EXPECT_EQ(install_update_bundle(unkeyed), InstallOutcome::failed("signature_invalid"));
  EXPECT_EQ(installed_version(), "1.9.8");

  EXPECT_TRUE(is_system_managed_path("/usr/lib/qiv-video"));
  EXPECT_TRUE(is_system_managed_path("/usr/local/../lib/qiv"));
  EXPECT_FALSE(is_system_managed_path("/home/u/apps/Qiv Video"));
  EXPECT_FALSE(is_system_managed_path("/usrlocal/qiv"));
  EXPECT_EQ(hidden_sibling_path("/opt/Qiv Video", ".old"), fs::path("/opt/.Qiv Video.old"));
  EXPECT_EQ(hidden_sibling_path("/opt/..", ".old"), std::nullopt);
  EXPECT_EQ(hidden_sibling_path("/", ".old"), std::nullopt);
}

TEST_F(InstallTest, TheReportedVersionComesFromTheInstallFolder) {
  EXPECT_EQ(installed_app_version(bundle() / EXECUTABLE_NAME, TEST_IDENTIFIER), "1.9.8");
  EXPECT_EQ(installed_app_version(bundle() / EXECUTABLE_NAME, "com.other"), std::nullopt);
  write_text(bundle() / APP_INFO_FILE, R"({"identifier":"com.nadri.bemtaro.desktop","version":"1.x"})");
  EXPECT_EQ(installed_app_version(bundle() / EXECUTABLE_NAME, TEST_IDENTIFIER), std::nullopt);
  EXPECT_EQ(installed_app_version(dir.path() / EXECUTABLE_NAME, TEST_IDENTIFIER), std::nullopt);
}

TEST_F(InstallTest, CleanUpRemovesBackupStagingAndTheUpdateFolderButNoLinkTarget) {
  fs::path updates = dir.path() / "cache" / "updates";
  write_text(updates / "qiv-1.9.9.tar.xz", "x");
  make_install_folder(apps() / ".Qiv Video.old", "1.9.7");
  fs::path outside = dir.path() / "outside";
  write_text(outside / "keep", "k");
  fs::create_directory_symlink(outside, apps() / ".Qiv Video.update");

  EXPECT_TRUE(clean_update_leftovers(bundle() / EXECUTABLE_NAME, updates));
  EXPECT_EQ(names_in(apps()), std::vector<std::string>{"Qiv Video"});
  EXPECT_FALSE(fs::exists(updates));
  EXPECT_EQ(read(outside / "keep"), "k");
  // Nothing left: still a success. Without an install folder only the update folder goes.
  EXPECT_TRUE(clean_update_leftovers(bundle() / EXECUTABLE_NAME, updates));
  make_install_folder(dir.path() / "loose" / ".x.old", "1");
  write_text(updates / "y", "y");
  EXPECT_TRUE(clean_update_leftovers(dir.path() / "loose" / EXECUTABLE_NAME, updates));
  EXPECT_FALSE(fs::exists(updates));
  EXPECT_TRUE(fs::exists(dir.path() / "loose" / ".x.old"));
  EXPECT_TRUE(clean_update_leftovers(std::nullopt, std::nullopt));
}

}  // namespace
}  // namespace qiv
