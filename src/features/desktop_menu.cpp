/*
 * Builds the menu bar in one of six languages and carries out its items on the content web view.
 * The system's preferred languages select a row of a compile-time word table, and the whole menu
 * model is built from that row, with a string id on each command. An activated id comes back to
 * the handler, which offers it to the context menu first and then looks it up in a table of
 * functions. Those run a script in the main view, load the home page, send a command to the
 * toolbar or step the zoom. The zoom index is the one piece of state kept here between events, so
 * it has to be registered before a zoom item runs.
 */
#include "features/desktop_menu.h"

#include <algorithm>

#include "core/desktop_service.h"
#include "desktop_actions/views.h"
#include "features/desktop_commands.h"
#include "features/desktop_context_menu.h"

namespace qiv {

// The index starts from its default member value, 5, which is also ZOOM_RESET_INDEX; change both
// together, or the first zoom step starts from the wrong factor.
void install_zoom_state(StateRegistry& states) { states.emplace<DesktopZoom>(); }

namespace {

// One table per language, in the order of `MenuLabel`.
constexpr std::array<std::array<std::string_view, MENU_LABEL_COUNT>, 6> kLabels = {{
    // English
    {{
        "About Qiv Video",
        "Settings…",
        "Services",
        "Hide Qiv Video",
        "Hide Others",
        "Show All",
        "Quit Qiv Video",
        "Edit",
        "Undo",
        "Redo",
        "Cut",
        "Copy",
        "Paste",
        "Select All",
        "Search Videos",
        "View",
        "Reload Page",
        "Actual Size",
        "Zoom In",
        "Zoom Out",
        "Enter Full Screen",
        "History",
        "Back",
        "Forward",
        "Home",
        "Window",
        "Minimize",
        "Zoom",
        "Close Window",
    }},
    // Vietnamese
    {{
        "Giới thiệu về Qiv Video",
        "Cài đặt…",
        "Dịch vụ",
        "Ẩn Qiv Video",
        "Ẩn các mục khác",
        "Hiện tất cả",
        "Thoát Qiv Video",
        "Sửa",
        "Hoàn tác",
        "Làm lại",
        "Cắt",
        "Sao chép",
        "Dán",
        "Chọn tất cả",
        "Tìm video",
        "Xem",
        "Tải lại trang",
        "Kích thước thực",
        "Phóng to",
        "Thu nhỏ",
        "Vào chế độ toàn màn hình",
        "Lịch sử",
        "Quay lại",
        "Tiến tới",
        "Trang chủ",
        "Cửa sổ",
        "Thu nhỏ cửa sổ",
        "Thu phóng",
        "Đóng cửa sổ",
    }},
    // Korean
    {{
        "Qiv Video에 관하여",
        "설정…",
        "서비스",
        "Qiv Video 가리기",
        "기타 가리기",
        "모두 보기",
        "Qiv Video 종료",
        "편집",
        "실행 취소",
        "실행 복귀",
        "오려두기",
        "복사하기",
        "붙여넣기",
        "전체 선택",
        "동영상 검색",
        "보기",
        "페이지 새로 고침",
        "실제 크기",
        "확대",
        "축소",
        "전체 화면 시작",
        "방문 기록",
        "뒤로",
        "앞으로",
        "홈",
        "윈도우",
        "최소화",
        "확대/축소",
        "윈도우 닫기",
    }},
    // Japanese
    {{
        "Qiv Video について",
        "設定…",
        "サービス",
        "Qiv Video を非表示",
        "ほかを非表示",
        "すべてを表示",
        "Qiv Video を終了",
        "編集",
        "取り消す",
        "やり直す",
        "カット",
        "コピー",
        "ペースト",
        "すべてを選択",
        "動画を検索",
        "表示",
        "ページを再読み込み",
        "実際のサイズ",
        "拡大",
        "縮小",
        "フルスクリーンにする",
        "履歴",
        "戻る",
        "進む",
        "ホーム",
        "ウインドウ",
        "しまう",
        "拡大／縮小",
        "ウインドウを閉じる",
    }},
    // SimplifiedChinese
    {{
        "关于 Qiv Video",
        "设置…",
        "服务",
        "隐藏 Qiv Video",
        "隐藏其他",
        "全部显示",
        "退出 Qiv Video",
        "编辑",
        "撤销",
        "重做",
        "剪切",
        "拷贝",
        "粘贴",
        "全选",
        "搜索视频",
        "显示",
        "重新载入页面",
        "实际大小",
        "放大",
        "缩小",
        "进入全屏幕",
        "历史记录",
        "后退",
        "前进",
        "首页",
        "窗口",
        "最小化",
        "缩放",
        "关闭窗口",
    }},
    // TraditionalChinese
    {{
        "關於 Qiv Video",
        "設定…",
        "服務",
        "隱藏 Qiv Video",
        "隱藏其他",
        "顯示全部",
        "結束 Qiv Video",
        "編輯",
        "還原",
        "重做",
        "剪下",
        "拷貝",
        "貼上",
        "全選",
        "搜尋影片",
        "顯示方式",
        "重新載入頁面",
        "實際大小",
        "放大",
        "縮小",
        "進入全螢幕",
        "瀏覽記錄",
        "上一頁",
        "下一頁",
        "首頁",
        "視窗",
        "縮到最小",
        "縮放",
        "關閉視窗",
    }},
}};

// The application menu's title is the product name in every language.
constexpr const char* kAppMenuTitle = "Qiv Video";

// A text shorter than the prefix is no match: substr cuts at the end of the text, so "zh" compared
// with "zh-tw" gives false.
bool starts_with(std::string_view text, std::string_view prefix) {
  return text.substr(0, prefix.size()) == prefix;
}

// Handles three menu ids with one function: the id picks the new index, which is stored and then
// turned into a factor for the view. From index 5, "zoom-in" stores 6 and sets 1.1.
void apply_zoom_step(shell::Application& app, shell::WebView& main, std::string_view id) {
  auto& zoom = app.states().state<DesktopZoom>();
  // One plain load and one plain store: only the main thread ever touches the index.
  size_t index = zoom.index.load();
  if (id == "zoom-in") {
    // Stays on the last factor: at index 10 this is min(11, 10), so 2.0 is set again.
    index = std::min(index + 1, ZOOM_FACTORS.size() - 1);
  } else if (id == "zoom-out") {
    // The index is unsigned, so 0 must be tested before subtracting; 0 - 1 would wrap to a huge
    // index past the table.
    index = index == 0 ? 0 : index - 1;
  } else {
    // Reached for "zoom-reset", the one other id that the action table pairs with this function.
    index = ZOOM_RESET_INDEX;
  }
  zoom.index.store(index);
  main.set_zoom(ZOOM_FACTORS[index]);
}

}  // namespace

// Both enums serve as plain indices without a range check, so the rows must follow MenuLanguage
// and the words MenuLabel. Vietnamese (1) with Undo (8) gives "Hoàn tác". A new label needs a word
// at the same place in all six rows; a row that is one word short still compiles and ends in an
// empty text. The view points at string literals and stays valid for the whole run.
std::string_view menu_label(MenuLanguage language, MenuLabel key) {
  return kLabels[static_cast<size_t>(language)][static_cast<size_t>(key)];
}

// Walks the list in the user's order and returns at the first tag that names a supported language;
// other tags are passed over. With "fr-FR" then "zh_HK", the first decides nothing and the second
// becomes "zh-hk", which gives TraditionalChinese.
MenuLanguage choose_menu_language(const std::vector<std::string>& preferred) {
  for (const auto& raw : preferred) {
    if (raw.empty()) continue;
    std::string tag = raw;
    // Brings tags such as "zh_TW" and "zh-TW" to one form, "zh-tw", so that the lower-case
    // prefixes below match both. Just ASCII letters are changed, independent of the process
    // locale.
    for (char& c : tag) {
      if (c == '_') c = '-';
      if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    }
    // The Traditional tests must come before the two-letter test, which would take any "zh" tag as
    // Simplified. The script wins over the region: "zh-Hans-TW" matches none of these prefixes and
    // ends as SimplifiedChinese.
    if (starts_with(tag, "zh-hant")) return MenuLanguage::TraditionalChinese;
    if (starts_with(tag, "zh-tw") || starts_with(tag, "zh-hk") || starts_with(tag, "zh-mo"))
      return MenuLanguage::TraditionalChinese;
    if (tag.size() == 1) continue;
    // The first two characters decide, so region and script do not matter here: "en-US" and
    // "en-GB" both give English.
    std::string_view two = std::string_view(tag).substr(0, 2);
    if (two == "zh") return MenuLanguage::SimplifiedChinese;
    if (two == "ja") return MenuLanguage::Japanese;
    if (two == "ko") return MenuLanguage::Korean;
    if (two == "vi") return MenuLanguage::Vietnamese;
    if (two == "en") return MenuLanguage::English;
  }
  // Reached when the list is empty or holds no supported language.
  return MenuLanguage::English;
}

// Builds the model from the language alone, without an application. Items made with `action` carry
// an id that must have a row in `kMenuActions`, or choosing them does nothing; items made with
// `standard` have no row there.
shell::MenuModel build_menu_bar(MenuLanguage language) {
  using shell::MenuItem;
  using enum MenuLabel;
  // Makes an owned string from the table's view, so the items do not depend on the table.
  auto label = [language](MenuLabel key) { return std::string(menu_label(language, key)); };
  // Ctrl stands where the Command key stands on macOS. The text-editing keys are shown but
  // left to the focused web page, so that a text field keeps its own copy, paste and undo.
  constexpr bool kHint = true;

  std::vector<MenuItem> app_menu = {
      MenuItem::standard("about", label(About)),
      MenuItem::separator(),
      MenuItem::action("settings", label(Settings), "Ctrl+,"),
      MenuItem::separator(),
      MenuItem::standard("services", label(Services)),
      MenuItem::separator(),
      MenuItem::standard("hide", label(Hide), "Ctrl+H"),
      MenuItem::standard("hide-others", label(HideOthers), "Ctrl+Alt+H"),
      MenuItem::standard("show-all", label(ShowAll)),
      MenuItem::separator(),
      MenuItem::standard("quit", label(Quit), "Ctrl+Q"),
  };
  std::vector<MenuItem> edit_menu = {
      MenuItem::standard("undo", label(Undo), "Ctrl+Z", kHint),
      MenuItem::standard("redo", label(Redo), "Ctrl+Shift+Z", kHint),
      MenuItem::separator(),
      MenuItem::standard("cut", label(Cut), "Ctrl+X", kHint),
      MenuItem::standard("copy", label(Copy), "Ctrl+C", kHint),
      MenuItem::standard("paste", label(Paste), "Ctrl+V", kHint),
      MenuItem::standard("select-all", label(SelectAll), "Ctrl+A", kHint),
      MenuItem::separator(),
      MenuItem::action("search", label(SearchVideos), "Ctrl+K"),
  };
  std::vector<MenuItem> view_menu = {
      MenuItem::action("reload", label(ReloadPage), "Ctrl+R"),
      MenuItem::separator(),
      MenuItem::action("zoom-reset", label(ActualSize), "Ctrl+0"),
      MenuItem::action("zoom-in", label(ZoomIn), "Ctrl+="),
      MenuItem::action("zoom-out", label(ZoomOut), "Ctrl+-"),
      MenuItem::separator(),
      MenuItem::standard("fullscreen", label(EnterFullScreen), "F11"),
  };
  std::vector<MenuItem> history_menu = {
      MenuItem::action("back", label(Back), "Ctrl+["),
      MenuItem::action("forward", label(Forward), "Ctrl+]"),
      MenuItem::separator(),
      MenuItem::action("home", label(Home), "Ctrl+Shift+H"),
  };
  std::vector<MenuItem> window_menu = {
      MenuItem::standard("minimize", label(Minimize), "Ctrl+M"),
      MenuItem::standard("zoom", label(Zoom)),
      MenuItem::separator(),
      MenuItem::standard("close-window", label(CloseWindow), "Ctrl+W"),
  };
  // The order here is the order of the menus in the model. The vectors are moved because they are
  // not used again.
  return {
      MenuItem::submenu(kAppMenuTitle, std::move(app_menu)),
      MenuItem::submenu(label(Edit), std::move(edit_menu)),
      MenuItem::submenu(label(View), std::move(view_menu)),
      MenuItem::submenu(label(History), std::move(history_menu)),
      MenuItem::submenu(label(Window), std::move(window_menu)),
  };
}

// The language is read at this one point, so a later change of the preferred languages does not
// alter a model that was already built.
shell::MenuModel build_menu_bar(shell::Application& app) {
  return build_menu_bar(choose_menu_language(app.preferred_languages()));
}

namespace {

// Ties a menu id to its function. The id is passed on to the function, which lets one function
// serve several items, as the zoom and toolbar commands do.
struct MenuAction {
  std::string_view id;
  // A plain function pointer: the lambdas in the table capture nothing and convert to it, which
  // lets the table be constexpr.
  void (*run)(shell::Application& app, shell::WebView& main, std::string_view id);
};

// Must cover the ids that `build_menu_bar` gives to its `action` items. Ids are compared exactly,
// and the first match wins.
constexpr MenuAction kMenuActions[] = {
    {"back", [](shell::Application&, shell::WebView& main, std::string_view) {
       main.evaluate_script("window.history.back()");
     }},
    {"forward", [](shell::Application&, shell::WebView& main, std::string_view) {
       main.evaluate_script("window.history.forward()");
     }},
    {"reload", [](shell::Application&, shell::WebView& main, std::string_view) {
       main.evaluate_script("window.location.reload()");
     }},
    // Straight home, unlike the toolbar's button: the recovery state is left alone.
    {"home", [](shell::Application&, shell::WebView& main, std::string_view) { main.load_url(PUBLIC_ROOT, shell::UserAsked::Yes); }},
    {"search", [](shell::Application& app, shell::WebView&, std::string_view id) { send_chrome_command(app, id); }},
    {"settings", [](shell::Application& app, shell::WebView&, std::string_view id) { send_chrome_command(app, id); }},
    {"zoom-in", apply_zoom_step},
    {"zoom-out", apply_zoom_step},
    {"zoom-reset", apply_zoom_step},
};

// Returns a pointer into the static table, valid for the whole run, or null for an unknown id.
const MenuAction* find_menu_action(std::string_view id) {
  for (const auto& action : kMenuActions)
    if (action.id == id) return &action;
  return nullptr;
}

}  // namespace

// Uses the same lookup as the event handler, so the two cannot disagree about which ids are known.
bool is_menu_action_id(std::string_view id) { return find_menu_action(id) != nullptr; }

void handle_menu_event(shell::Application& app, const std::string& id) {
  // The context menu's items act on the remembered link and need no web view.
  if (handle_context_menu_event(app, id)) return;

  // The actions take the view by reference, so none runs without it, not even "search" and
  // "settings", which do not use it. An id without a row in the table is ignored.
  auto* main = find_view(app, View::Main);
  if (!main) return;
  if (const MenuAction* action = find_menu_action(id)) action->run(app, *main, id);
}

}  // namespace qiv
