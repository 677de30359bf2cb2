// Resume records as a later run finds them on disk: the file's text, parsed and validated; a
// record that is accepted writes back to the same text, and the choice between the record and
// its temporary always yields a valid record or none. The input's first eight bytes also plan
// a fresh download, whose plan must be a valid record.
#include <cstdint>
#include <cstring>
#include <string_view>

#include "desktop_download/resume.h"
#include "fuzz/fuzz_check.h"

using namespace qiv::download;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  auto record = parse_resume_record(text);
  if (record) {
    FUZZ_CHECK(resume_record_is_valid(*record));
    auto again = parse_resume_record(serialize_resume_record(*record));
    FUZZ_CHECK(again.has_value() && *again == *record);
    ResumeRecord newer = *record;
    newer.generation += 1;
    auto picked = pick_resume_record({record, newer}, record->identity, record->total,
                                     record->etag, record->total);
    FUZZ_CHECK(picked.has_value() && picked->generation == std::max(newer.generation,
                                                                    record->generation));
    FUZZ_CHECK(!pick_resume_record({record, std::nullopt}, record->identity, record->total,
                                   record->etag, record->total - 1));
  }

  if (size >= 9) {
    uint64_t total = 0;
    std::memcpy(&total, data, sizeof total);
    unsigned threads = 1 + data[8] % MAX_RESUME_SEGMENTS;
    if (total > 0) {
      ResumeRecord plan{0, "https://host/f", total, "\"e\"", plan_segments(total, threads)};
      FUZZ_CHECK(resume_record_is_valid(plan));
      FUZZ_CHECK(plan.segments.size() <= threads);
    }
  }
  return 0;
}
