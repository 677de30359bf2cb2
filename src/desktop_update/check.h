#pragma once
// The update check's pure rules: the `app-update` command, versions, package names, release
// notes and the validation of the service's answer. No I/O here; the task in task.h sends the
// request and stores what these functions decide.
#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "base/url.h"
#include "desktop_update/state.h"

namespace qiv {

enum class UpdateCommand : uint8_t { Check, Install, Cancel };

// The platform word this build sends and expects.
inline constexpr std::string_view UPDATE_PLATFORM = "linux";
inline constexpr std::string_view UPDATE_CHECK_PATH = "/bemtaro2/api/app-updates/check";
inline constexpr std::string_view UPDATE_BUILDS_PATH = "/bemtaro2/api/app-builds/";
inline constexpr size_t UPDATE_RESPONSE_LIMIT = 65536;
inline constexpr uint64_t UPDATE_MAX_SIZE = 536870912;
inline constexpr size_t RELEASE_NOTES_LIMIT = 4000;

// Four numbers; components the text leaves out are 0.
using AppVersion = std::array<uint32_t, 4>;

struct UpToDate {};
// What one check response comes to: up to date, an offer, or a failure (InvalidResponse).
using UpdateCheckResult = std::variant<UpToDate, UpdateOffer, UpdateFailure>;

// The command of the `app-update` action: one of the three words, exactly.
std::optional<UpdateCommand> parse_update_command(std::string_view command);

std::optional<std::string_view> package_extension_for_platform(std::string_view platform);
std::optional<AppVersion> parse_app_version(std::string_view text);
bool is_valid_package_file_name(std::string_view name, std::string_view extension);
bool is_newer_version(std::string_view candidate, std::string_view current);
// Drops control, bidirectional-formatting and mark characters (TAB and LF stay), keeps at most
// 4,000 characters and trims white space at both ends. The input is valid UTF-8.
std::string sanitize_release_notes(std::string_view text);

// The check URL: the root joined with the check path and platform, version and build=1.
std::string build_update_check_url(const Url& root, std::string_view platform,
                                   std::string_view version);

// Validates one check response body against the platform and the running version; the
// download URL of an offer is resolved on root.
UpdateCheckResult parse_update_response(std::string_view body, std::string_view platform,
                                        std::string_view current_version, const Url& root);

// The 64-digit lower-case hexadecimal text of a SHA-256 digest.
std::string hex_digest(const std::array<uint8_t, 32>& digest);

}  // namespace qiv
