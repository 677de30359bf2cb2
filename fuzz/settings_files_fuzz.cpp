// The files the application reads back at start: the download settings, the appearance
// settings and the window-state file. An accepted file writes back to text that reads as the
// same values.
#include <cstdint>
#include <string_view>

#include "desktop_download/settings.h"
#include "features/desktop_appearance.h"
#include "fuzz/fuzz_check.h"
#include "shell/gtk/gtk_support.h"

using namespace qiv;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  if (auto settings = parse_download_settings_file(text)) {
    auto again = parse_download_settings_file(serialize_download_settings(*settings));
    FUZZ_CHECK(again.has_value() && *again == *settings);
  }
  if (auto appearance = parse_appearance_file(text)) {
    auto again = parse_appearance_file(to_pretty_json(build_appearance_settings_json(*appearance)));
    FUZZ_CHECK(again.has_value() && *again == *appearance);
  }
  auto states = shell::gtk::parse_window_states(text);
  auto again = shell::gtk::parse_window_states(shell::gtk::serialize_window_states(states));
  FUZZ_CHECK(again == states);
  return 0;
}
