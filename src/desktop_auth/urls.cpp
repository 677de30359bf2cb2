/*
 * Judges sign-in URLs by their parsed parts and builds the ones the sign-in flows open. Return
 * targets funnel through resolve_sign_in_return_target, which falls back to the public root, so a
 * builder that uses it has a page to return to. The embedded flow wraps its target in a deep link,
 * and parse_auth_return_link takes such a link apart when it comes back. The browser flow makes a
 * verifier, derives its challenge and plants that in the provider login's callback. No function
 * here keeps state between calls.
 */
#include "desktop_auth/urls.h"

#include <openssl/evp.h>
#include <openssl/sha.h>

#include <array>

#include "base/expect.h"
#include "base/ids.h"
#include "build_settings.h"
#include "core/desktop_service.h"

namespace qiv {

namespace {

constexpr std::string_view kLoginInterfacePath = "/bemtaro2/api/frontend/login";
// Compared with a path whose trailing slashes are already gone, so an entry ending in "/" would
// never match.
constexpr std::string_view kSignInPagePaths[] = {kLoginInterfacePath, "/auth/login", "/login"};
constexpr std::string_view kProviderLoginPath = "/api/auth/google/login";
// Compared exactly, unlike the login paths: "/oauth2.1/authorize/" is not this endpoint.
constexpr std::string_view kAuthorizePath = "/oauth2.1/authorize";
constexpr std::string_view kChallengeKey = "native_session_challenge";

// Requires a host as well, which is why on_user_center and is_third_party_sign_in_host may
// dereference url.host() after it has answered true. Keep this test first in both.
bool plain_https(const Url& url) {
  return url.scheme() == "https" && !url.port() && url.username().empty() &&
         url.password().empty() && url.host().has_value();
}

bool on_user_center(const Url& url) {
  return plain_https(url) && *url.host() == user_center_host();
}

// Removes every slash at the end: "/login//" becomes "/login", and "/" becomes empty. The result
// is a view into the caller's text and must not outlive it.
std::string_view without_trailing_slashes(std::string_view path) {
  while (!path.empty() && path.back() == '/') path.remove_suffix(1);
  return path;
}

bool is_hex_lower(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); }

// For text put together from constants and configured hosts, where a parse failure is a
// programming or build error. The dereference after expect relies on expect not returning when the
// condition is false. Text from a page or a link goes through Url::parse and an optional instead.
Url parse_or_stop(const std::string& text, std::string_view message) {
  auto url = Url::parse(text);
  expect(url.has_value(), message);
  return *url;
}

// The value of the first pair with that key, decoded.
std::optional<std::string> first_value(const FormPairs& pairs, std::string_view key) {
  for (const auto& [k, v] : pairs)
    if (k == key) return v;
  return std::nullopt;
}

// A public-origin page that is no sign-in page, resolved against the root.
std::optional<Url> return_page_of(const std::string& value) {
  // The root is the base, so a relative value such as "/watch?v=1" is accepted as well as an
  // absolute one. The origin is tested after resolving, because an absolute value replaces the
  // base.
  auto url = Url::parse(value, &public_root_url());
  // Refusing a sign-in page here is what stops a sign-in from returning to another sign-in. The
  // nested page's own `next` is not followed.
  if (!url || !is_service_origin_url(*url) || is_login_page_url(*url)) return std::nullopt;
  return url;
}

Url with_pairs(const std::string& base, std::string_view message, const FormPairs& pairs) {
  Url url = parse_or_stop(base, message);
  // Replaces any query that the base already has.
  url.set_query(form_urlencoded_serialize(pairs));
  return url;
}

// Leaves out the origin and the fragment.
std::string path_and_query(const Url& url) {
  std::string out(url.path());
  if (auto query = url.query()) out.append("?").append(*query);
  return out;
}

// Scheme, host, path "" or "/", and nothing else in the authority or after the query.
bool bare_link_of(const Url& url, std::string_view scheme, std::string_view host) {
  if (url.scheme() != scheme) return false;
  auto h = url.host();
  if (!h || *h != host) return false;
  if (!url.path().empty() && url.path() != "/") return false;
  if (url.port() || !url.username().empty() || !url.password().empty()) return false;
  // The query is not judged here; parse_auth_return_link checks its pairs one by one.
  return !url.fragment().has_value();
}

}  // namespace

std::string_view user_center_host() { return QIV_USER_CENTER_HOST; }
std::string_view provider_domain() { return QIV_PROVIDER_DOMAIN; }
std::string_view provider_accounts_host() { return QIV_PROVIDER_ACCOUNTS_HOST; }
std::string_view video_site_accounts_host() { return QIV_VIDEO_SITE_ACCOUNTS_HOST; }

std::string public_origin_text() { return "https://" + std::string(public_host()); }
std::string user_center_origin_text() { return "https://" + std::string(user_center_host()); }

// ---------------------------------------------------------------- sign-in pages

bool is_login_page_url(const Url& url) {
  // The origin is tested first, so "/login" on another host is no sign-in page. After that the
  // whole path must match: "/login/" does, "/login/help" does not.
  if (!is_service_origin_url(url)) return false;
  auto path = without_trailing_slashes(url.path());
  for (auto page : kSignInPagePaths)
    if (path == page) return true;
  return false;
}

Url resolve_sign_in_return_target(const Url& url) {
  const Url& root = public_root_url();
  if (!is_service_origin_url(url)) return root;
  if (!is_login_page_url(url)) return url;
  // Only a sign-in page gets this far; any other page on the public origin has already been
  // returned unchanged.
  auto pairs = form_urlencoded_parse(url.query().value_or(""));
  auto value = first_value(pairs, "next");
  // `frontend_url` counts only when `next` is absent. A `next` that is present but unusable leads
  // to the root, even beside a good `frontend_url`.
  if (!value) value = first_value(pairs, "frontend_url");
  if (!value) return root;
  return return_page_of(*value).value_or(root);
}

Url login_return_target(const Url& login_url) {
  for (const auto& [key, value] : form_urlencoded_parse(login_url.query().value_or(""))) {
    if (key != "next") continue;
    // Parsed without a base, so a relative `next` such as "/watch" fails and the search moves to
    // the following pair. This differs from resolve_sign_in_return_target, which looks at the
    // first `next` alone and accepts a relative one.
    auto next = Url::parse(value);
    if (next && is_service_origin_url(*next)) return resolve_sign_in_return_target(*next);
  }
  return resolve_sign_in_return_target(public_root_url());
}

Url build_sign_in_page_url(const Url& url) {
  Url target = resolve_sign_in_return_target(url);
  // `next` carries only path and query. For a target of "/watch?v=1" the value is that text,
  // percent-encoded; resolving the built URL later puts it back on the public root. A fragment of
  // the target is lost on the way.
  return with_pairs(public_origin_text() + "/login", "the sign-in page URL must be valid",
                    {{"paused", "1"}, {"next", path_and_query(target)}});
}

std::optional<Url> build_embedded_sign_in_url(const Url& target, std::string_view state) {
  if (!is_service_origin_url(target)) return std::nullopt;
  // The target is encoded twice: once as `url` inside the deep link, then again when the whole
  // link becomes the value of `next`. Each reader undoes one layer. Joining the strings without
  // the serializer would let an "&" in the target split the outer query.
  std::string link = std::string(DEEP_LINK_SCHEME_NAME) + "://" + std::string(DEEP_LINK_HOST) +
                     "?" +
                     form_urlencoded_serialize({{"url", target.href()},
                                                {std::string(SIGN_IN_STATE_KEY), std::string(state)}});
  auto deep_link = Url::parse(link);
  auto login = Url::parse(public_origin_text() + std::string(kLoginInterfacePath));
  if (!deep_link || !login) return std::nullopt;
  login->set_query(form_urlencoded_serialize({{"next", deep_link->href()},
                                              {"frontend_url", public_root_url().href()},
                                              {"callback_origin", public_origin_text()},
                                              {"desktop_auth", "embedded"}}));
  return login;
}

std::optional<Url> keep_public_origin_url(std::optional<Url> url) {
  // Accepts an empty optional so that the result of Url::parse can be passed straight in.
  if (!url || !is_service_origin_url(*url)) return std::nullopt;
  return url;
}

std::string new_sign_in_state() { return uuid_v4_simple(); }

// ---------------------------------------------------------------- user center and provider

bool is_third_party_login_start_url(const Url& url) {
  return on_user_center(url) && without_trailing_slashes(url.path()) == kProviderLoginPath;
}

bool is_third_party_sign_in_host(const Url& url) {
  if (!plain_https(url)) return false;
  std::string_view host = *url.host();
  std::string_view domain = provider_domain();
  if (host == domain || host == video_site_accounts_host()) return true;
  // The character before the suffix must be a dot. With the domain "example.com", "a.example.com"
  // passes, while "badexample.com" has the right ending but a "d" at index 2 and fails. The size
  // test comes first because it keeps that index from wrapping below zero.
  return host.size() > domain.size() && host.ends_with(domain) &&
         host[host.size() - domain.size() - 1] == '.';
}

bool is_provider_rejected_page(const Url& url) {
  if (!is_third_party_sign_in_host(url) || *url.host() != provider_accounts_host()) return false;
  std::string_view path = without_trailing_slashes(url.path());
  // A prefix test, so longer paths under this one count too. The remaining forms need one of the
  // two sign-in prefixes and a rejection marker: "/v3/signin/rejected" matches,
  // "/v3/signin/identifier" does not.
  if (path.starts_with("/signin/oauth/error")) return true;
  if (!path.starts_with("/signin/") && !path.starts_with("/v3/signin/")) return false;
  return path.ends_with("/rejected") || path.find("deniedsigninrejected") != std::string_view::npos;
}

bool is_native_session_page_url(const Url& url) {
  // The path is compared without trimming, so "/auth/native-session/" is a different page.
  return on_user_center(url) && url.path() == "/auth/native-session" && !url.query() &&
         !url.fragment();
}

Url native_session_page_url() {
  return parse_or_stop(user_center_origin_text() + "/auth/native-session",
                       "the native-session page URL must be valid");
}

// ---------------------------------------------------------------- challenge

std::string generate_sign_in_verifier() { return uuid_v4_simple() + uuid_v4_simple(); }

std::string derive_sign_in_challenge(std::string_view verifier) {
  std::array<unsigned char, SHA256_DIGEST_LENGTH> digest{};
  SHA256(reinterpret_cast<const unsigned char*>(verifier.data()), verifier.size(), digest.data());
  // Standard base64 of 32 bytes is 44 characters with one "=": swap the alphabet, drop it.
  std::array<unsigned char, 4 * ((SHA256_DIGEST_LENGTH + 2) / 3) + 1> encoded{};
  // Writes 4 * 11 = 44 characters and a terminating NUL, hence the extra byte in the buffer. The
  // returned length leaves out the NUL.
  int n = EVP_EncodeBlock(encoded.data(), digest.data(), static_cast<int>(digest.size()));
  std::string out(reinterpret_cast<const char*>(encoded.data()), static_cast<size_t>(n));
  while (!out.empty() && out.back() == '=') out.pop_back();
  for (char& c : out) c = c == '+' ? '-' : c == '/' ? '_' : c;
  return out;
}

std::optional<Url> rewrite_provider_login_url(const Url& login_url, std::string_view challenge) {
  if (!is_third_party_login_start_url(login_url)) return std::nullopt;
  auto pairs = form_urlencoded_parse(login_url.query().value_or(""));
  const std::string* callback = nullptr;
  for (const auto& [key, value] : pairs) {
    if (key != "callback") continue;
    if (callback) return std::nullopt;  // more than one
    // Points into `pairs`, which must stay unchanged until the callback has been parsed below.
    callback = &value;
  }
  if (!callback) return std::nullopt;

  // Remembers how the callback was written so that it goes back in the same form. "//host/path"
  // does not count as relative: it is parsed without a base, fails, and the rewrite gives nothing.
  bool relative = callback->starts_with("/") && (*callback == "/" || !callback->starts_with("//"));
  std::optional<Url> target;
  if (relative) {
    Url origin = parse_or_stop(user_center_origin_text(), "the user-center origin must be valid");
    target = Url::parse(*callback, &origin);
  } else {
    target = Url::parse(*callback);
  }
  // Tested on the parsed result, so both forms meet the same rule. A fragment is refused;
  // path_and_query would drop it from a relative callback.
  if (!target || !on_user_center(*target) || target->path() != kAuthorizePath || target->fragment())
    return std::nullopt;

  // Any challenge already there is dropped before the new one is appended, so the callback ends up
  // with exactly one. "/oauth2.1/authorize?client_id=a&native_session_challenge=old" keeps
  // client_id=a and gets the new value at the end; the other pairs keep their order.
  FormPairs callback_pairs;
  for (auto& pair : form_urlencoded_parse(target->query().value_or("")))
    if (pair.first != kChallengeKey) callback_pairs.push_back(std::move(pair));
  callback_pairs.emplace_back(kChallengeKey, challenge);
  target->set_query(form_urlencoded_serialize(callback_pairs));
  std::string rewritten = relative ? path_and_query(*target) : target->href();

  for (auto& [key, value] : pairs)
    if (key == "callback") value = rewritten;
  Url out = login_url;
  // Serializing encodes the callback again as a single value, so its own "?" and "&" do not break
  // up the login URL's query.
  out.set_query(form_urlencoded_serialize(pairs));
  return out;
}

// ---------------------------------------------------------------- deep-link return

bool is_valid_auth_ticket(std::string_view text) {
  if (text.size() < 32 || text.size() > 128) return false;
  for (char c : text) {
    bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
              c == '_' || c == '-';
    if (!ok) return false;
  }
  return true;
}

std::optional<std::string> keep_valid_auth_ticket(std::optional<std::string_view> text) {
  if (!text || !is_valid_auth_ticket(*text)) return std::nullopt;
  return std::string(*text);
}

std::optional<std::string> keep_canonical_nonce(std::optional<std::string_view> text) {
  // The exact length makes the fixed index reads below valid: 32 digits and 4 dashes.
  if (!text || text->size() != 36) return std::nullopt;
  for (size_t i = 0; i < 36; ++i) {
    char c = (*text)[i];
    bool dash = i == 8 || i == 13 || i == 18 || i == 23;
    if (dash ? c != '-' : !is_hex_lower(c)) return std::nullopt;
  }
  // Version 4, and the variant of RFC 4122 (the nonces this application makes).
  char variant = (*text)[19];
  if ((*text)[14] != '4') return std::nullopt;
  if (variant != '8' && variant != '9' && variant != 'a' && variant != 'b') return std::nullopt;
  return std::string(*text);
}

std::optional<AuthReturnLink> parse_auth_return_link(const Url& url) {
  if (!bare_link_of(url, DEEP_LINK_SCHEME_NAME, DEEP_LINK_HOST)) return std::nullopt;
  std::optional<std::string> target, ticket, user_ticket, state;
  for (auto& [key, value] : form_urlencoded_parse(url.query().value_or(""))) {
    std::optional<std::string>* slot = key == "url"               ? &target
                                       : key == "ticket"          ? &ticket
                                       : key == "user_ticket"     ? &user_ticket
                                       : key == SIGN_IN_STATE_KEY ? &state
                                                                  : nullptr;
    // One unknown or repeated key refuses the whole link, so no rule is needed for which duplicate
    // wins.
    if (!slot || slot->has_value()) return std::nullopt;
    *slot = std::move(value);
  }
  // Covers a missing ticket as well as a malformed one. The user ticket may be missing, but must
  // have the same form when present.
  if (!keep_valid_auth_ticket(ticket)) return std::nullopt;
  if (user_ticket && !is_valid_auth_ticket(*user_ticket)) return std::nullopt;
  if (!target) return std::nullopt;
  auto page = keep_public_origin_url(Url::parse(*target));
  if (!page) return std::nullopt;
  // `state` is handed on as it came, without a check of its form.
  return AuthReturnLink{std::move(*page), std::move(*ticket), std::move(user_ticket),
                        std::move(state)};
}

}  // namespace qiv
