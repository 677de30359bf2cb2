#pragma once
// Entry points of the modules the page bridge hands work to that are not wired in yet: the
// download manager. Each is a function object that its module sets once at start-up, before
// the window exists; the bridge calls it on the main thread. An unset entry
// point drops the action after the bridge's own checks.
#include <functional>
#include <optional>
#include <string_view>

#include "base/json.h"
#include "base/url.h"
#include "desktop_actions/query.h"
#include "shell/shell.h"

namespace qiv {

struct BridgeSeams {
  // --- downloads ---
  // The `download` action after its key and token checks, with a url present: checks the URL
  // (public https only), keeps a valid authorization id and starts the download.
  std::function<void(shell::Application&, shell::WebView& sender, const ActionQuery&)>
      start_download_action;
  // Sets the cancel flag of an active download; an unknown id is ignored.
  std::function<void(shell::Application&, std::string_view id)> cancel_download;
  // Selects a download completed in this run in the file manager; an unknown id is ignored.
  std::function<void(shell::Application&, std::string_view id)> reveal_download;
};

// The process's one set of entry points.
BridgeSeams& bridge_seams();

}  // namespace qiv
