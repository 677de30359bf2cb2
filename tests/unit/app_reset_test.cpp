// The app-data reset: staging from the local pages, the clearing at the next start with its
// safety checks and its failures, and the end of the waiting page.
#include <gtest/gtest.h>

#include <fstream>

#include "app_config.h"
#include "base/files.h"
#include "features/desktop_reset.h"
#include "tests/unit/admitted_action.h"
#include "tests/unit/feature_app.h"

namespace qiv {
namespace {

namespace fs = std::filesystem;
using testing::internal::CaptureStderr;
using testing::internal::GetCapturedStderr;

// Creates the missing parent folders first, since an ofstream does not and would fail without a
// word. An existing file is overwritten. Because parents are made on the way, touch(marker /
// "inside") turns the marker itself into a folder that is not empty, which the stuck case of
// ResetFinish relies on.
void touch(const fs::path& path, const std::string& content = "x") {
  fs::create_directories(path.parent_path());
  std::ofstream(path) << content;
}

// The three folders of the headless shell, filled the way a used installation leaves them.
struct AppFolders {
  // Only works out the paths; nothing is created on disk, so a test decides itself which folders
  // exist before the call it checks.
  explicit AppFolders(const fs::path& root)
      : config(root / "config" / BUNDLE_IDENTIFIER),
        data(root / "data" / BUNDLE_IDENTIFIER),
        cache(root / "cache" / BUNDLE_IDENTIFIER),
        marker(config / ".reset-app-data") {}

  // Writes ten files: two settings names with three suffixes each make six, then the window state
  // and the telemetry file, and one file each under data and cache. The marker is not among them;
  // a test that wants a staged reset adds it.
  void fill() {
    for (const char* name : {"download-settings.json", "desktop-appearance.json"})
      for (const char* suffix : {"", ".new", ".backup"}) touch(config / (std::string(name) + suffix));
    touch(config / ".window-state.json");
    touch(config / "download-telemetry.json", R"({"cookies":"session=secret"})");
    touch(data / "webkit" / "localstorage" / "site.sqlite");
    touch(cache / "updates" / "Qiv-Video.dmg");
  }
  // The files that are still there, relative to the root, sorted.
  std::vector<std::string> left(const fs::path& root) const {
    // Lists files and links but not empty folders, so an empty result does not by itself show that
    // the folders are gone.
    std::vector<std::string> out;
    std::error_code ec;
    // The iterator does not descend into linked folders, so a linked data folder appears as one
    // entry, and the files behind it only under their real path. With the error code, a root that
    // cannot be opened gives an empty list instead of an exception.
    for (auto it = fs::recursive_directory_iterator(root, ec); it != fs::recursive_directory_iterator();
         it.increment(ec)) {
      if (it->is_regular_file() || it->is_symlink()) out.push_back(it->path().lexically_relative(root));
    }
    // Directory order is unspecified; sorting lets the tests compare whole lists. Expected lists
    // must therefore be written in byte order, with ".reset-app-data" before
    // "desktop-appearance.json".
    std::sort(out.begin(), out.end());
    return out;
  }

  // The declaration order matters: members are initialised in this order, and marker is built from
  // config.
  fs::path config, data, cache, marker;
};

const std::string kConfig = std::string("config/") + BUNDLE_IDENTIFIER + "/";
const std::string kData = std::string("data/") + BUNDLE_IDENTIFIER + "/";
const std::string kCache = std::string("cache/") + BUNDLE_IDENTIFIER + "/";

// File operations that fail for chosen paths, and record the waits.
struct FaultyFiles {
  // Compared with the last path component alone, so the folder plays no part. Unlike the tree
  // fault it has no counter: the deletion fails at every attempt.
  std::string failing_file;       // a file name whose deletion fails
  fs::path failing_tree;          // a folder whose removal fails
  int tree_failures = 0;          // how many times it fails (then it works)
  std::vector<int> waits;

  // The returned operations point back to this object for the faults, the countdown and the waits,
  // so it must outlive them. What is not made to fail goes to the real file system through a copy
  // taken before the replacements.
  ResetFileSystem ops() {
    auto real = ResetFileSystem::system();
    ResetFileSystem ops = real;
    ops.remove_file = [this, real](const fs::path& path) {
      if (path.filename() == failing_file) return std::make_error_code(std::errc::device_or_resource_busy);
      return real.remove_file(path);
    };
    ops.remove_tree = [this, real](const fs::path& path) {
      // Counts down per attempt: with tree_failures = 2 the first two removals report a busy
      // folder and the third reaches the real one. Other folders are not affected and do not use
      // up the count.
      if (path == failing_tree && tree_failures > 0) {
        --tree_failures;
        return std::make_error_code(std::errc::device_or_resource_busy);
      }
      return real.remove_tree(path);
    };
    // Records the wait instead of sleeping, so the retry tests take no real time and can compare
    // the exact back-off.
    ops.sleep = [this](std::chrono::milliseconds wait) { waits.push_back(int(wait.count())); };
    return ops;
  }
};

// The exact script text expected in a view, compared as a whole string: a change of spacing or key
// order in the event the application sends must be made here too. The token goes in unescaped.
std::string reset_event(const std::string& token, bool ok) {
  return R"(window.dispatchEvent(new CustomEvent("qiv-video-desktop-reset", { detail: {"ok":)" +
         std::string(ok ? "true" : "false") + R"(,"token":")" + token + R"("} }));)";
}

// ---------------------------------------------------------------- staging

TEST(ResetAction, IsRecognisedByItsUrlShape) {
  // The slash after the host is optional. An extra key, a longer path, a port, a user, a password
  // or a fragment each refuse the URL, as does a host that merely starts with the kind's name.
  struct Case {
    const char* url;
    bool reset;
  } cases[] = {
      {"qiv-video-action://reset-app-data?token=x", true},
      {"qiv-video-action://reset-app-data/?token=x", true},
      {"qiv-video-action://reset-app-data/?token=x&other=1", false},
      {"qiv-video-action://reset-app-data/now?token=x", false},
      {"qiv-video-action://reset-app-data:1/?token=x", false},
      {"qiv-video-action://u@reset-app-data/?token=x", false},
      {"qiv-video-action://u:p@reset-app-data/?token=x", false},
      {"qiv-video-action://reset-app-data/?token=x#x", false},
      {"qiv-video-action://reset-app-data-now/?token=x", false},
  };
  const ActionRow* kind = find_action_row("reset-app-data");
  // Stops the test here, as the row is dereferenced in the loop below.
  ASSERT_NE(kind, nullptr);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.url);
    EXPECT_EQ(read_action_query(*kind, canonical_request(*Url::parse(c.url))).ok(), c.reset);
  }
  // Another scheme never names the kind.
  EXPECT_FALSE(read_action_query(*kind, canonical_request(*Url::parse("https://reset-app-data/?token=x"))));
}

TEST(ResetAction, StagesOnlyWithTheOneLocalToken) {
  FeatureApp f;
  AppFolders folders(f.dir.path());
  // In order: no token, an empty one, the content view's token, the right token twice, and the
  // right token with a key the action does not take. All come from the toolbar view, so the sender
  // is not what refuses them.
  const FormPairs refused[] = {
      {},
      {{"token", ""}},
      {{"token", f.content_token()}},
      {{"token", f.local_token()}, {"token", f.local_token()}},
      {{"token", f.local_token()}, {"trigger", "menu"}},
  };
  CaptureStderr();
  for (const auto& pairs : refused)
    f.send(*f.chrome, FeatureApp::raw_action("reset-app-data", pairs));
  // A refusal leaves no trace: no message, no marker and no result event.
  EXPECT_EQ(GetCapturedStderr(), "");
  EXPECT_FALSE(fs::exists(folders.marker));
  EXPECT_TRUE(f.chrome->scripts.empty());

  // From the sidebar the result still goes to the toolbar; the restart follows later.
  f.send(*f.sidebar, f.action("reset-app-data"));
  EXPECT_EQ(read_file(folders.marker), "reset-v1");
  EXPECT_EQ(f.chrome->scripts, std::vector<std::string>{reset_event(f.local_token(), true)});
  EXPECT_TRUE(f.sidebar->scripts.empty());
  // The restart must not happen within the action itself; it comes only once the loop has run for
  // a while.
  EXPECT_EQ(f.app->restart_count, 0);
  ASSERT_TRUE(f.app->run_until([&] { return f.app->restart_count == 1; }));
}

TEST(ResetAction, ReportsAMarkerThatCannotBeWritten) {
  struct Case {
    const char* name;
    bool paths_fail;
  } cases[] = {{"configuration folder is a file", false}, {"no home folder", true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FeatureApp f;
    if (c.paths_fail) f.app->paths_error = "no home directory";
    // Done in both cases, but it is the only cause of failure in the first: the application's
    // folder cannot be created below a regular file.
    touch(f.dir.path() / "config");  // a file where the folder's parent belongs
    CaptureStderr();
    stage_app_data_reset(*f.app);
    std::string err = GetCapturedStderr();
    EXPECT_EQ(err.rfind("failed to stage desktop app-data reset: ", 0), 0u) << err;
    EXPECT_EQ(f.chrome->scripts, std::vector<std::string>{reset_event(f.local_token(), false)});
    // The condition never holds, so the loop runs for the full restart delay and 50 ms more. A
    // restart scheduled despite the failure would show up in that time.
    f.app->run_until([] { return false; }, RESET_RESTART_DELAY + std::chrono::milliseconds(50));
    EXPECT_EQ(f.app->restart_count, 0);
  }
}

// ---------------------------------------------------------------- preparation at start

TEST(ResetPreparation, DoesNothingWithoutAMarker) {
  FeatureApp f;
  AppFolders folders(f.dir.path());
  folders.fill();
  auto before = folders.left(f.dir.path());
  CaptureStderr();
  EXPECT_EQ(prepare_app_data_reset(*f.app), std::nullopt);
  EXPECT_EQ(GetCapturedStderr(), "");
  EXPECT_EQ(folders.left(f.dir.path()), before);
}

// The marker counts by its presence, not by its text or type, and a folder that does not exist yet
// is no failure.
TEST(ResetPreparation, ClearsEveryFolderTheApplicationWrites) {
  struct Case {
    const char* name;
    bool marker_is_folder;
    bool data_missing;
  } cases[] = {
      {"marker of other text", false, false},
      {"marker that is a folder", true, false},
      {"no data folder yet", false, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FeatureApp f;
    AppFolders folders(f.dir.path());
    folders.fill();
    if (c.data_missing) fs::remove_all(folders.data);
    if (c.marker_is_folder) {
      fs::create_directories(folders.marker);
    } else {
      touch(folders.marker, "something else");
    }
    CaptureStderr();
    // The path is returned although the marker went with the configuration folder; the caller
    // still learns that a reset took place.
    EXPECT_EQ(prepare_app_data_reset(*f.app), folders.marker);
    EXPECT_EQ(GetCapturedStderr(), "");
    EXPECT_FALSE(fs::exists(folders.config));
    EXPECT_FALSE(fs::exists(folders.data));
    EXPECT_FALSE(fs::exists(folders.cache));
    EXPECT_TRUE(folders.left(f.dir.path()).empty());
  }
}

// The remaining files show the order: download settings, appearance, window state, then the cache,
// data and configuration folders. The configuration folder comes last because it holds the marker,
// so an interrupted reset stays staged. The linked data folder is refused while the cache is still
// full, so that check comes before the first folder is removed.
TEST(ResetPreparation, StopsAtTheFirstFailureAndKeepsTheMarker) {
  using Files = std::vector<std::string>;
  const Files everything = {
      kCache + "updates/Qiv-Video.dmg",
      kConfig + ".reset-app-data",
      kConfig + ".window-state.json",
      kConfig + "desktop-appearance.json",
      kConfig + "desktop-appearance.json.backup",
      kConfig + "desktop-appearance.json.new",
      kConfig + "download-settings.json",
      kConfig + "download-settings.json.backup",
      kConfig + "download-settings.json.new",
      kConfig + "download-telemetry.json",
      kData + "webkit/localstorage/site.sqlite",
  };
  // File fails one deletion, Tree a folder's removal, LinkedData puts a link in place of the data
  // folder, and Paths makes the lookup of the folders fail before anything is deleted.
  enum class Fault { File, Tree, LinkedData, Paths };
  struct Case {
    const char* name;
    Fault fault;
    std::string target;  // the failing file name, or "data"/"config" for a folder
    // Used by Tree only. Five failures use up all attempts: four waits of 50, 150, 300 and 600 ms
    // lie between them, and the fifth failure is reported without another wait.
    int failures;
    std::string error;
    // For a failing sibling, the other files of its group are gone while the next group is
    // untouched: with "download-settings.json.new" stuck, its ".backup" is deleted but all three
    // appearance files remain.
    Files left;
    std::vector<int> waits;
    bool pending;
  } cases[] = {
      {"a download settings sibling", Fault::File, "download-settings.json.new", 0,
       "Device or resource busy",
       {kCache + "updates/Qiv-Video.dmg", kConfig + ".reset-app-data", kConfig + ".window-state.json",
        kConfig + "desktop-appearance.json", kConfig + "desktop-appearance.json.backup",
        kConfig + "desktop-appearance.json.new", kConfig + "download-settings.json.new",
        kConfig + "download-telemetry.json", kData + "webkit/localstorage/site.sqlite"},
       {}, true},
      {"an appearance sibling", Fault::File, "desktop-appearance.json.backup", 0,
       "Device or resource busy",
       {kCache + "updates/Qiv-Video.dmg", kConfig + ".reset-app-data", kConfig + ".window-state.json",
        kConfig + "desktop-appearance.json.backup", kConfig + "download-telemetry.json",
        kData + "webkit/localstorage/site.sqlite"},
       {}, true},
      {"the window state", Fault::File, ".window-state.json", 0, "Device or resource busy",
       {kCache + "updates/Qiv-Video.dmg", kConfig + ".reset-app-data", kConfig + ".window-state.json",
        kConfig + "download-telemetry.json", kData + "webkit/localstorage/site.sqlite"},
       {}, true},
      {"a linked data folder", Fault::LinkedData, "", 0, "refusing to clear a linked app data path",
       {kCache + "updates/Qiv-Video.dmg", kConfig + ".reset-app-data",
        kConfig + "download-telemetry.json", std::string("data/") + BUNDLE_IDENTIFIER,
        "elsewhere/keep.txt"},
       {}, true},
      {"the data folder stays busy", Fault::Tree, "data", 5, "Device or resource busy",
       {kConfig + ".reset-app-data", kConfig + "download-telemetry.json",
        kData + "webkit/localstorage/site.sqlite"},
       {50, 150, 300, 600}, true},
      {"the configuration folder stays busy", Fault::Tree, "config", 5, "Device or resource busy",
       {kConfig + ".reset-app-data", kConfig + "download-telemetry.json"},
       {50, 150, 300, 600}, true},
      {"the path facility", Fault::Paths, "", 0, "no home directory", everything, {}, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FeatureApp f;
    AppFolders folders(f.dir.path());
    folders.fill();
    touch(folders.marker, "reset-v1");
    FaultyFiles faults;
    switch (c.fault) {
      case Fault::File: faults.failing_file = c.target; break;
      case Fault::Tree:
        faults.failing_tree = c.target == "data" ? folders.data : folders.config;
        faults.tree_failures = c.failures;
        break;
      case Fault::LinkedData:
        // The real folder has to go first, as a link cannot be created over it. The file in
        // "elsewhere" must survive, which shows that the clearing did not follow the link.
        fs::remove_all(folders.data);
        touch(f.dir.path() / "elsewhere" / "keep.txt");
        fs::create_directory_symlink(f.dir.path() / "elsewhere", folders.data);
        break;
      case Fault::Paths: f.app->paths_error = "no home directory"; break;
    }
    CaptureStderr();
    auto pending = prepare_app_data_reset(*f.app, faults.ops());
    std::string err = GetCapturedStderr();
    EXPECT_EQ(err.rfind("failed to prepare desktop app-data reset: ", 0), 0u) << err;
    EXPECT_NE(err.find(c.error), std::string::npos) << err;
    // One newline means one message: the first failure ends the work and is reported once.
    EXPECT_EQ(std::count(err.begin(), err.end(), '\n'), 1);
    f.app->paths_error.reset();
    EXPECT_EQ(folders.left(f.dir.path()), c.left);
    EXPECT_EQ(faults.waits, c.waits);
    // A reset whose marker is still there goes on to the waiting page, which removes it.
    EXPECT_EQ(pending.has_value(), c.pending);
    if (c.pending) {
      EXPECT_EQ(*pending, folders.marker);
    }
  }
}

TEST(ResetPreparation, RefusesAFolderOfAnotherName) {
  TempDir dir;
  fs::create_directories(dir.path() / "other");
  fs::create_directories(dir.path() / BUNDLE_IDENTIFIER);
  fs::create_directories(dir.path() / "link");
  // The link carries the expected name and only its target has another, so a check of the name
  // alone would accept it.
  fs::create_directory_symlink(dir.path() / "other", dir.path() / "link" / BUNDLE_IDENTIFIER);
  // A missing folder passes, as there is nothing to clear. The trailing slash is refused because
  // such a path has an empty last component, which does not equal the identifier.
  struct Case {
    fs::path dir;
    std::optional<std::string> error;
  } cases[] = {
      {dir.path() / BUNDLE_IDENTIFIER, std::nullopt},
      {dir.path() / "missing" / BUNDLE_IDENTIFIER, std::nullopt},
      {dir.path() / "other", "refusing to clear an unexpected app data path"},
      {dir.path() / (std::string(BUNDLE_IDENTIFIER) + "/"),
       "refusing to clear an unexpected app data path"},
      {dir.path() / "com.nadri.bemtaro.desktop.old", "refusing to clear an unexpected app data path"},
      {dir.path() / "link" / BUNDLE_IDENTIFIER, "refusing to clear a linked app data path"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.dir.string());
    auto checked = check_clearable_app_dir(c.dir, BUNDLE_IDENTIFIER);
    EXPECT_EQ(checked.ok(), !c.error);
    if (c.error) {
      EXPECT_EQ(checked.error(), *c.error);
    }
  }
}

TEST(ResetPreparation, RetriesABusyFolder) {
  TempDir dir;
  fs::path folder = dir.path() / BUNDLE_IDENTIFIER;
  touch(folder / "file");
  FaultyFiles faults;
  faults.failing_tree = folder;
  faults.tree_failures = 2;
  EXPECT_TRUE(remove_dir_tree_with_retries(folder, faults.ops()).ok());
  // Two failures give two waits; the third attempt succeeds and adds none.
  EXPECT_EQ(faults.waits, (std::vector<int>{50, 150}));
  EXPECT_FALSE(fs::exists(folder));

  // A missing folder counts as removed at the first attempt, without a wait.
  FaultyFiles none;
  EXPECT_TRUE(remove_dir_tree_with_retries(dir.path() / "missing", none.ops()).ok());
  EXPECT_TRUE(none.waits.empty());
}

// ---------------------------------------------------------------- the end of the waiting page

TEST(ResetFinish, RemovesTheMarkerAndLoadsTheService) {
  struct Case {
    const char* name;
    enum { File, Missing, Stuck } marker;
    const char* error;
  } cases[] = {
      {"marker left by a failed preparation", Case::File, ""},
      {"marker gone with its folder", Case::Missing, ""},
      {"marker that cannot be removed", Case::Stuck, "failed to remove desktop app-data reset marker: "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FeatureApp f;
    AppFolders folders(f.dir.path());
    if (c.marker == Case::File) touch(folders.marker, "reset-v1");
    // Makes the marker a folder with a file in it, which a plain, non-recursive removal refuses.
    if (c.marker == Case::Stuck) touch(folders.marker / "inside");
    CaptureStderr();
    finish_pending_reset(*f.app, folders.marker);
    std::string err = GetCapturedStderr();
    if (*c.error) {
      EXPECT_EQ(err.rfind(c.error, 0), 0u) << err;
    } else {
      EXPECT_EQ(err, "");
      EXPECT_FALSE(fs::exists(folders.marker));
    }
    // The load itself is deferred past the current callback.
    EXPECT_TRUE(f.main->loads.empty());
    // Checked for the stuck marker too: a failed removal is reported but must not keep the user on
    // the waiting page.
    ASSERT_TRUE(f.app->run_until([&] { return !f.main->loads.empty(); }));
    EXPECT_EQ(f.main->loads, std::vector<std::string>{"https://qiv.test/"});
  }
}

TEST(ResetFinish, TheWaitingPageDrawsOnTheBlankPageOnly) {
  std::string_view script = reset_spinner_script();
  EXPECT_EQ(script, RESET_SPINNER_SCRIPT);
  // The guard has to come first in the script, so that on a page other than about:blank it returns
  // before it draws anything.
  EXPECT_EQ(script.rfind("(() => {\n  if (window.location.href !== \"about:blank\") return;", 0), 0u);
  // What the user sees: the product name under a turning ring on the system's light or dark
  // page, marked busy for assistive technology.
  for (std::string_view part :
       {"\"aria-busy\", \"true\"", "color-scheme:light dark;background:#f2f2f7", "color:#111827",
        "width:30px;height:30px", "border:3px solid #d1d5db;border-top-color:#2563eb",
        "animation:qiv-reset-spin 0.8s linear infinite", "@keyframes qiv-reset-spin{to{transform:rotate(360deg)}}",
        "gap:16px", "font-weight:700;font-size:16px;letter-spacing:0", "\"Qiv Video\"",
        "@media (prefers-color-scheme: dark){html,body{background:#111827!important;color:#f9fafb!important}}",
        "document.readyState !== \"loading\""}) {
    // The parts are searched as literal source text, so even a change of spacing in the script's
    // styles needs the same change in this list.
    SCOPED_TRACE(part);
    EXPECT_NE(script.find(part), std::string_view::npos);
  }
}

}  // namespace
}  // namespace qiv
