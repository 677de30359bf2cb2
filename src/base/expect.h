#pragma once
// Broken invariants stop the process at once: the message goes to standard error and the
// process aborts, whatever thread it happens on. Never used for input.
#include <string_view>

namespace qiv {

[[noreturn]] void fail_fast(std::string_view message);

inline void expect(bool condition, std::string_view message) {
  if (!condition) fail_fast(message);
}

// Writes one developer-facing line to standard error ("message: detail").
void log_error(std::string_view message, std::string_view detail = {});

}  // namespace qiv
