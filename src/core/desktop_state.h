#pragma once
// The states several features share, registered at start-up: the action tokens and the load
// generation and page flags of the content web view. Each feature keeps its own state in its
// own header and registers it from its own install function.
#include <atomic>
#include <cstdint>
#include <string>

namespace qiv {

// The content web view's loads as navigation, the content relay, the gate, sign-in and the
// service read them: atomics only, no lock.
struct DesktopState {
  std::atomic<uint64_t> load_generation{0};
  std::atomic<bool> main_page_ready{false};
  std::atomic<bool> main_load_started{false};
};

// Two random tokens made at start: the local token of the toolbar and sidebar, then the
// content token of "main". Never changed.
struct ActionTokens {
  std::string local;
  std::string content;
  static ActionTokens generate();
};

}  // namespace qiv
