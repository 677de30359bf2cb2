#include "desktop_actions/vocabulary.h"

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

}  // namespace qiv
