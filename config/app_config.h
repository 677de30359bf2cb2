#pragma once
// The compiled-in configuration: identity, the one window and the deep-link scheme (the sign-in
// return's, from desktop_auth/urls.h).
#include <string>
#include <vector>

#include "shell/shell.h"

namespace qiv {

struct WindowEntry {
  std::string label;
  std::string url;
  std::string title;
  shell::Size inner_size;
  shell::Size min_inner_size;
  bool center = true;
  shell::Rgba background;
};

struct AppConfig {
  std::string identifier;
  shell::PackageInfo package;
  std::vector<WindowEntry> windows;
  std::vector<std::string> deep_link_schemes;

  const WindowEntry* window(const std::string& label) const;
};

inline constexpr const char* PRODUCT_NAME = "Qiv Video";
inline constexpr const char* BUNDLE_IDENTIFIER = "com.nadri.bemtaro.desktop";
// The icon's name in the hicolor theme, as the packaging installs it and the desktop entry
// names it.
inline constexpr const char* APP_ICON_NAME = "qiv-video-desktop";

// Builds the configuration; stops the process on a broken constant.
AppConfig build_app_config();

// The process's configuration: built on first use, on a short-lived thread with an 8 MiB
// stack that is joined at once; the same object afterwards.
const AppConfig& build_app_config_on_large_stack();

}  // namespace qiv
