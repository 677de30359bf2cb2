#pragma once
// Who follows the pages "main" finishes. Modules that act on a finished page of the public
// origin register an observer, so that the navigation code calls none of them by name.
#include <functional>

#include "shell/shell.h"

namespace qiv {

using ServicePageObserver = std::function<void(shell::Application&)>;

// Any thread; observers are kept for the rest of the run.
void observe_service_pages(shell::Application& app, ServicePageObserver observer);

// Main thread: "main" has finished loading a page of the public origin. Runs every observer, in
// the order they were registered.
void notify_service_page_loaded(shell::Application& app);

}  // namespace qiv
