/*
 * Takes appearance and chrome settings from page actions, checks them, keeps them in the app's
 * state and sends the result back to the pages as script events. Appearance settings are also
 * stored in a JSON file, which is read at start-up and rewritten on each accepted save. Load the
 * settings before any function that builds the appearance JSON, since that reads the state created
 * by the load. The window's colour follows the stored chrome theme, not the appearance settings.
 */
#include "features/desktop_appearance.h"

#include "base/files.h"
#include "base/text.h"
#include "core/desktop_events.h"
#include "core/desktop_service.h"
#include "core/desktop_state.h"
#include "desktop_actions/query.h"
#include "desktop_actions/views.h"
#include "desktop_actions/vocabulary.h"
#include "features/desktop_layout.h"

namespace qiv {

// Set by fall_back_to_css_material and not reset here; build_appearance_json reads it to choose
// the material.
std::atomic<bool> CSS_MATERIAL_FALLBACK{false};

// Values outside the rules are refused, not rounded: opacity runs from 35 to 95 in steps of 5,
// blur from 0 to 48 in steps of 2. Opacity 80 with blur 24 passes; 82 or 25 does not. The checks
// use the full 64-bit values, because a cast first would turn 300 into 44.
std::optional<AppearanceSettings> validate_appearance_settings(bool glass_enabled,
                                                               uint64_t opacity, uint64_t blur) {
  if (opacity > 255 || blur > 255) return std::nullopt;
  if (blur % 2 != 0 || blur > 48) return std::nullopt;
  if (opacity < 35 || opacity > 95 || opacity % 5 != 0) return std::nullopt;
  return AppearanceSettings{glass_enabled, static_cast<uint8_t>(opacity),
                            static_cast<uint8_t>(blur)};
}

// All or nothing: a missing member, a wrong type or a value out of range discards the whole file.
// Members with other names are ignored.
std::optional<AppearanceSettings> parse_appearance_file(std::string_view text) {
  auto json = parse_json(text);
  if (!json || !json->is_object()) return std::nullopt;
  auto member = [&](const char* key) -> const Json* {
    auto it = json->find(key);
    return it == json->end() ? nullptr : &*it;
  };
  const Json* version = member("version");
  // An unreadable number gives none, which differs from 1 as well, so this one comparison refuses
  // both cases.
  if (!version || json_unsigned(*version) != 1u) return std::nullopt;
  const Json* glass = member("glassEnabled");
  if (!glass || !glass->is_boolean()) return std::nullopt;
  const Json* opacity = member("backgroundOpacity");
  const Json* blur = member("blurPx");
  if (!opacity || !blur) return std::nullopt;
  auto o = json_unsigned(*opacity);
  auto b = json_unsigned(*blur);
  if (!o || !b) return std::nullopt;
  return validate_appearance_settings(glass->get<bool>(), *o, *b);
}

// Only a folder that cannot be created is an error, and then no state is stored. A missing,
// unreadable or invalid file gives the default settings, and the file itself is left as it is.
Result<void> load_appearance_settings(shell::Application& app,
                                      const std::filesystem::path& config_dir) {
  if (auto made = create_folders(config_dir); !made) return Err{made.error()};
  auto path = config_dir / APPEARANCE_FILE_NAME;
  AppearanceSettings settings;
  if (auto text = read_file(path)) {
    if (auto parsed = parse_appearance_file(*text)) settings = *parsed;
  }
  app.states().emplace<DesktopAppearanceSettings>(path, settings);
  return {};
}

AppearanceSettings read_appearance_settings(const DesktopAppearanceSettings& state) {
  return state.settings.copy();
}

// Serves both the saved file and the events to the pages. parse_appearance_file looks for these
// same names and version 1, so a change here must be matched there or saved settings fall back to
// the defaults.
Json build_appearance_settings_json(const AppearanceSettings& s) {
  Json j = Json::object();
  j["backgroundOpacity"] = s.background_opacity;
  j["blurPx"] = s.blur_px;
  j["glassEnabled"] = s.glass_enabled;
  j["version"] = 1;
  return j;
}

Json build_appearance_json(shell::Application& app) {
  auto flags = app.accessibility();
  // Read once, so that `material` and `reduceTransparency` agree even if the flag changes
  // meanwhile.
  bool fallback = CSS_MATERIAL_FALLBACK.load();
  Json j = Json::object();
  j["increaseContrast"] = flags.increase_contrast;
  // No native glass on this platform: the window falls back to the page-drawn material as it is
  // made, before any page loads, so the pages hear of that one only, with nothing native to
  // show through.
  j["material"] = fallback ? "css" : "vibrancy";
  j["platform"] = "linux";
  j["reduceMotion"] = flags.reduce_motion;
  j["reduceTransparency"] = flags.reduce_transparency || fallback;
  j["settings"] = build_appearance_settings_json(
      read_appearance_settings(app.states().state<DesktopAppearanceSettings>()));
  return j;
}

std::optional<AppearanceSettings> parse_appearance_action(const ActionQuery& query) {
  // The names' order fixes the order of the values unpacked below; change both together.
  auto values = required_values(query, {"glassEnabled", "backgroundOpacity", "blurPx"});
  if (!values) return std::nullopt;
  auto [glass_text, opacity_text, blur_text] = *values;
  auto glass = parse_bool_param(glass_text);
  if (!glass) return std::nullopt;
  auto opacity = parse_decimal_u64(opacity_text);
  if (!opacity) return std::nullopt;
  auto blur = parse_decimal_u64(blur_text);
  if (!blur) return std::nullopt;
  return validate_appearance_settings(*glass, *opacity, *blur);
}

Result<void, std::string> save_appearance_settings(const std::filesystem::path& path,
                                                   const AppearanceSettings& settings) {
  // Written to "json.new", synced and renamed over the file: a crash leaves the old or the new
  // file, never none. A stale backup from an older save is removed.
  auto saved = save_file_atomically(path, to_pretty_json(build_appearance_settings_json(settings)));
  // Leaves before the backup is removed, so a failed save does not touch it. Once the new file is
  // in place, a failed removal is ignored.
  if (!saved) return saved;
  (void)remove_file_if_present(sibling_with_suffix(path, ".backup"));
  return {};
}

std::string build_appearance_event_script(shell::Application& app, std::string_view token) {
  Json detail = Json::object();
  detail["appearance"] = build_appearance_json(app);
  detail["token"] = token;
  return build_event_script(APPEARANCE_EVENT, detail);
}

// Uses the same event name as a plain broadcast; the `ok` member is what marks the answer to a
// save. The appearance comes ready-made, so all views are told the same.
std::string build_appearance_saved_event_script(bool ok, const Json& appearance,
                                                std::string_view token) {
  Json detail = Json::object();
  detail["appearance"] = appearance;
  detail["ok"] = ok;
  detail["token"] = token;
  return build_event_script(APPEARANCE_EVENT, detail);
}

// The local views and the public content have different tokens, so the script is built for each
// kind. A view that does not exist is skipped.
void broadcast_appearance(shell::Application& app) {
  const auto& tokens = app.states().state<ActionTokens>();
  for (View local : LOCAL_VIEWS) {
    if (auto* view = find_view(app, local))
      view->evaluate_script(build_appearance_event_script(app, tokens.local));
  }
  (void)evaluate_in_public_content(app, build_appearance_event_script(app, tokens.content));
}

// Shows settings without keeping them: neither the file nor the state changes, and only the public
// content is told. Invalid values are dropped without an answer.
void handle_appearance_preview(shell::Application& app, shell::WebView&, const ActionQuery& query) {
  const auto& tokens = app.states().state<ActionTokens>();
  auto settings = parse_appearance_action(query);
  if (!settings) return;
  Json detail = Json::object();
  detail["settings"] = build_appearance_settings_json(*settings);
  detail["token"] = tokens.content;
  (void)evaluate_in_public_content(
      app, build_event_script(APPEARANCE_PREVIEW_EVENT, detail));
}

void handle_appearance_settings(shell::Application& app, const ActionQuery& query) {
  const auto& tokens = app.states().state<ActionTokens>();
  auto settings = parse_appearance_action(query);
  if (!settings) return;
  auto& state = app.states().state<DesktopAppearanceSettings>();
  // The file is written first. If that fails, the state keeps the old settings, so memory does not
  // run ahead of the disk.
  bool ok = save_appearance_settings(state.path, *settings).ok();
  if (ok) {
    state.settings.set(*settings);
    apply_window_material(app);
  }
  // Built after the state is updated, so it holds the new settings on success. After a failed save
  // it holds the old ones, sent with ok false.
  Json appearance = build_appearance_json(app);
  for (View local : LOCAL_VIEWS) {
    if (auto* view = find_view(app, local))
      view->evaluate_script(build_appearance_saved_event_script(ok, appearance, tokens.local));
  }
  (void)evaluate_in_public_content(app,
                                   build_appearance_saved_event_script(ok, appearance, tokens.content));
}

namespace {

shell::Rgba solid_colour(ChromeTheme theme) {
  return theme == ChromeTheme::Dark ? SOLID_DARK : SOLID_LIGHT;
}

}  // namespace

// The solid colour goes on the window only. The local views keep their transparent background:
// the bar draws its own material over the window's colour, and while a surface is open the
// toolbar view covers the window and the content and sidebar views show through wherever its
// page draws nothing.
static void paint_solid_background(shell::Application& app, ChromeTheme theme) {
  if (auto* window = main_window(app)) window->set_background_color(solid_colour(theme));
}

void fall_back_to_css_material(shell::Application& app) {
  // Must come before the broadcast, whose JSON reads this flag.
  CSS_MATERIAL_FALLBACK.store(true);
  // The change and the copy happen under one lock, so the theme painted below belongs to the same
  // set of values.
  auto values = app.states().state<DesktopChromeState>().values.with_locked([](ChromeStateValues& v) {
    v.reduce_transparency = true;
    return v;
  });
  paint_solid_background(app, values.theme);
  broadcast_appearance(app);
}

// Repaints from the stored theme; the stored glass, opacity and blur play no part.
void apply_window_material(shell::Application& app) {
  paint_solid_background(app, app.states().state<DesktopChromeState>().values.copy().theme);
}

// Matches the exact lower-case words: "Dark" gives none, and handle_chrome_state then drops the
// whole action.
std::optional<ChromeTheme> parse_theme(std::string_view value) {
  if (value == "dark") return ChromeTheme::Dark;
  if (value == "light") return ChromeTheme::Light;
  return std::nullopt;
}

std::optional<ChromeLayout> parse_layout(std::string_view value) {
  if (value == "expanded") return ChromeLayout::Expanded;
  if (value == "collapsed") return ChromeLayout::Collapsed;
  if (value == "minimal") return ChromeLayout::Minimal;
  if (value == "immersive") return ChromeLayout::Immersive;
  return std::nullopt;
}

void handle_chrome_state(shell::Application& app, shell::WebView&, const ActionQuery& query) {
  // All five values are required, and their order must match the names unpacked below.
  auto texts = required_values(
      query, {"theme", "layout", "reduceTransparency", "increaseContrast", "reduceMotion"});
  if (!texts) return;
  auto [theme_text, layout_text, transparency_text, contrast_text, motion_text] = *texts;
  auto theme = parse_theme(theme_text);
  auto layout = parse_layout(layout_text);
  if (!theme || !layout) return;
  auto reduce_transparency = parse_bool_param(transparency_text);
  auto increase_contrast = parse_bool_param(contrast_text);
  auto reduce_motion = parse_bool_param(motion_text);
  if (!reduce_transparency || !increase_contrast || !reduce_motion) return;
  // The fields are filled by position, and this order is not the query's: layout comes last here
  // but second there. Swapping two of the flags would still compile.
  ChromeStateValues values{*theme, *reduce_transparency, *increase_contrast, *reduce_motion,
                           *layout};
  // Stored before the window is touched, so a later apply_window_material paints the new theme.
  app.states().state<DesktopChromeState>().values.set(values);
  // Window calls are posted to the main thread. The values are captured by copy because the
  // handler may have returned by the time the closure runs.
  app.post_to_main([&app, values] {
    if (auto* window = main_window(app))
      window->set_theme(values.theme == ChromeTheme::Dark ? shell::Theme::Dark
                                                          : shell::Theme::Light);
    paint_solid_background(app, values.theme);
  });
  layout_webviews(app);
}

}  // namespace qiv
