#pragma once
// What the content page's script last reported: its page and its menu. Apart from the content
// relay so that the window commands, which the relay calls, can read the menu too.
#include <optional>

#include "base/guarded.h"
#include "base/json.h"
#include "base/url.h"

namespace qiv {

// The page shown in "main" as its page script last reported it.
struct ContentState {
  Url href;
  bool dark = false;
};

struct DesktopContentState {
  Guarded<std::optional<ContentState>> content_state;
  Guarded<std::optional<Json>> content_menu;
};

}  // namespace qiv
