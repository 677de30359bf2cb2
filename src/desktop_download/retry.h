#pragma once
// Download failures, which of them are retried, and how long to wait before a retry.
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace qiv::download {

enum class ErrorKind {
  Cancelled,
  ExternalPage,
  RangeUnsupported,
  Http,
  IncompleteStream,
  InvalidResponse,
  Storage,
  Network,
};

struct DownloadError {
  ErrorKind kind = ErrorKind::InvalidResponse;
  uint16_t status = 0;   // the HTTP status, for ErrorKind::Http
  std::string detail;    // for logs and tools only; never shown to the user
};

DownloadError make_error(ErrorKind kind, std::string detail = {});
DownloadError http_status_error(uint16_t status);

// The kebab-case code the toolbar turns into text: "cancelled", "external-page",
// "range-unsupported", "unauthorized", "forbidden", "not-found", "http-error",
// "incomplete-stream", "invalid-response", "storage-error", "network-error".
std::string_view error_code_word(const DownloadError& error);

// Network errors, streams cut short, and the statuses 408, 425, 429 and 500 to 599.
bool is_retryable(const DownloadError& error);

// Whether a failed attempt is tried again: a retryable error (never a cancel) while fewer than
// `retries` retries have been made (`attempt` counts them, 0 before the first).
bool should_retry(const DownloadError& error, uint8_t attempt, uint8_t retries);

inline constexpr uint64_t RETRY_BASE_DELAY_MS = 500;
inline constexpr uint64_t RETRY_MAX_DELAY_MS = 30'000;
inline constexpr unsigned RETRY_MAX_DOUBLINGS = 6;
inline constexpr std::chrono::milliseconds RETRY_WAIT_SLICE{250};

// The back-off before retry `attempt` (1 = first retry): 500 ms doubling up to 30 s, then a
// jitter of 875 to 1125 per thousand derived from the download id, so one download spreads its
// retries while the same id and attempt always wait the same. A Retry-After replaces it,
// capped at 30 s and without jitter.
std::chrono::milliseconds retry_delay(uint8_t attempt, std::string_view download_id,
                                      std::optional<std::chrono::milliseconds> retry_after = {});

// The Retry-After value in seconds, capped at 30 s; none for a date or anything else.
std::optional<std::chrono::milliseconds> parse_retry_after(std::string_view value);

}  // namespace qiv::download
