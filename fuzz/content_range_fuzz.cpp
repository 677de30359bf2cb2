// What servers send back to a download: Content-Range, ETag, Content-Type, Retry-After and
// Location, read by the probe, the segment check and the redirect step. Input: header values
// one per line, in that order; missing lines are absent headers.
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "desktop_download/retry.h"
#include "desktop_download/transfer.h"
#include "fuzz/fuzz_check.h"

using namespace qiv;
using namespace qiv::download;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  std::vector<std::string> lines;
  size_t start = 0;
  // The <= makes empty input yield one empty line, so lines[0] below always exists. "a\n" yields
  // "a" and "". Without a newline, end becomes the size and start passes it, which ends the loop.
  while (start <= text.size() && lines.size() < 5) {
    size_t end = text.find('\n', start);
    if (end == std::string_view::npos) end = text.size();
    lines.emplace_back(text.substr(start, end - start));
    start = end + 1;
  }

  // An accepted range, written out again, must parse to the same values.
  if (auto range = parse_content_range(lines[0])) {
    std::string written = "bytes " + std::to_string(range->start) + "-" +
                          std::to_string(range->end) + "/" + std::to_string(range->total);
    auto again = parse_content_range(written);
    FUZZ_CHECK(again.has_value() && *again == *range);
  }

  static const char* kNames[] = {"Content-Range", "ETag", "Content-Type", "Retry-After",
                                 "Location"};
  http::ResponseHead head;
  // An empty line still adds its header, with an empty value; only lines past the input's end
  // leave one out.
  for (size_t i = 0; i < lines.size(); ++i) head.headers.push_back({kNames[i], lines[i]});
  for (int status : {200, 206, 301, 416, 503}) {
    head.status = status;
    auto probe = classify_probe(head);
    if (probe && probe->kind == ProbeOutcome::Kind::Ranged) {
      FUZZ_CHECK(probe->total > 0);
      // A weak ETag does not promise identical bytes, so it cannot tie the ranges of one file
      // together.
      FUZZ_CHECK(!probe->etag || (!probe->etag->empty() && !probe->etag->starts_with("W/")));
      // The segment check must accept the response that the probe took as ranged, given the
      // probe's own total and ETag.
      auto segment = check_segment_response(head, 0, 0, probe->total, probe->etag);
      FUZZ_CHECK(segment.ok());
    }
    (void)is_web_page_response(head);
    static const Url base = *Url::parse("https://dl.example.com/a/b.mp4");
    if (auto target = redirect_target(head, base)) FUZZ_CHECK(!target->href().empty());
  }
  // Index 3 is Retry-After; no property is asserted, the parser just has to survive the text.
  if (lines.size() > 3) (void)parse_retry_after(lines[3]);
  return 0;
}
