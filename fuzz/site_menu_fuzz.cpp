// The site menu a page of "main" reports: the "sections" JSON text of `content-menu`, checked
// and normalised; what it keeps is within the menu's bounds and reads back as itself.
#include <cstdint>
#include <string_view>

#include "base/json.h"
#include "base/url.h"
#include "core/desktop_service.h"
#include "features/desktop_content.h"
#include "fuzz/fuzz_check.h"

using namespace qiv;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  auto menu = validate_site_menu(text);
  if (!menu) return 0;
  FUZZ_CHECK(menu->is_array() && !menu->empty() && menu->size() <= MAX_MENU_SECTIONS);
  size_t pairs = 0;
  // Percent-encoding may make a normalised link longer than the 512 bytes a page may send, and
  // the cut at 80 characters may end a label on the space between two words, which a second
  // pass trims: such menus are kept as they are, but are not their own normal form.
  bool sendable = true;
  auto cut_on_space = [](const Json& text) {
    const auto& s = text.get_ref<const std::string&>();
    return !s.empty() && s.back() == ' ';
  };
  for (const Json& section : *menu) {
    FUZZ_CHECK(section.is_object() && section.size() == 2);
    FUZZ_CHECK(section["title"].is_string());
    sendable = sendable && !cut_on_space(section["title"]);
    FUZZ_CHECK(!section["items"].empty());
    for (const Json& item : section["items"]) {
      FUZZ_CHECK(item.is_array() && item.size() == 2);
      FUZZ_CHECK(item[0].is_string() && item[1].is_string());
      FUZZ_CHECK(!item[1].get<std::string>().empty());
      const std::string href = item[0].get<std::string>();
      sendable = sendable && href.size() <= MAX_MENU_HREF_BYTES && !cut_on_space(item[1]);
      if (href.starts_with("/")) {
        auto resolved = Url::parse(href, &public_root_url());
        FUZZ_CHECK(resolved && is_service_origin_url(*resolved));
      } else {
        auto absolute = Url::parse(href);
        FUZZ_CHECK(absolute && absolute->scheme() == "https" && !absolute->port());
      }
      ++pairs;
    }
  }
  FUZZ_CHECK(pairs <= MAX_MENU_PAIRS);
  (void)build_menu_event_script("0123456789abcdef0123456789abcdef", *menu);
  // A kept menu is already in its normal form.
  std::string kept = to_compact_json(*menu);
  if (sendable && kept.size() <= MAX_MENU_JSON_BYTES) {
    auto again = validate_site_menu(kept);
    FUZZ_CHECK(again.has_value() && *again == *menu);
  }
  return 0;
}
