#pragma once
// The diagnosis's blocking network steps: the system resolver and one TCP check, through an
// HTTP proxy's tunnel where the web views use one.
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "base/result.h"

namespace qiv {

inline constexpr std::chrono::seconds DIAGNOSIS_CONNECT_TIMEOUT{3};

// One TCP check's outcome: none when connected, else its error code.
using ConnectOutcome = std::optional<std::string>;
// The system resolver's addresses for (host, port), or its error. Blocks.
Result<std::vector<std::string>, std::string> resolve_host_blocking(const std::string& host,
                                                                    uint16_t port);
// A TCP connection to (address, port) with a 3 s connect time-out, closed at once; through a
// proxy, the tunnel to `tunnel_host`:443 must be granted too. Blocks.
ConnectOutcome connect_tcp_blocking(const std::string& address, uint16_t port,
                                    const std::optional<std::string>& tunnel_host);

}  // namespace qiv
