#pragma once
// The toolbar's language choice: every web view stores the new locale, sets the site's
// language cookie and reloads, 40 ms after the command.
#include <chrono>
#include <optional>
#include <string>
#include <string_view>

#include "shell/shell.h"

namespace qiv {

inline constexpr std::chrono::milliseconds LOCALE_REFRESH_DELAY{40};

// The value when it is one of "zh-CN", "zh-TW", "en", "vi", "ja" and "ko" (exact case).
std::optional<std::string> is_supported_locale(std::optional<std::string_view> value);

// The locale script with the locale in its slot, in two forms: each acts only on the document
// it is meant for (the public origin's page in "main", the local page in the toolbar and the
// sidebar) and leaves a document of any other origin alone.
struct LocaleScripts {
  std::string content;
  std::string local;
};
LocaleScripts build_locale_scripts(std::string_view locale);

// On the main thread: starts the refresh task and returns at once.
void change_locale(shell::Application& app, shell::WebView& sender, std::string_view locale);

// The refresh, on the main thread: "main", then "desktop-chrome" and "desktop-sidebar".
void refresh_locale_in_webviews(shell::Application& app, const LocaleScripts& scripts);

}  // namespace qiv
