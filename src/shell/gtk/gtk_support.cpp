/*
 * Turns text, environment lookups and engine error codes into plain values, keeping no state
 * between calls, so the functions can run in any order. Lookups arrive as an EnvLookup, which lets
 * one piece of code read the process environment or any other table of named strings. Bad input is
 * met in two ways: folder and accelerator parsing return an Err with a message, while the readers
 * of lists and of the window-state text skip the bad entry and keep the rest. Role decisions build
 * on each other: the editing commands feed the action choice, which in turn decides what the menu
 * filter drops.
 */
#include "shell/gtk/gtk_support.h"

#include <algorithm>
#include <cctype>
#include <climits>
#include <cstdlib>
#include <initializer_list>

#include "base/json.h"

namespace qiv::shell::gtk {

namespace {

// The cast to unsigned char is needed because std::tolower is undefined for negative values, which
// bytes of non-ASCII text can be where char is signed.
std::string lower(std::string_view text) {
  std::string out(text);
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

// Accepts a letter followed by letters, digits, "+", "-" or "."; the empty string is refused
// before s[0] is read.
bool is_scheme(std::string_view s) {
  if (s.empty() || !std::isalpha(static_cast<unsigned char>(s[0]))) return false;
  return std::all_of(s.begin(), s.end(), [](char c) {
    return std::isalnum(static_cast<unsigned char>(c)) || c == '+' || c == '-' || c == '.';
  });
}

}  // namespace

// A variable that is set but empty comes back as an empty string, not nullopt, so callers that
// treat both alike must test for it. The value is copied because getenv's pointer may go stale
// when the environment changes.
EnvLookup process_env() {
  return [](const char* name) -> std::optional<std::string> {
    const char* value = std::getenv(name);
    if (!value) return std::nullopt;
    return std::string(value);
  };
}

namespace {

// With XDG_DATA_HOME="data" and HOME="/home/u" the relative value is passed over and the result is
// /home/u/.local/share. HOME is consulted only after the XDG variable fails, so a missing HOME is
// no error while that variable holds an absolute path.
Result<fs::path> user_base_folder(UserFolder kind, const EnvLookup& env) {
  const char* variable = "XDG_CONFIG_HOME";
  fs::path fallback = ".config";
  if (kind == UserFolder::Data) {
    variable = "XDG_DATA_HOME";
    fallback = fs::path(".local") / "share";
  } else if (kind == UserFolder::Cache) {
    variable = "XDG_CACHE_HOME";
    fallback = ".cache";
  }
  // XDG base directories: relative values are ignored.
  if (auto base = env(variable); base && !base->empty() && fs::path(*base).is_absolute())
    return fs::path(*base);
  auto home = env("HOME");
  if (!home || home->empty() || !fs::path(*home).is_absolute())
    return Err{std::string("the home folder is unknown: HOME is not set to an absolute path")};
  return fs::path(*home) / fallback;
}

}  // namespace

// The identifier must be relative: the path operator drops the base when its right side is
// absolute. The folder is only named here, not created.
Result<fs::path> user_folder(UserFolder kind, std::string_view identifier, const EnvLookup& env) {
  auto base = user_base_folder(kind, env);
  if (!base) return Err{base.error()};
  return *base / identifier;
}

// Splits at each "+", reads all parts but the last as modifiers and the last as the key, then
// writes GTK's form in a fixed modifier order. "Shift+Ctrl+R" therefore gives "<Control><Shift>r",
// and a repeated modifier has no further effect.
Result<Accelerator> parse_accelerator(std::string_view text) {
  std::vector<std::string> parts;
  {
    std::string_view rest = text;
    while (!rest.empty()) {
      auto plus = rest.find('+');
      // A "+" at the very end (or alone) is the key itself: "Ctrl++".
      if (plus == 0 && rest.size() == 1) {
        // For "Ctrl++" the first round takes "Ctrl" and leaves "+", which lands here as the key.
        parts.emplace_back("+");
        break;
      }
      if (plus == std::string_view::npos) {
        parts.emplace_back(rest);
        break;
      }
      parts.emplace_back(rest.substr(0, plus));
      rest.remove_prefix(plus + 1);
      // Reached by "Ctrl+": text ended right after a separator. Without this return the loop would
      // stop and "Ctrl" would be taken for the key.
      if (rest.empty()) return Err{"accelerator has no key: " + std::string(text)};
    }
  }
  if (parts.empty()) return Err{std::string("empty accelerator")};

  bool control = false, shift = false, alt = false, super = false;
  // i + 1 < parts.size() leaves the last part out without the unsigned wrap that size() - 1 risks
  // on an empty list.
  for (size_t i = 0; i + 1 < parts.size(); ++i) {
    std::string m = lower(parts[i]);
    if (m == "ctrl" || m == "control" || m == "cmdorctrl" || m == "commandorcontrol" ||
        m == "cmd" || m == "command") {
      control = true;
    } else if (m == "shift") {
      shift = true;
    } else if (m == "alt" || m == "option") {
      alt = true;
    } else if (m == "super" || m == "meta") {
      super = true;
    } else {
      return Err{"unknown accelerator modifier '" + parts[i] + "' in " + std::string(text)};
    }
  }

  const std::string& raw = parts.back();
  std::string key = lower(raw);
  std::string name;
  static const std::map<std::string, std::string> names = {
      {"plus", "plus"},         {"+", "plus"},           {"minus", "minus"},
      {"-", "minus"},           {"comma", "comma"},      {",", "comma"},
      {"period", "period"},     {".", "period"},         {"equal", "equal"},
      {"=", "equal"},           {"[", "bracketleft"},    {"]", "bracketright"},
      {"/", "slash"},           {"\\", "backslash"},     {";", "semicolon"},
      {"'", "apostrophe"},      {"`", "grave"},          {"space", "space"},
      {"tab", "Tab"},           {"enter", "Return"},     {"return", "Return"},
      {"escape", "Escape"},     {"esc", "Escape"},       {"backspace", "BackSpace"},
      {"delete", "Delete"},     {"insert", "Insert"},    {"home", "Home"},
      {"end", "End"},           {"pageup", "Page_Up"},   {"pagedown", "Page_Down"},
      {"up", "Up"},             {"down", "Down"},        {"left", "Left"},
      {"right", "Right"},
  };
  if (auto it = names.find(key); it != names.end()) {
    name = it->second;
  } else if (key.size() == 1 && std::isalnum(static_cast<unsigned char>(key[0]))) {
    name = key;
  } else if (key.size() >= 2 && key.size() <= 3 && key[0] == 'f' &&
             std::all_of(key.begin() + 1, key.end(), ::isdigit)) {
    // At most two digits get here, so stoi can neither throw nor overflow. Going through the
    // number also drops a leading zero: "F05" becomes "F5".
    int n = std::stoi(key.substr(1));
    if (n < 1 || n > 24) return Err{"unknown accelerator key '" + raw + "'"};
    name = "F" + std::to_string(n);
  } else {
    return Err{"unknown accelerator key '" + raw + "'"};
  }

  Accelerator out;
  if (control) out.gtk += "<Control>";
  if (shift) out.gtk += "<Shift>";
  if (alt) out.gtk += "<Alt>";
  if (super) out.gtk += "<Super>";
  out.gtk += name;
  // Only letters and digits have a one-character name, since punctuation has been spelled out by
  // now ("," is "comma"). Ctrl+C is left to the page, but Ctrl+Shift+C is not; with Shift only Z
  // counts, as redo.
  if (control && !alt && !super && name.size() == 1) {
    char k = name[0];
    bool editing = !shift && (k == 'c' || k == 'v' || k == 'x' || k == 'a' || k == 'z' || k == 'y');
    bool redo = shift && k == 'z';
    out.leave_to_web_view = editing || redo;
  }
  return out;
}

const char* editing_command_for(std::string_view item_id) {
  // The values are WebKit's editing command names (WEBKIT_EDITING_COMMAND_*).
  if (item_id == "undo") return "Undo";
  if (item_id == "redo") return "Redo";
  if (item_id == "cut") return "Cut";
  if (item_id == "copy") return "Copy";
  if (item_id == "paste") return "Paste";
  if (item_id == "select-all") return "SelectAll";
  return nullptr;
}

// Editing roles are recognised through editing_command_for, so a command added there is classified
// here as well. Unknown is kept apart from LeftOut because shown_menu_items drops only the latter.
StandardAction standard_action_for(std::string_view role) {
  if (editing_command_for(role)) return StandardAction::Editing;
  if (role == "quit") return StandardAction::Quit;
  if (role == "close-window") return StandardAction::CloseWindow;
  if (role == "minimize" || role == "hide") return StandardAction::Minimize;
  if (role == "zoom") return StandardAction::ToggleMaximize;
  if (role == "fullscreen") return StandardAction::Fullscreen;
  if (role == "about") return StandardAction::About;
  if (role == "services" || role == "hide-others" || role == "show-all") return StandardAction::LeftOut;
  return StandardAction::Unknown;
}

// A separator is remembered rather than copied, and written only once a shown item follows. Copy,
// separator, "services", separator, Quit thus comes out as Copy, separator, Quit.
std::vector<MenuItem> shown_menu_items(const std::vector<MenuItem>& items) {
  std::vector<MenuItem> out;
  bool separator_pending = false;
  for (const MenuItem& item : items) {
    if (item.kind == MenuItem::Kind::Separator) {
      // Nothing shown yet means the separator would lead the menu, so it is forgotten.
      separator_pending = !out.empty();
      continue;
    }
    if (!item.role.empty() && standard_action_for(item.role) == StandardAction::LeftOut) continue;
    if (separator_pending) out.push_back(MenuItem::separator());
    separator_pending = false;
    out.push_back(item);
  }
  return out;
}

std::vector<std::string> allow_list_patterns(const std::vector<std::string>& origins) {
  std::vector<std::string> out;
  for (std::string_view origin : origins) {
    // One trailing slash is forgiven; a second one stays in the host part and gets the origin
    // dropped below.
    if (!origin.empty() && origin.back() == '/') origin.remove_suffix(1);
    auto sep = origin.find("://");
    if (sep == std::string_view::npos || !is_scheme(origin.substr(0, sep))) continue;
    std::string_view host = origin.substr(sep + 3);
    // A bare origin only: no path, query, fragment, user info or wildcard.
    if (host.empty() || host.find_first_of("/?#@*") != std::string_view::npos) continue;
    out.push_back(lower(origin.substr(0, sep)) + "://" + lower(host) + "/*");
  }
  return out;
}

// Both sides are lowercased, so case does not matter. The schemes are expected without their
// colon, as the argument is compared only up to its first one.
bool is_deep_link(std::string_view arg, const std::vector<std::string>& schemes) {
  auto colon = arg.find(':');
  if (colon == std::string_view::npos || colon == 0) return false;
  std::string scheme = lower(arg.substr(0, colon));
  if (!is_scheme(scheme)) return false;
  return std::any_of(schemes.begin(), schemes.end(),
                     [&](const std::string& s) { return lower(s) == scheme; });
}

// Keeps the arguments' order, spelling and duplicates.
std::vector<std::string> deep_links_in(const std::vector<std::string>& args,
                                       const std::vector<std::string>& schemes) {
  std::vector<std::string> out;
  for (const auto& a : args)
    if (is_deep_link(a, schemes)) out.push_back(a);
  return out;
}

namespace {

// An empty value counts as absent, so a blank first name does not hide a usable second one.
std::string first_set(const EnvLookup& lookup, std::initializer_list<const char*> names) {
  for (const char* name : names) {
    auto value = lookup(name);
    if (value && !value->empty()) return *value;
  }
  return {};
}

}  // namespace

std::string activation_token_of(const EnvLookup& env) {
  return first_set(env, {"XDG_ACTIVATION_TOKEN", "DESKTOP_STARTUP_ID"});
}

std::string activation_token_in(const EnvLookup& platform_data) {
  return first_set(platform_data, {"activation-token", "desktop-startup-id"});
}

// Names and values are joined as they are, without quoting or escaping. Each cookie adds at least
// "=", so a non-empty result reliably means that a separator is due.
std::string cookie_header(const std::vector<std::pair<std::string, std::string>>& cookies) {
  std::string out;
  for (const auto& [name, value] : cookies) {
    if (!out.empty()) out += "; ";
    out += name;
    out += '=';
    out += value;
  }
  return out;
}

namespace {
// These keys are shared by the reader and the writer. Renaming one makes files already saved lose
// that field, and for width or height the whole entry.
constexpr const char* kWidth = "width";
constexpr const char* kHeight = "height";
constexpr const char* kX = "x";
constexpr const char* kY = "y";
constexpr const char* kMaximized = "maximized";
constexpr const char* kDecorated = "decorated";

// The limits are checked on the 64-bit value before it is narrowed to int. Negative numbers pass,
// since a window position may be negative; sizes get their own test in parse_window_states.
std::optional<int> int_field(const Json& j, const char* key) {
  auto it = j.find(key);
  if (it == j.end() || !it->is_number_integer()) return std::nullopt;
  auto v = it->get<int64_t>();
  if (v < -1000000 || v > 1000000) return std::nullopt;
  return static_cast<int>(v);
}
}  // namespace

WindowStates parse_window_states(std::string_view text) {
  WindowStates out;
  auto j = parse_json(text);
  if (!j || !j->is_object()) return out;
  for (auto it = j->begin(); it != j->end(); ++it) {
    const Json& entry = it.value();
    if (!entry.is_object()) continue;
    auto w = int_field(entry, kWidth), h = int_field(entry, kHeight);
    // Width and height are the only required fields; without two positive sizes the entry is
    // dropped.
    if (!w || !h || *w <= 0 || *h <= 0) continue;
    WindowGeometry g;
    g.width = *w;
    g.height = *h;
    g.x = int_field(entry, kX);
    g.y = int_field(entry, kY);
    // A position counts only as a pair, so a lone x or y is discarded while the rest of the entry
    // survives.
    if (!g.x || !g.y) g.x = g.y = std::nullopt;
    // A missing or non-boolean flag leaves the struct's default: not maximized, decorated.
    if (auto m = entry.find(kMaximized); m != entry.end() && m->is_boolean()) g.maximized = *m;
    if (auto d = entry.find(kDecorated); d != entry.end() && d->is_boolean()) g.decorated = *d;
    out[it.key()] = g;
  }
  return out;
}

// What is written reads back through parse_window_states only for positive sizes within
// int_field's limits. Labels that become equal after sanitize_utf8 share one key, and the later
// one in map order wins.
std::string serialize_window_states(const WindowStates& states) {
  Json j = Json::object();
  for (const auto& [label, g] : states) {
    Json e = Json::object();
    e[kWidth] = g.width;
    e[kHeight] = g.height;
    if (g.x && g.y) {
      e[kX] = *g.x;
      e[kY] = *g.y;
    }
    e[kMaximized] = g.maximized;
    e[kDecorated] = g.decorated;
    j[sanitize_utf8(label)] = e;
  }
  return to_pretty_json(j);
}

namespace {

// Matches one error domain and an inclusive range of codes.
struct FailureRule {
  std::string_view domain;
  int first_code, last_code;
  std::optional<LoadFailureKind> kind;  // none: given up, no failure
};

// The ranges do not overlap, so their order has no effect now; a narrower rule added for a domain
// already covered must stand before the wider one, because the first match wins.
constexpr FailureRule kFailureRules[] = {
    {"WebKitPolicyError", 102, 102, std::nullopt},  // frame load interrupted by a policy change
    {"WebKitNetworkError", 302, 302, std::nullopt},  // cancelled
    {"g-io-error-quark", 19, 19, std::nullopt},      // G_IO_ERROR_CANCELLED
    {"g-io-error-quark", 24, 24, LoadFailureKind::Timeout},  // G_IO_ERROR_TIMED_OUT
    {"g-io-error-quark", 38, 38, LoadFailureKind::Offline},  // G_IO_ERROR_NETWORK_UNREACHABLE
    // G_IO_ERROR_CONNECTION_CLOSED (the connection was lost), G_IO_ERROR_NOT_CONNECTED.
    {"g-io-error-quark", 44, 45, LoadFailureKind::Offline},
    // G_RESOLVER_ERROR_TEMPORARY_FAILURE: no name server answers, as when the network is off.
    {"g-resolver-error-quark", 1, 1, LoadFailureKind::Offline},
    {"g-tls-error-quark", INT_MIN, INT_MAX, LoadFailureKind::Secure},
};

}  // namespace

// An empty result comes only from a rule without a kind. A listed domain with an unlisted code,
// such as "g-io-error-quark" with 25, still falls through to Unreachable.
std::optional<LoadFailureKind> load_failure_kind(std::string_view domain, int code) {
  for (const auto& rule : kFailureRules) {
    if (domain == rule.domain && code >= rule.first_code && code <= rule.last_code)
      return rule.kind;
  }
  return LoadFailureKind::Unreachable;
}

}  // namespace qiv::shell::gtk
