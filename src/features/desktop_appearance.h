#pragma once
// Appearance settings: the file "desktop-appearance.json", the desktop appearance object and
// its page events, and the two appearance actions.
#include <atomic>
#include <filesystem>
#include <optional>
#include <string>

#include "base/guarded.h"
#include "base/json.h"
#include "base/result.h"
#include "base/url.h"
#include "desktop_actions/query.h"
#include "features/desktop_layout.h"
#include "shell/shell.h"

namespace qiv {

struct AppearanceSettings {
  bool glass_enabled = true;
  uint8_t background_opacity = 55;
  uint8_t blur_px = 30;
  bool operator==(const AppearanceSettings&) const = default;
};

struct DesktopAppearanceSettings {
  DesktopAppearanceSettings(std::filesystem::path p, AppearanceSettings s)
      : path(std::move(p)), settings(s) {}
  std::filesystem::path path;
  Guarded<AppearanceSettings> settings;
};

inline constexpr const char* APPEARANCE_FILE_NAME = "desktop-appearance.json";

// Set once the window material fell back to the one drawn by the page; never cleared.
extern std::atomic<bool> CSS_MATERIAL_FALLBACK;

std::optional<AppearanceSettings> validate_appearance_settings(bool glass_enabled,
                                                               uint64_t background_opacity,
                                                               uint64_t blur_px);
// Parses the file's content; none when it is not a valid settings object.
std::optional<AppearanceSettings> parse_appearance_file(std::string_view text);
// Creates the folder, reads the file (defaults when missing or invalid), registers the state.
Result<void> load_appearance_settings(shell::Application& app,
                                      const std::filesystem::path& config_dir);
AppearanceSettings read_appearance_settings(const DesktopAppearanceSettings& state);
Json build_appearance_settings_json(const AppearanceSettings& settings);
Json build_appearance_json(shell::Application& app);
// The values of an appearance action's checked query: all three keys, valid.
std::optional<AppearanceSettings> parse_appearance_action(const ActionQuery& query);
Result<void, std::string> save_appearance_settings(const std::filesystem::path& path,
                                                   const AppearanceSettings& settings);
std::string build_appearance_event_script(shell::Application& app, std::string_view token);
std::string build_appearance_saved_event_script(bool ok, const Json& appearance,
                                                std::string_view token);
void broadcast_appearance(shell::Application& app);
void handle_appearance_preview(shell::Application& app, shell::WebView& sender,
                               const ActionQuery& query);
void handle_appearance_settings(shell::Application& app, const ActionQuery& query);

// The window's own look. There is no native glass material on this platform: the window
// falls back to the material drawn by the pages once, at creation, and keeps a solid
// background colour of the toolbar's theme beneath its transparent local views.
inline constexpr shell::Rgba SOLID_DARK{18, 18, 20, 255};
inline constexpr shell::Rgba SOLID_LIGHT{242, 242, 247, 255};
void fall_back_to_css_material(shell::Application& app);
void apply_window_material(shell::Application& app);
// The toolbar's theme and layout words, exactly.
std::optional<ChromeTheme> parse_theme(std::string_view value);
std::optional<ChromeLayout> parse_layout(std::string_view value);
void handle_chrome_state(shell::Application& app, shell::WebView& sender, const ActionQuery& query);

}  // namespace qiv
