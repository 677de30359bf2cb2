#pragma once
// The managed states that start-up registers, with their initial values. Each lives until the
// process ends; handlers look them up by type through the application's state registry.
#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <deque>
#include <memory>
#include <optional>
#include <string>
#include <utility>

#include "base/guarded.h"
#include "base/json.h"
#include "base/runtime.h"
#include "base/url.h"

namespace qiv {

// The page shown in "main" as its page script last reported it.
struct ContentState {
  Url href;
  bool dark = false;
};

// The shared application state: two locks, each over its own field, and atomics outside them.
struct DesktopState {
  Guarded<std::optional<ContentState>> content_state;              // lock C
  Guarded<std::optional<Json>> content_menu;                       // lock D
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
