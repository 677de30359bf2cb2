/*
 * Draws each action token separately, so neither is derived from the other.
 */
#include "core/desktop_state.h"

#include "base/ids.h"

namespace qiv {

ActionTokens ActionTokens::generate() {
  ActionTokens tokens;
  tokens.local = uuid_v4_simple();
  tokens.content = uuid_v4_simple();
  return tokens;
}

}  // namespace qiv
