#include "features/desktop_locale.h"

#include <memory>

#include "base/json.h"
#include "base/runtime.h"
#include "core/desktop_browse.h"
#include "core/desktop_service.h"
#include "desktop_actions/views.h"
#include "page_assets.h"

namespace qiv {

namespace {

constexpr std::string_view kSupportedLocales[] = {"zh-CN", "zh-TW", "en", "vi", "ja", "ko"};

std::string fill_locale_slot(std::string_view locale) {
  std::string_view tpl = page_assets::locale_switch_script();
  std::string quoted = json_quote(locale);
  auto slot = tpl.find("{}");
  if (slot == std::string_view::npos) return std::string(tpl);
  std::string script(tpl.substr(0, slot));
  script += quoted;
  script.append(tpl.substr(slot + 2));
  return script;
}

}  // namespace

std::optional<std::string> is_supported_locale(std::optional<std::string_view> value) {
  if (!value) return std::nullopt;
  for (auto locale : kSupportedLocales)
    if (*value == locale) return std::string(locale);
  return std::nullopt;
}

LocaleScripts build_locale_scripts(std::string_view locale) {
  std::string filled = fill_locale_slot(locale);
  // The content web view may show another origin (the user-center, a sign-in provider): its
  // storage and cookies are none of ours to write.
  LocaleScripts scripts;
  scripts.content = "if (window.location.origin === " + json_quote(public_root_url().origin()) +
                    ") " + filled;
  scripts.local = std::string("if (window.location.protocol === ") +
                  json_quote(std::string(LOCAL_SCHEME) + ":") +
                  " && window.location.host === \"localhost\") " + filled;
  return scripts;
}

void refresh_locale_in_webviews(shell::Application& app, const LocaleScripts& scripts) {
  if (auto* main = find_view(app, View::Main)) main->evaluate_script(scripts.content);
  auto* chrome = find_view(app, View::Chrome);
  auto* sidebar = find_view(app, View::Sidebar);
  if (chrome) chrome->evaluate_script(scripts.local);
  if (sidebar) sidebar->evaluate_script(scripts.local);
}

void change_locale(shell::Application& app, shell::WebView&, std::string_view locale) {
  auto scripts = std::make_shared<LocaleScripts>(build_locale_scripts(locale));
  // The pages reload from a later turn of the event loop, never from inside the navigation
  // callback that carried the command.
  app.runtime().after(LOCALE_REFRESH_DELAY, [&app, scripts] {
    app.post_to_main([&app, scripts] { refresh_locale_in_webviews(app, *scripts); });
  });
}

}  // namespace qiv
