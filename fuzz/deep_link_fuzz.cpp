// Deep links of a launch: the links picked out of its arguments, and the sign-in return link
// read from each. Input: arguments, one per line.
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/url.h"
#include "core/desktop_service.h"
#include "desktop_auth/auth.h"
#include "fuzz/fuzz_check.h"
#include "shell/gtk/gtk_support.h"

using namespace qiv;
namespace gtk = qiv::shell::gtk;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  std::vector<std::string> args;
  size_t start = 0;
  while (start <= text.size()) {
    size_t end = text.find('\n', start);
    if (end == std::string_view::npos) end = text.size();
    args.emplace_back(text.substr(start, end - start));
    start = end + 1;
  }
  const std::vector<std::string> schemes = {std::string(DEEP_LINK_SCHEME_NAME)};
  for (const std::string& link : gtk::deep_links_in(args, schemes)) {
    FUZZ_CHECK(gtk::is_deep_link(link, schemes));
    auto url = Url::parse(link);
    if (!url) continue;
    if (auto ret = parse_auth_return_link(*url)) {
      FUZZ_CHECK(is_valid_auth_ticket(ret->ticket));
      FUZZ_CHECK(!ret->user_ticket || is_valid_auth_ticket(*ret->user_ticket));
      FUZZ_CHECK(is_service_origin_url(ret->url));
    }
  }
  return 0;
}
