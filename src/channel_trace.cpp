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

}  // namespace qiv
#endif
