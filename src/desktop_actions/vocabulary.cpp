#include "desktop_actions/vocabulary.h"

#include "base/expect.h"

namespace qiv {

namespace {

// The rows, written by the page build from vocabulary.json.
#include "action_vocabulary.inc"

}  // namespace

std::span<const ActionRow> action_rows() { return kActionRows; }

const ActionRow* find_action_row(std::string_view kind) {
  for (const auto& row : kActionRows) {
    if (row.kind == kind) return &row;
  }
  return nullptr;
}

std::span<const PageEventName> page_events() { return kPageEvents; }

std::string_view page_event(std::string_view name) {
  for (const auto& entry : kPageEvents) {
    if (entry.name == name) return entry.event;
  }
  expect(false, "the page event is not in the vocabulary");
  return {};
}

}  // namespace qiv
