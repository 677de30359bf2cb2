/*
 * Writes one line per traced event to standard error and flushes it at once; a page-event script
 * is first reduced to its event name.
 */
#include "channel_trace.h"

#ifdef QIV_TRACE_CHANNEL
#include <cstdio>
#include <string>

namespace qiv {

void trace_channel(std::string_view what, std::string_view name, std::string_view view) {
  std::string line = "qiv-trace: ";
  line.append(what).append(" ").append(name).append(" ").append(view).append("\n");
  std::fwrite(line.data(), 1, line.size(), stderr);
  std::fflush(stderr);
}

void trace_page_event(std::string_view script, std::string_view view) {
  constexpr std::string_view marker = "new CustomEvent(";
  auto at = script.find(marker);
  if (at == std::string_view::npos) return trace_channel("script", "-", view);
  auto rest = script.substr(at + marker.size());
  if (rest.empty()) return;
  // Whichever quote opens the name must close it: new CustomEvent('a-b') traces a-b, and an
  // unclosed name writes nothing.
  char quote = rest.front();
  auto end = rest.find(quote, 1);
  if (end == std::string_view::npos) return;
  trace_channel("event", rest.substr(1, end - 1), view);
}

}  // namespace qiv
#endif
