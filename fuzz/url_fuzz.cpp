// The WHATWG URL parser, the form-urlencoded format and domain-to-ASCII. Input: the URL text,
// optionally followed by a NUL byte and a base URL text.
#include <cstdint>
#include <string>
#include <string_view>

#include "base/url.h"
#include "fuzz/fuzz_check.h"

using qiv::Url;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  std::string_view input = text, base_text;
  bool has_base = false;
  if (auto nul = text.find('\0'); nul != std::string_view::npos) {
    input = text.substr(0, nul);
    base_text = text.substr(nul + 1);
    has_base = true;
  }
  std::optional<Url> base;
  if (has_base) base = Url::parse(base_text);

  auto url = Url::parse(input, base ? &*base : nullptr);
  if (url) {
    // A serialisation reads back as itself.
    auto again = Url::parse(url->href());
    FUZZ_CHECK(again.has_value());
    FUZZ_CHECK(again->href() == url->href());
    (void)url->origin();
    (void)url->without_fragment();

    // The query's pairs survive a round through the serializer, also when set back.
    auto pairs = qiv::form_urlencoded_parse(url->query().value_or(""));
    auto encoded = qiv::form_urlencoded_serialize(pairs);
    FUZZ_CHECK(qiv::form_urlencoded_parse(encoded) == pairs);
    Url copy = *url;
    copy.set_query(encoded);
    auto reparsed = Url::parse(copy.href());
    FUZZ_CHECK(reparsed.has_value());
    FUZZ_CHECK(reparsed->href() == copy.href());
  }

  // Domain-to-ASCII is idempotent on its own output.
  if (input.size() <= 512) {
    if (auto ascii = qiv::domain_to_ascii(input)) {
      auto twice = qiv::domain_to_ascii(*ascii);
      FUZZ_CHECK(twice.has_value() && *twice == *ascii);
    }
  }
  return 0;
}
