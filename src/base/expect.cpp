/*
 * Writes one-line messages to standard error; fail_fast builds the line in one string, writes it
 * in one call, flushes and aborts, so it never returns.
 */
#include "base/expect.h"

#include <cstdio>
#include <cstdlib>
#include <string>

namespace qiv {

void fail_fast(std::string_view message) {
  std::string line(message);
  line.push_back('\n');
  std::fwrite(line.data(), 1, line.size(), stderr);
  std::fflush(stderr);
  std::abort();
}

void log_error(std::string_view message, std::string_view detail) {
  std::string line(message);
  line.append(detail);
  line.push_back('\n');
  std::fwrite(line.data(), 1, line.size(), stderr);
}

}  // namespace qiv
