#pragma once
// The diagnosis report's parts as the toolbar reads them.
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/http_client.h"
#include "base/json.h"

namespace qiv {

enum class DiagnosisTrigger : uint8_t { Manual, AutomaticRecovery };
// "manual" or "automatic_recovery".
std::string_view diagnosis_trigger_word(DiagnosisTrigger trigger);

inline constexpr uint16_t DIAGNOSIS_PORT = 443;
inline constexpr std::string_view PUBLIC_IP_PROVIDER = "ipify";

// {host, port}: what the diagnosis checks.
Json diagnosis_target(const std::string& host);
Json failed_dns_probe_result(std::chrono::milliseconds duration, std::string_view code);
Json failed_https_probe_result(std::chrono::milliseconds duration, std::string_view code);
Json failed_public_ip_result(std::chrono::milliseconds duration, const Json& provider,
                             std::string_view code, std::optional<int> status);
// The tcp part from its checks, already in address order.
Json build_tcp_result(std::vector<Json> checks);
// The error code of a failed HTTP request of the diagnosis.
std::string_view http_probe_error_code(const http::Error& error);

}  // namespace qiv
