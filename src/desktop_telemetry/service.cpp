#include "desktop_telemetry/service.h"

#include "core/desktop_service.h"

namespace qiv {

std::string telemetry_base_url() {
  return "https://" + std::string(public_host()) + "/bemtaro2/api/download-telemetry";
}

std::string encode_path_segment(std::string_view text) {
  // One or two dots alone would be read as a path step, so ".." becomes "%2E%2E"; three or more
  // are an ordinary name and pass through below.
  if (!text.empty() && text.find_first_not_of('.') == std::string_view::npos && text.size() <= 2) {
    std::string dots;
    for (size_t i = 0; i < text.size(); ++i) dots += "%2E";
    return dots;
  }
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  // Unsigned bytes keep the shift below within the 16 hex digits. "a/b" becomes "a%2Fb", and a
  // percent sign is encoded too, so already encoded text gets encoded again.
  for (unsigned char c : text) {
    bool alnum = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
    bool keep = alnum || std::string_view("-._~!$&'()*+,;=:@").find(static_cast<char>(c)) !=
                                       std::string_view::npos;
    if (keep) {
      out.push_back(static_cast<char>(c));
    } else {
      out.push_back('%');
      out.push_back(kHex[c >> 4]);
      out.push_back(kHex[c & 0xF]);
    }
  }
  return out;
}

namespace {

class HttpTelemetryService final : public TelemetryService {
 public:
  HttpTelemetryService(std::shared_ptr<http::Client> client, std::string base)
      : client_(std::move(client)), base_(std::move(base)) {}

  TelemetryAnswer register_attempt(const std::string& cookie, const std::string& body) override {
    return send(base_ + "/attempts", {"Cookie", cookie}, body, ReadBody::Yes);
  }

  TelemetryAnswer post_result(const std::string& server_id, const std::string& token,
                              const std::string& body) override {
    return send(base_ + "/attempts/" + encode_path_segment(server_id) + "/result",
                {"Authorization", "Bearer " + token}, body, ReadBody::No);
  }

 private:
  enum class ReadBody : uint8_t { No, Yes };

  TelemetryAnswer send(std::string url, http::Header credential, const std::string& body,
                       ReadBody read_body) {
    http::Request request;
    request.method = "POST";
    request.url = std::move(url);
    request.headers = {std::move(credential), {"Content-Type", "application/json"}};
    request.body = body;
    TelemetryAnswer answer;
    auto response = client_->send(request);
    // Without a response the answer keeps its defaults, NoAnswer and status 0.
    if (!response) return answer;
    answer.kind = TelemetryAnswer::Kind::Status;
    answer.status = response->status();
    if (read_body == ReadBody::No || answer.status < 200 || answer.status > 299) {
      response->discard();
      return answer;
    }
    char buffer[2048];
    for (;;) {
      auto n = response->read(buffer, sizeof buffer);
      if (!n) {
        answer.body_state = TelemetryAnswer::Body::Unreadable;
        break;
      }
      if (*n == 0) break;
      // Tested before the append, so the body cannot pass the limit: exactly 4096 bytes are
      // accepted, one more ends the reading.
      if (answer.body.size() + *n > TELEMETRY_BODY_LIMIT) {
        answer.body_state = TelemetryAnswer::Body::TooLarge;
        break;
      }
      answer.body.append(buffer, *n);
    }
    // A partial body is thrown away, so the caller cannot take a cut-off document for the answer.
    if (answer.body_state != TelemetryAnswer::Body::Read) answer.body.clear();
    return answer;
  }

  std::shared_ptr<http::Client> client_;
  std::string base_;
};

}  // namespace

std::shared_ptr<TelemetryService> make_http_telemetry_service(std::shared_ptr<http::Client> client,
                                                              std::string base_url) {
  return std::make_shared<HttpTelemetryService>(std::move(client), std::move(base_url));
}

}  // namespace qiv
