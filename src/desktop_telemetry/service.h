#pragma once
// The telemetry service as the worker sees it: two requests and what they came to.
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "base/http_client.h"

namespace qiv {

inline constexpr size_t TELEMETRY_BODY_LIMIT = 4096;

// The public origin followed by "/bemtaro2/api/download-telemetry".
std::string telemetry_base_url();

// What a request to the service came to.
struct TelemetryAnswer {
  enum class Kind : uint8_t { NoAnswer, Status };
  enum class Body : uint8_t { Read, TooLarge, Unreadable };
  Kind kind = Kind::NoAnswer;
  int status = 0;
  Body body_state = Body::Read;
  std::string body;  // registration answers only, at most the body limit
};

class TelemetryService {
 public:
  virtual ~TelemetryService() = default;
  // POST <base>/attempts with the Cookie header (always sent, maybe empty).
  virtual TelemetryAnswer register_attempt(const std::string& cookie, const std::string& body) = 0;
  // POST <base>/attempts/<server id as one path segment>/result with "Bearer <token>".
  virtual TelemetryAnswer post_result(const std::string& server_id, const std::string& token,
                                      const std::string& body) = 0;
};

// The service over the telemetry HTTP client (no redirects, 5 s per request, no User-Agent).
std::shared_ptr<TelemetryService> make_http_telemetry_service(std::shared_ptr<http::Client> client,
                                                              std::string base_url);

// A server id as one path segment: everything but unreserved characters and sub-delimiters
// percent-encoded, and a segment of dots written encoded, so it never climbs the path.
std::string encode_path_segment(std::string_view text);

}  // namespace qiv
