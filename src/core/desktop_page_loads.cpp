#include "core/desktop_page_loads.h"

#include <vector>

#include "base/guarded.h"

namespace qiv {

namespace {

struct ServicePageObservers {
  Guarded<std::vector<ServicePageObserver>> observers;
};

}  // namespace

void observe_service_pages(shell::Application& app, ServicePageObserver observer) {
  app.states().state_or_emplace<ServicePageObservers>().observers.with_locked(
      [&](std::vector<ServicePageObserver>& list) { list.push_back(std::move(observer)); });
}

void notify_service_page_loaded(shell::Application& app) {
  auto* registered = app.states().try_state<ServicePageObservers>();
  if (!registered) return;
  // Called outside the lock: an observer may start work that registers another.
  auto observers = registered->observers.copy();
  for (const auto& observer : observers) observer(app);
}

}  // namespace qiv
