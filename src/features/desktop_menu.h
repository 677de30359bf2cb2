#pragma once
// The application menu bar in six languages, its event handler and the page zoom of the
// content web view.
#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/state_registry.h"
#include "shell/shell.h"

namespace qiv {

// Index into the zoom table; only the menu handler touches it, on the main thread.
struct DesktopZoom {
  std::atomic<size_t> index{5};
};

// Registers the zoom index at start-up.
void install_zoom_state(StateRegistry& states);

enum class MenuLanguage { English, Vietnamese, Korean, Japanese, SimplifiedChinese, TraditionalChinese };

// The words of the menu bar, in its order; each language's table lists them in this order.
enum class MenuLabel : uint8_t {
  About, Settings, Services, Hide, HideOthers, ShowAll, Quit,
  Edit, Undo, Redo, Cut, Copy, Paste, SelectAll, SearchVideos,
  View, ReloadPage, ActualSize, ZoomIn, ZoomOut, EnterFullScreen,
  History, Back, Forward, Home,
  Window, Minimize, Zoom, CloseWindow,
};
inline constexpr size_t MENU_LABEL_COUNT = static_cast<size_t>(MenuLabel::CloseWindow) + 1;

// One word of the menu bar in one language.
std::string_view menu_label(MenuLanguage language, MenuLabel key);

// The first of the system's preferred languages that decides; English when none does.
MenuLanguage choose_menu_language(const std::vector<std::string>& preferred);

// The zoom table of "main": eleven factors from 0.5 to 2.0, starting at index 5 (1.0).
inline constexpr std::array<double, 11> ZOOM_FACTORS = {0.5, 0.67, 0.75, 0.8, 0.9, 1.0,
                                                        1.1, 1.25, 1.5, 1.75, 2.0};
inline constexpr size_t ZOOM_RESET_INDEX = 5;

// The menu bar, built once at start in the language of the system.
shell::MenuModel build_menu_bar(shell::Application& app);
shell::MenuModel build_menu_bar(MenuLanguage language);

// Every activated item that carries an id of the application, on the main thread.
void handle_menu_event(shell::Application& app, const std::string& id);
// Whether the id is one of the menu bar's own items that `handle_menu_event` carries out.
bool is_menu_action_id(std::string_view id);

}  // namespace qiv
