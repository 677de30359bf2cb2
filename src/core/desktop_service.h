#pragma once
// The shared URL helpers and the desktop User-Agent. How clients reach the service is in
// service_network.h.
#include <optional>
#include <string>
#include <string_view>

#include "base/url.h"
#include "shell/shell.h"

namespace qiv {

// The root URL of the public origin, a build setting ("https://" + host + "/").
extern const char* const PUBLIC_ROOT;
// PUBLIC_ROOT parsed, once for the process; stops the process with the message when it does
// not parse.
const Url& public_root_url(std::string_view message = "PUBLIC_ROOT must be a valid URL");
// The host of PUBLIC_ROOT, held as a constant so the origin test parses nothing.
std::string_view public_host();

// Whether a parsed URL is https on the public host, with no port other than the default and
// no user name or password. Path, query and fragment do not matter.
bool is_service_origin_url(const Url& url);

// The URL a web view currently shows; "main" reports none before its first page load started.
// Any failure gives none. Safe on any thread: answers from the copy the shell keeps.
std::optional<Url> current_webview_url(shell::Application& app, const shell::WebView& view);
// The URL of the document a web view holds, once committed: a load that has only started does
// not move it. "main" reports none before its first page load started. Any thread.
std::optional<Url> committed_webview_url(shell::Application& app, const shell::WebView& view);
// Whether "main" exists and its committed document is on the public origin: the test before
// anything that carries the content token goes to it. Main thread.
shell::WebView* main_on_public_origin(shell::Application& app);

struct SystemVersion {
  int major = 0, minor = 0, patch = 0;
};
// The running kernel's version (major.minor.patch from uname).
SystemVersion system_version();

// "Mozilla/5.0 (Qiv Video Desktop; Linux/<kernel>; x86_64; desktop/<v>) QivVideoDesktop/<v>".
std::string build_desktop_user_agent(std::string_view app_version);
std::string build_desktop_user_agent(std::string_view app_version, SystemVersion system);

}  // namespace qiv
