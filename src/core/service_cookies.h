#pragma once
// The service's cookies as a web view holds them, for the requests that go out on the user's
// behalf: a download's own request and the telemetry registration.
#include <optional>
#include <string>
#include <vector>

#include "base/url.h"
#include "desktop_actions/views.h"
#include "shell/shell.h"

namespace qiv {

// The Cookie header value the view holds for each public-origin URL, in the order asked; none
// for a URL elsewhere, when the view holds none, is gone, or holds a value that could end the
// header early. One trip to the main thread for all of them, and none when no URL is on the
// public origin. Blocks until the main thread answers: never call it on the main thread.
std::vector<std::optional<std::string>> read_service_cookie_headers(shell::Application& app,
                                                                    const std::string& view_label,
                                                                    const std::vector<Url>& urls);

// The same for one URL.
std::optional<std::string> read_service_cookie_header(shell::Application& app, View view,
                                                      const Url& url);

}  // namespace qiv
