/*
 * Classifies download failures and works out what follows: the word for the toolbar, whether
 * another attempt is made and how long to wait for it. `should_retry` takes the number of retries
 * already made, while `retry_delay` counts the coming one from 1, so a caller raises its counter
 * between the two. The functions depend on their arguments alone and can be called from several
 * threads.
 */
#include "desktop_download/retry.h"

#include <algorithm>
#include <limits>

#include "base/text.h"

namespace qiv::download {

DownloadError make_error(ErrorKind kind, std::string detail) {
  return DownloadError{kind, 0, std::move(detail)};
}

DownloadError http_status_error(uint16_t status) {
  return DownloadError{ErrorKind::Http, status, "HTTP status " + std::to_string(status)};
}

std::string_view error_code_word(const DownloadError& error) {
  switch (error.kind) {
    case ErrorKind::Cancelled: return "cancelled";
    case ErrorKind::ExternalPage: return "external-page";
    case ErrorKind::RangeUnsupported: return "range-unsupported";
    case ErrorKind::Http:
      switch (error.status) {
        case 401: return "unauthorized";
        case 403: return "forbidden";
        case 404: return "not-found";
        default: return "http-error";
      }
    case ErrorKind::IncompleteStream: return "incomplete-stream";
    case ErrorKind::InvalidResponse: return "invalid-response";
    case ErrorKind::Storage: return "storage-error";
    case ErrorKind::Network: return "network-error";
  }
  // Reached only by a value outside the enumeration; the outer switch has no default, so a
  // compiler can warn about a new kind left out.
  return "invalid-response";
}

bool is_retryable(const DownloadError& error) {
  switch (error.kind) {
    case ErrorKind::Network:
    case ErrorKind::IncompleteStream:
      return true;
    case ErrorKind::Http:
      return error.status == 408 || error.status == 425 || error.status == 429 ||
             (error.status >= 500 && error.status <= 599);
    default:
      return false;
  }
}

bool should_retry(const DownloadError& error, uint8_t attempt, uint8_t retries) {
  return error.kind != ErrorKind::Cancelled && is_retryable(error) && attempt < retries;
}

std::chrono::milliseconds retry_delay(uint8_t attempt, std::string_view download_id,
                                      std::optional<std::chrono::milliseconds> retry_after) {
  if (retry_after) {
    return std::min(*retry_after, std::chrono::milliseconds(RETRY_MAX_DELAY_MS));
  }
  // Attempt 1 gives 0 doublings and 500 ms; attempt 7 gives 6 and 32000 ms, which the next line
  // cuts to 30000.
  unsigned doublings = std::min<unsigned>(attempt == 0 ? 0 : attempt - 1u, RETRY_MAX_DOUBLINGS);
  uint64_t base = std::min<uint64_t>(RETRY_BASE_DELAY_MS << doublings, RETRY_MAX_DELAY_MS);
  // Unsigned wrap-around is harmless in this hash. Attempt 1 with id "a" gives 1 * 33 + 97 = 130,
  // a factor of 1005 and a wait of 502 ms. The factor comes after the cap, so a wait can reach
  // 33750 ms.
  uint64_t h = attempt;
  for (unsigned char c : download_id) h = h * 33 + c;
  uint64_t factor = 875 + h % 251;
  return std::chrono::milliseconds(base * factor / 1000);
}

std::optional<std::chrono::milliseconds> parse_retry_after(std::string_view value) {
  for (unsigned char c : value) {
    if (c != '\t' && (c < 32 || c > 126)) return std::nullopt;
  }
  auto blank = [](char c) { return c == ' ' || c == '\t'; };
  while (!value.empty() && blank(value.front())) value.remove_prefix(1);
  while (!value.empty() && blank(value.back())) value.remove_suffix(1);
  auto seconds = parse_decimal_u64(value);
  if (!seconds) return std::nullopt;
  // Capping in seconds first keeps the multiplication from overflowing: "120" becomes 30, then
  // 30000 ms.
  uint64_t capped = std::min<uint64_t>(*seconds, RETRY_MAX_DELAY_MS / 1000);
  return std::chrono::milliseconds(capped * 1000);
}

}  // namespace qiv::download
