#pragma once
// The three web views by name. The core speaks of `View`; the label is the shell's name of a
// view and is read or written only here and in the backends, like that of the window that holds
// the three.
#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "channel_trace.h"
#include "shell/shell.h"

namespace qiv {

enum class View : uint8_t { Main, Chrome, Sidebar };

inline constexpr std::array<View, 3> ALL_VIEWS = {View::Main, View::Chrome, View::Sidebar};
// The toolbar and the sidebar, which show the local page.
inline constexpr std::array<View, 2> LOCAL_VIEWS = {View::Chrome, View::Sidebar};

constexpr std::string_view view_label(View view) {
  switch (view) {
    case View::Main: return "main";
    case View::Chrome: return "desktop-chrome";
    case View::Sidebar: return "desktop-sidebar";
  }
  return "main";
}

constexpr std::optional<View> view_of_label(std::string_view label) {
  for (View view : ALL_VIEWS) {
    if (view_label(view) == label) return view;
  }
  return std::nullopt;
}

// The toolbar and the sidebar: the views that show the local page and hold the local token.
constexpr bool is_local_view(View view) { return view != View::Main; }

inline std::optional<View> view_of(const shell::WebView& webview) {
  return view_of_label(webview.label());
}

inline bool is_view(const shell::WebView& webview, View view) {
  return webview.label() == view_label(view);
}

inline bool is_local_view(const shell::WebView& webview) {
  auto view = view_of(webview);
  return view && is_local_view(*view);
}

inline shell::WebView* find_view(shell::Application& app, View view) {
  return app.webview(std::string(view_label(view)));
}

// A trace line of the view, by its label.
inline void trace_channel(std::string_view what, std::string_view name, View view) {
  trace_channel(what, name, view_label(view));
}

// The shell's label of the one window; a name of its own, not that of its content view.
inline constexpr std::string_view MAIN_WINDOW_LABEL = "main";

inline shell::Window* main_window(shell::Application& app) {
  return app.window(std::string(MAIN_WINDOW_LABEL));
}

}  // namespace qiv
