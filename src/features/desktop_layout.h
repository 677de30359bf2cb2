#pragma once
// Places the three web views for the window's size, scale, sidebar layout and toolbar overlay,
// and tells the content page where an open toolbar surface lies (the glass-surface event).
#include <atomic>
#include <cstdint>
#include <optional>

#include "base/guarded.h"
#include "base/json.h"
#include "base/state_registry.h"
#include "base/url.h"
#include "desktop_actions/query.h"
#include "shell/shell.h"

namespace qiv {

enum class ChromeOverlayMode : uint8_t { Closed = 0, Menu, Downloads, Settings, Diagnostics, Recovery };
enum class ChromeTheme : uint8_t { Light = 0, Dark = 1 };
enum class ChromeLayout : uint8_t { Expanded = 0, Collapsed, Minimal, Immersive };

struct OverlayRect {
  uint32_t x = 0, y = 0, width = 0, height = 0;
  bool operator==(const OverlayRect&) const = default;
};

// The toolbar overlay: its mode and layout box, always read and written together (recovery
// changes them from worker threads while the toolbar reports its surfaces).
struct ChromeOverlay {
  ChromeOverlayMode mode = ChromeOverlayMode::Closed;
  std::optional<OverlayRect> rect;
};

struct ChromeStateValues {
  ChromeTheme theme = ChromeTheme::Light;
  bool reduce_transparency = false;
  bool increase_contrast = false;
  bool reduce_motion = false;
  ChromeLayout layout = ChromeLayout::Expanded;
};

// The toolbar's state: its overlay, its look and whether the content page fills the window.
struct DesktopChromeState {
  Guarded<ChromeOverlay> chrome_overlay;
  Guarded<ChromeStateValues> values;
  std::atomic<bool> content_fullscreen{false};
};

// Registers the toolbar's state at start-up.
void install_chrome_state(StateRegistry& states);

inline constexpr double TOOLBAR_HEIGHT = 56;
inline constexpr double WIDE_SIDEBAR = 236;
inline constexpr double NARROW_SIDEBAR = 76;
inline constexpr double NARROW_WINDOW = 960;
inline constexpr uint32_t MAX_RECT_VALUE = 16384;

// The frames of one layout pass, in physical pixels.
struct PhysicalRect {
  int64_t x = 0, y = 0, width = 0, height = 0;
  bool operator==(const PhysicalRect&) const = default;
};
struct LayoutPlan {
  PhysicalRect content, sidebar, toolbar;
  bool content_visible = true, sidebar_visible = true, toolbar_visible = true;
  bool fullscreen = false;
};
// Pure: the plan for a window of W × H physical pixels at scale s.
LayoutPlan plan_layout(double width, double height, double scale, ChromeOverlayMode mode,
                       ChromeLayout layout, bool content_fullscreen);
// The sidebar's logical width for a window of that logical width.
double sidebar_logical_width(double logical_window_width, ChromeLayout layout);

void layout_webviews(shell::Application& app);
// Two more passes after window creation: 50 ms and then 250 ms later.
void run_delayed_relayout(shell::Application& app);
// Any thread: records the mode and rectangle, then lays out again on the main thread and tells
// the content page.
void set_chrome_mode(shell::Application& app, ChromeOverlayMode mode,
                     std::optional<OverlayRect> rect);
// A toolbar document starts with every surface shut: once it has mounted, an overlay that its
// last document left open (a reload never reports "closed") is closed, so the window is
// uncovered again.
void close_chrome_overlay(shell::Application& app);
// Sends the glass-surface event for the stored overlay (mode and box read together).
void apply_overlay_layout(shell::Application& app);
Json build_glass_surface_detail(ChromeOverlayMode mode, const std::optional<OverlayRect>& rect,
                                double sidebar_width, double viewport_width);

std::optional<uint32_t> read_u32_param(const std::map<std::string, std::string, std::less<>>& query,
                                       std::string_view key);
void handle_chrome_overlay(shell::Application& app, shell::WebView& sender, const ActionQuery& query);
// Main thread: records whether an element of the content page is full screen and, when that
// changed, lays the views out again (the content view alone fills the window meanwhile).
void set_content_fullscreen(shell::Application& app, bool active);
// The window left full screen: so does the content page's element.
void window_left_fullscreen(shell::Application& app);
void handle_content_fullscreen(shell::Application& app, shell::WebView& sender,
                               const ActionQuery& query);

}  // namespace qiv
