#pragma once
// Which URLs a download may request, redirects included.
#include <cstddef>
#include <optional>
#include <string_view>

#include "base/url.h"

namespace qiv::download {

inline constexpr size_t MAX_URL_BYTES = 8192;

}  // namespace qiv::download

namespace qiv {

// The download URL policy: https, no user name or password, at most 8192 bytes, no port but
// 443, a domain host that is not localhost and does not end in ".localhost", ".local",
// ".internal", ".lan" or ".home". Applied to every request target, redirects included.
bool is_public_https_url(const Url& url);
std::optional<Url> keep_public_https_url(std::optional<Url> url);
// An absolute URL by the WHATWG rules; none when it does not parse.
std::optional<Url> parse_url_param(std::string_view text);

}  // namespace qiv
