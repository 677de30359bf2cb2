/*
 * Accepts or refuses a URL by its parsed parts, stopping at the first rule it breaks; an
 * optional-based wrapper turns refusal into an empty result.
 */
#include "desktop_download/url_policy.h"

namespace qiv {

namespace {

bool ends_with(std::string_view text, std::string_view suffix) {
  // The size test must come first: for a shorter text the subtraction would wrap and `substr`
  // would throw.
  return text.size() >= suffix.size() && text.substr(text.size() - suffix.size()) == suffix;
}

}  // namespace

bool is_public_https_url(const Url& url) {
  if (url.scheme() != "https") return false;
  if (!url.username().empty() || !url.password().empty()) return false;
  if (url.href().size() > download::MAX_URL_BYTES) return false;
  if (url.port() && *url.port() != 443) return false;
  auto host = url.host();
  // A leading '[' marks an IPv6 literal.
  if (!host || host->empty() || host->front() == '[') return false;
  // The URL parser turns any host that ends in a number into an IPv4 address.
  if (host->find_first_not_of("0123456789.") == std::string_view::npos) return false;
  // Trailing dots go before the name checks, so "localhost." is refused like "localhost".
  std::string domain(*host);
  while (!domain.empty() && domain.back() == '.') domain.pop_back();
  for (char& c : domain) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  if (domain.empty() || domain == "localhost") return false;
  // The leading dot limits matches to whole labels: "nas.local" is refused, "mylocal" is not.
  for (std::string_view suffix : {".localhost", ".local", ".internal", ".lan", ".home"}) {
    if (ends_with(domain, suffix)) return false;
  }
  return true;
}

std::optional<Url> keep_public_https_url(std::optional<Url> url) {
  if (url && is_public_https_url(*url)) return url;
  return std::nullopt;
}

std::optional<Url> parse_url_param(std::string_view text) { return Url::parse(text); }

}  // namespace qiv
