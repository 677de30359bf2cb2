#pragma once
// The main window and its three web views and the local page scheme.
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "base/result.h"
#include "base/url.h"
#include "core/desktop_browse.h"
#include "shell/shell.h"

namespace qiv {

// The scheme handler of qiv-video: the empty local document at "/", 404 elsewhere.
void serve_local_page(const shell::SchemeRequest& request,
                      std::function<void(shell::SchemeResponse)> respond);
shell::SchemeResponse local_page_response(std::string_view uri);

// The complete page script for one role ("content", "chrome" or "sidebar").
std::string build_desktop_page_script(shell::Application& app, std::string_view role);
// Fills the five placeholders of a template, once each and in order.
std::string fill_page_script(std::string_view script_template, std::string_view token_json,
                             std::string_view settings_json, std::string_view version,
                             std::string_view appearance_json, std::string_view role_json);

// Builds the window "main" with its three web views; pending_reset is the reset marker's path
// when an app-data reset is pending.
Result<void> create_main_window(shell::Application& app,
                                std::optional<std::filesystem::path> pending_reset);

}  // namespace qiv
