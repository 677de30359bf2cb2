#include "core/service_cookies.h"

#include <future>
#include <memory>
#include <utility>

#include "base/http_client.h"
#include "core/desktop_service.h"
#include "desktop_actions/views.h"

namespace qiv {

namespace {

// One reading on the main thread: the URLs are asked one after another, each once the answer
// before it is in.
struct CookieReading {
  std::string view_label;
  std::vector<std::pair<size_t, std::string>> asked;  // index in the answer, URL
  size_t next = 0;
  std::vector<std::optional<std::string>> headers;
  std::promise<void> done;
};

void ask_next(shell::Application& app, const std::shared_ptr<CookieReading>& reading) {
  auto* view = app.webview(reading->view_label);
  // A view that is gone answers none for what is left.
  if (reading->next == reading->asked.size() || !view) return reading->done.set_value();
  const auto& [index, href] = reading->asked[reading->next];
  view->cookie_header_for(href, [&app, reading, index = index](Result<std::string> header) {
    if (header && !header->empty()) reading->headers[index] = std::move(*header);
    ++reading->next;
    ask_next(app, reading);
  });
}

}  // namespace

std::vector<std::optional<std::string>> read_service_cookie_headers(shell::Application& app,
                                                                    const std::string& view_label,
                                                                    const std::vector<Url>& urls) {
  auto reading = std::make_shared<CookieReading>();
  reading->view_label = view_label;
  reading->headers.resize(urls.size());
  for (size_t i = 0; i < urls.size(); ++i) {
    if (is_service_origin_url(urls[i])) reading->asked.emplace_back(i, urls[i].href());
  }
  if (reading->asked.empty()) return reading->headers;
  auto answered = reading->done.get_future();
  app.post_to_main([&app, reading] { ask_next(app, reading); });
  answered.get();
  auto headers = std::move(reading->headers);
  // A value that could end the header early is never sent.
  for (auto& header : headers) {
    if (header && !http::is_safe_header_value(*header)) header.reset();
  }
  return headers;
}

std::optional<std::string> read_service_cookie_header(shell::Application& app, View view,
                                                      const Url& url) {
  return read_service_cookie_headers(app, std::string(view_label(view)), {url}).front();
}

}  // namespace qiv
