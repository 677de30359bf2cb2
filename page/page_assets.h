#pragma once

#include <string_view>

// Texts that the web views are given, built from page/ when the application is built.
namespace qiv::page_assets {

// The desktop page script template. It holds, once each and in this order, the placeholders
// "__QIV_NATIVE_TOKEN__", "__QIV_DOWNLOAD_SETTINGS__", "__QIV_DESKTOP_VERSION__",
// "__QIV_DESKTOP_APPEARANCE__" and "__QIV_DESKTOP_ROLE__", each written between double quotes;
// the caller replaces each, quotes included, by JSON text.
std::string_view desktop_page_script();

// The empty document of the toolbar and sidebar web views: exactly 446 bytes of UTF-8.
std::string_view local_page_document();

// The language switch script, one line. Its one slot is the first "{}", right after
// "const locale = "; the caller puts the locale there as a JSON string literal. The script
// stores the locale, sets the site's language cookie and reloads the page.
std::string_view locale_switch_script();

}  // namespace qiv::page_assets
