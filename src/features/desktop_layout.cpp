/*
 * Works out the frames of the content, sidebar and toolbar views and applies them. Overlay and
 * full-screen reports end up in the shared DesktopChromeState, and layout_webviews reads that
 * state afresh on each pass. The arithmetic sits in plan_layout, which touches no view. An overlay
 * change is stored first; a main-thread task then lays the views out and tells the content page
 * where the surface lies.
 */
#include "features/desktop_layout.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <string>

#include "base/runtime.h"
#include "base/text.h"
#include "channel_trace.h"
#include "core/desktop_events.h"
#include "core/desktop_service.h"
#include "desktop_actions/query.h"
#include "desktop_actions/views.h"
#include "desktop_actions/vocabulary.h"

namespace qiv {

void install_chrome_state(StateRegistry& states) { states.emplace<DesktopChromeState>(); }

namespace {

constexpr int64_t kU32Max = std::numeric_limits<uint32_t>::max();
constexpr int64_t kI32Max = std::numeric_limits<int32_t>::max();

// Rounds halves away from zero, like the layout's rule.
int64_t round_px(double v) { return static_cast<int64_t>(std::llround(v)); }

// These names go to the page and the trace; Closed is "none" here, while parse_overlay_mode reads
// it as "closed".
const char* surface_name(ChromeOverlayMode mode) {
  switch (mode) {
    case ChromeOverlayMode::Closed: return "none";
    case ChromeOverlayMode::Menu: return "menu";
    case ChromeOverlayMode::Downloads: return "downloads";
    case ChromeOverlayMode::Settings: return "settings";
    case ChromeOverlayMode::Diagnostics: return "diagnostics";
    case ChromeOverlayMode::Recovery: return "recovery";
  }
  return "none";
}

std::optional<ChromeOverlayMode> parse_overlay_mode(std::string_view v) {
  if (v == "closed") return ChromeOverlayMode::Closed;
  if (v == "menu") return ChromeOverlayMode::Menu;
  if (v == "downloads") return ChromeOverlayMode::Downloads;
  if (v == "settings") return ChromeOverlayMode::Settings;
  if (v == "diagnostics") return ChromeOverlayMode::Diagnostics;
  if (v == "recovery") return ChromeOverlayMode::Recovery;
  return std::nullopt;
}

void place(shell::WebView& view, const PhysicalRect& r, double s) {
  view.set_bounds({static_cast<double>(r.x) / s, static_cast<double>(r.y) / s,
                   static_cast<double>(r.width) / s, static_cast<double>(r.height) / s});
}

}  // namespace

// A window of exactly 960 already counts as wide. In a wide window only Expanded gets 236; the
// other layouts get 76.
double sidebar_logical_width(double logical_window_width, ChromeLayout layout) {
  if (logical_window_width < NARROW_WINDOW) return NARROW_SIDEBAR;
  return layout == ChromeLayout::Expanded ? WIDE_SIDEBAR : NARROW_SIDEBAR;
}

// Example: 1500 × 900 at scale 1.5 with Expanded is 1000 logical pixels wide, so the sidebar takes
// 236 × 1.5 = 354, the toolbar 84 and the content 1146 × 816.
LayoutPlan plan_layout(double W, double H, double s, ChromeOverlayMode mode, ChromeLayout layout,
                       bool content_fullscreen) {
  const auto w = static_cast<int64_t>(W);
  const auto h = static_cast<int64_t>(H);
  double L = sidebar_logical_width(W / s, layout);
  // The cap of w - 1 leaves the content at least one column: at w = 100 and scale 2 the sidebar
  // wants 152 but gets 99. The floor of 1 keeps the width positive even for an empty window.
  int64_t S = std::min(std::max<int64_t>(w - 1, 1), std::max<int64_t>(round_px(L * s), 1));
  int64_t T = std::clamp<int64_t>(round_px(TOOLBAR_HEIGHT * s), 1, kU32Max);
  int64_t CW = std::max<int64_t>(w - S, 1);
  int64_t CH = std::max<int64_t>(h - T, 1);
  // Any open overlay stretches the toolbar view over the full window height, since a surface can't
  // draw outside its own view.
  int64_t TH = mode == ChromeOverlayMode::Closed ? T : std::max<int64_t>(h, 1);

  LayoutPlan plan;
  // Recovery wins over full screen, which would hide the toolbar view that shows it. The early
  // return leaves the sidebar and toolbar frames at zero, so a caller must test fullscreen before
  // placing those two.
  if (mode != ChromeOverlayMode::Recovery && content_fullscreen) {
    plan.fullscreen = true;
    plan.content = {0, 0, w, h};
    plan.sidebar_visible = false;
    plan.toolbar_visible = false;
    return plan;
  }
  plan.content = {std::min(S, kI32Max), std::min(T, kI32Max), CW, CH};
  plan.sidebar = {0, std::min(T, kI32Max), S, CH};
  plan.toolbar = {0, 0, w, TH};
  plan.content_visible = plan.sidebar_visible = mode != ChromeOverlayMode::Recovery;
  return plan;
}

void layout_webviews(shell::Application& app) {
  auto* window = main_window(app);
  auto* main = find_view(app, View::Main);
  auto* chrome = find_view(app, View::Chrome);
  auto* sidebar = find_view(app, View::Sidebar);
  if (!window || !main || !chrome || !sidebar) return;
  double s = window->scale_factor();
  // Written as !(s > 0) so that NaN is caught along with zero and negative scales; the scale is a
  // divisor further down.
  if (!(s > 0) || !std::isfinite(s)) s = 1.0;
  shell::Size inner = window->inner_size();
  auto& state = app.states().state<DesktopChromeState>();
  auto mode = state.chrome_overlay.copy().mode;
  auto layout = state.values.copy().layout;
  // The inner size is logical, so it is scaled up here. plan_layout truncates to integers; without
  // the rounding a product just under a whole number would lose a pixel.
  LayoutPlan plan = plan_layout(std::round(inner.width * s), std::round(inner.height * s), s, mode,
                                layout, state.content_fullscreen.load());
  // The element alone fills the screen: the window's menu bar goes with the other views.
  window->set_menu_bar_visible(!plan.fullscreen);
  if (plan.fullscreen) {
    place(*main, plan.content, s);
    main->set_visible(true);
    sidebar->set_visible(false);
    chrome->set_visible(false);
    trace_channel("layout", "fullscreen", View::Main);
    return;
  }
  // Frames are set before visibility, so a view hidden during full screen already has its new
  // place when it is shown.
  place(*main, plan.content, s);
  place(*sidebar, plan.sidebar, s);
  place(*chrome, plan.toolbar, s);
  // The sidebar's width and the toolbar's height in logical pixels.
  trace_channel("layout", std::to_string(std::lround(plan.sidebar.width / s)), View::Sidebar);
  trace_channel("layout", std::to_string(std::lround(plan.toolbar.height / s)), View::Chrome);
  main->set_visible(plan.content_visible);
  sidebar->set_visible(plan.sidebar_visible);
  chrome->set_visible(true);
  // The order matters: the toolbar is raised last and ends on top, because with an overlay open
  // its frame covers the other two views.
  sidebar->raise_to_top();
  chrome->raise_to_top();
}

// The second wait starts when the first ends, so the passes come about 50 and 300 ms after the
// call.
void run_delayed_relayout(shell::Application& app) {
  app.runtime().after(std::chrono::milliseconds(50), [&app] {
    app.post_to_main([&app] { layout_webviews(app); });
    app.runtime().after(std::chrono::milliseconds(250), [&app] {
      app.post_to_main([&app] { layout_webviews(app); });
    });
  });
}

void set_chrome_mode(shell::Application& app, ChromeOverlayMode mode,
                     std::optional<OverlayRect> rect) {
  // A box passed with Closed is dropped, so a closed overlay has none. The write precedes the
  // post, and the task reads the state rather than captured values, so after two quick changes
  // neither pass brings back the older one.
  app.states().state<DesktopChromeState>().chrome_overlay.set(
      ChromeOverlay{mode, mode != ChromeOverlayMode::Closed ? rect : std::nullopt});
  // The surface and its box as the page laid it out: the end-to-end tests click inside it.
  std::string traced = surface_name(mode);
  if (rect && mode != ChromeOverlayMode::Closed)
    traced += " " + std::to_string(rect->x) + "," + std::to_string(rect->y) + "," +
              std::to_string(rect->width) + "," + std::to_string(rect->height);
  trace_channel("overlay", traced, View::Chrome);
  app.post_to_main([&app] {
    // A tooltip of the bar would lie over the surface that opens (its button's lies over the
    // language menu's first row), or stay over the page once the view shrinks.
    if (auto* chrome = find_view(app, View::Chrome)) chrome->hide_tooltip();
    layout_webviews(app);
    apply_overlay_layout(app);
  });
}

void close_chrome_overlay(shell::Application& app) {
  if (app.states().state<DesktopChromeState>().chrome_overlay.copy().mode == ChromeOverlayMode::Closed)
    return;
  set_chrome_mode(app, ChromeOverlayMode::Closed, std::nullopt);
}

// Moves the box from window to content coordinates: with a 236 sidebar, x 300 and y 64 become 64
// and 8. A box over the sidebar gets a negative x, such as -226 for 10.
Json build_glass_surface_detail(ChromeOverlayMode mode, const std::optional<OverlayRect>& rect,
                                double sidebar_width, double viewport_width) {
  Json detail = Json::object();
  if (rect) {
    Json r = Json::object();
    r["height"] = rect->height;
    r["width"] = rect->width;
    r["x"] = static_cast<double>(rect->x) - sidebar_width;
    r["y"] = static_cast<double>(rect->y) - TOOLBAR_HEIGHT;
    detail["rect"] = r;
  } else {
    detail["rect"] = nullptr;
  }
  detail["surface"] = surface_name(mode);
  // JSON has no form for infinity or NaN, so such a width is sent as null.
  detail["viewportWidth"] = std::isfinite(viewport_width) ? Json(viewport_width) : Json(nullptr);
  return detail;
}

void apply_overlay_layout(shell::Application& app) {
  auto [mode, rect] = app.states().state<DesktopChromeState>().chrome_overlay.copy();
  double L = 0, V = 0;
  if (auto* window = main_window(app)) {
    double s = window->scale_factor();
    if (!(s > 0)) s = 1.0;
    // Rounds to whole physical pixels as layout_webviews does, so both choose the sidebar width
    // from the same window width.
    double logical_width = std::round(window->inner_size().width * s) / s;
    L = sidebar_logical_width(logical_width,
                              app.states().state<DesktopChromeState>().values.copy().layout);
    V = std::max(0.0, logical_width - L);
  }
  if (!main_on_public_origin(app)) return;
  send_page_event(app, View::Main, GLASS_SURFACE_EVENT,
                  build_glass_surface_detail(mode, rect, L, V));
}

// The limit of 16384 is inclusive, and it is tested before the cast so that the narrowing can't
// lose bits.
std::optional<uint32_t> read_u32_param(const ActionQuery& query, std::string_view key) {
  auto value = query_value(query, key);
  if (!value) return std::nullopt;
  auto n = parse_decimal_u64(*value);
  if (!n || *n > MAX_RECT_VALUE) return std::nullopt;
  return static_cast<uint32_t>(*n);
}

void handle_chrome_overlay(shell::Application& app, shell::WebView&, const ActionQuery& query) {
  auto mode_text = query_value(query, "mode");
  if (!mode_text) return;
  auto mode = parse_overlay_mode(*mode_text);
  if (!mode) return;
  int present = 0;
  // The box is all or nothing. No key means a mode without a box; one to three keys refuse the
  // whole request and leave the overlay as it was.
  for (auto key : {"x", "y", "width", "height"}) present += query.count(key) ? 1 : 0;
  if (present == 0) {
    set_chrome_mode(app, *mode, std::nullopt);
    return;
  }
  if (present != 4) return;
  auto x = read_u32_param(query, "x"), y = read_u32_param(query, "y");
  auto w = read_u32_param(query, "width"), h = read_u32_param(query, "height");
  // Zero is a valid position but not a valid size.
  if (!x || !y || !w || !h || *w == 0 || *h == 0) return;
  // The surface's box as the page measured it: the end-to-end tests read where it hangs.
  trace_channel("overlay",
                std::string(*mode_text) + " " + std::to_string(*x) + "," + std::to_string(*y) + "," +
                    std::to_string(*w) + "," + std::to_string(*h),
                View::Chrome);
  set_chrome_mode(app, *mode, OverlayRect{*x, *y, *w, *h});
}

void set_content_fullscreen(shell::Application& app, bool active) {
  // The exchange stores and compares in one step, so a repeated report of the same value causes no
  // further layout.
  if (app.states().state<DesktopChromeState>().content_fullscreen.exchange(active) == active) return;
  layout_webviews(app);
}

void window_left_fullscreen(shell::Application& app) {
  if (!app.states().state<DesktopChromeState>().content_fullscreen.load()) return;
  // The page's element leaves full screen with the window; the page then says so itself.
  if (auto* main = find_view(app, View::Main))
    main->evaluate_script("if (document.fullscreenElement) document.exitFullscreen();");
  // The flag is cleared without waiting for the page. Its own later report of false then finds
  // nothing changed and stops in the exchange.
  set_content_fullscreen(app, false);
}

void handle_content_fullscreen(shell::Application& app, shell::WebView&,
                               const ActionQuery& query) {
  // The engine keeps the content view beside the sidebar and under the toolbar while an
  // element is full screen: the layout gives it the whole window for that time.
  auto active = parse_optional_bool(query_value(query, "active"));
  if (!active) return;
  set_content_fullscreen(app, *active);
}

}  // namespace qiv
