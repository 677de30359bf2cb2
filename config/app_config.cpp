/*
 * Fills in the application's configuration from compiled-in constants and hands out one shared
 * copy of it. The first caller has the copy built on a thread with a larger stack and waits for
 * it; later callers get the same object.
 */
#include "app_config.h"

#include <pthread.h>

#include <cstring>
#include <mutex>

#include "base/expect.h"
#include "build_settings.h"
#include "core/desktop_service.h"
#include "desktop_auth/urls.h"

namespace qiv {

// Returns a pointer into windows, valid until that vector changes, or null when no label matches
// exactly.
const WindowEntry* AppConfig::window(const std::string& label) const {
  for (const auto& w : windows) {
    if (w.label == label) return &w;
  }
  return nullptr;
}

AppConfig build_app_config() {
  // The window URL is PUBLIC_ROOT.
  (void)public_root_url("public root must be valid");
  AppConfig c;
  c.identifier = BUNDLE_IDENTIFIER;
  c.package = {PRODUCT_NAME, QIV_APP_VERSION, "Nadri", "High-performance desktop shell for Qiv Video",
               "qiv-video-desktop"};
  WindowEntry main;
  main.label = "main";
  main.url = QIV_PUBLIC_ROOT;
  main.title = PRODUCT_NAME;
  main.inner_size = {1280, 800};
  main.min_inner_size = {960, 640};
  main.center = true;
  main.background = {0, 0, 0, 0};
  c.windows.push_back(main);
  c.deep_link_schemes = {std::string(DEEP_LINK_SCHEME_NAME)};
  return c;
}

const AppConfig& build_app_config_on_large_stack() {
  static const AppConfig* built = nullptr;
  static std::once_flag once;
  std::call_once(once, [] {
    pthread_attr_t attr;
    pthread_attr_init(&attr);
    pthread_attr_setstacksize(&attr, 8 * 1024 * 1024);
    pthread_t thread;
    // The lambda captures nothing, as a C function pointer requires; it reaches built because that
    // is static.
    int rc = pthread_create(
        &thread, &attr,
        [](void*) -> void* {
          built = new AppConfig(build_app_config());  // lives as long as the process
          return nullptr;
        },
        nullptr);
    pthread_attr_destroy(&attr);
    // pthread_create returns its error number instead of setting errno, so rc goes to strerror.
    if (rc != 0)
      fail_fast(std::string("unable to create thread with 8MiB stack") + ": " + std::strerror(rc));
    // Joining inside call_once guarantees that built is set before any caller dereferences it.
    pthread_join(thread, nullptr);
  });
  return *built;
}

}  // namespace qiv
