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

// Index into the zoom table; only the menu handler touches it, on the main thread.
struct DesktopZoom {
  std::atomic<size_t> index{5};
};

// The https link of the content page's last context-menu request.
struct ContextLink {
  Guarded<std::optional<Url>> link;
};

// The page shown in "main" as its page script last reported it.
struct ContentState {
  Url href;
  bool dark = false;
};

struct ExternalOpen {
  std::string url;
  MonoTime at;
};

// The shared application state: three locks, each over its own field, and atomics outside them.
struct DesktopState {
  Guarded<std::optional<ContentState>> content_state;              // lock C
  Guarded<std::optional<Json>> content_menu;                       // lock D
  std::atomic<uint64_t> load_generation{0};
  Guarded<std::optional<ExternalOpen>> last_external_open;         // lock F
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
