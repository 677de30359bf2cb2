#pragma once
// URLs as browsers read them: the WHATWG basic URL parser (no state override), the
// application/x-www-form-urlencoded format and IDNA domain-to-ASCII through ICU's UTS #46.
//
// Parsing never throws: input that is not a URL gives nullopt. Input need not be valid UTF-8;
// invalid sequences are read as U+FFFD. A parsed Url is immutable apart from set_query, holds
// its serialisation in one string and is cheap to copy; accessors return views into it that
// live as long as the Url is unchanged.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace qiv {

class Url {
 public:
  // Parses input against an optional base URL. Leading and trailing C0 controls and spaces
  // are stripped and tabs and newlines removed first, as browsers do.
  static std::optional<Url> parse(std::string_view input, const Url* base = nullptr);

  // The serialisation.
  const std::string& href() const { return href_; }
  // Lower-case, without the ':'.
  std::string_view scheme() const { return slice(0, scheme_end_); }
  std::string_view username() const { return slice(username_start_, username_end_); }
  std::string_view password() const { return slice(password_start_, password_end_); }
  // The serialised host: a domain in lower-case ASCII, an IPv4 address dotted, an IPv6 address
  // in brackets, or an opaque host. nullopt for a null host, "" for an empty host.
  std::optional<std::string_view> host() const;
  // nullopt when there is no port or it is the scheme's default (the parser drops those).
  std::optional<uint16_t> port() const { return port_; }
  // The serialised path (the pathname); an opaque path as it stands.
  std::string_view path() const { return slice(path_start_, path_end_); }
  // Without the '?' / '#'; nullopt when null, "" when present but empty.
  std::optional<std::string_view> query() const;
  std::optional<std::string_view> fragment() const;

  bool has_opaque_path() const { return opaque_path_; }
  // http, https, ws, wss, ftp and file.
  bool is_special() const { return special_; }
  // The ASCII serialisation of the origin: "scheme://host[:port]" for http(s), ws(s) and ftp,
  // the inner URL's origin for a blob URL over http(s), "null" for every opaque origin.
  std::string origin() const;

  Url without_fragment() const;
  // Replaces the query with already form-encoded text, percent-encoding what the query
  // must not hold (the special-query set for special URLs). nullopt removes the query; an
  // empty string leaves an empty one ("...?"). Tabs and newlines are dropped, as in parsing.
  void set_query(std::optional<std::string_view> encoded);

  // Two URLs are equal when their serialisations are.
  bool operator==(const Url& other) const { return href_ == other.href_; }

 private:
  friend struct UrlBuilder;
  Url() = default;
  std::string_view slice(size_t begin, size_t end) const {
    return std::string_view(href_).substr(begin, end - begin);
  }

  static constexpr size_t kNone = static_cast<size_t>(-1);

  std::string href_;
  size_t scheme_end_ = 0;
  size_t username_start_ = 0, username_end_ = 0;
  size_t password_start_ = 0, password_end_ = 0;
  size_t host_start_ = kNone, host_end_ = kNone;  // kNone: null host
  size_t path_start_ = 0, path_end_ = 0;
  size_t query_start_ = kNone;     // just after '?'
  size_t fragment_start_ = kNone;  // just after '#'
  std::optional<uint16_t> port_;
  bool opaque_path_ = false;
  bool special_ = false;
};

using FormPairs = std::vector<std::pair<std::string, std::string>>;

// Splits at '&', skips empty pieces, splits each at its first '=', reads '+' as a space and
// percent-decodes; invalid UTF-8 in a decoded name or value becomes U+FFFD.
FormPairs form_urlencoded_parse(std::string_view input);
// Percent-encodes every byte but ASCII alphanumerics and "*-._", writing spaces as '+'.
std::string form_urlencoded_serialize(const FormPairs& pairs);

// UTS #46 ToASCII with the URL rules (no hyphen checks, BiDi and joiner checks, nontransitional
// processing); be_strict adds the STD3 rules and the DNS length checks. Rejects a result that
// is empty or holds a code point no domain may hold. nullopt on failure.
std::optional<std::string> domain_to_ascii(std::string_view domain, bool be_strict = false);

}  // namespace qiv
