// The URL rules of sign-in: sign-in pages and return targets, the embedded sign-in URL, the
// provider's and the user center's pages, the challenge rewrite, and the ticket, nonce, deep-link
// and acknowledgement formats.
#include <gtest/gtest.h>

#include <set>

#include "base/ids.h"
#include "desktop_auth/auth.h"
#include "tests/unit/bridge_harness.h"

namespace qiv {
namespace {

using namespace bridge_test;

// ROOT ends in a slash, so dropping its last character leaves the bare origin. ROOT + "login" and
// ORIGIN + "/login" therefore name the same page.
const std::string ORIGIN = ROOT.substr(0, ROOT.size() - 1);

TEST(SignInPages, AreTheThreePathsOnThePublicOrigin) {
  struct Case {
    std::string url;
    bool page;
  } cases[] = {
      {ROOT + "login", true},
      {ROOT + "login/", true},
      {ROOT + "login//?x=1", true},
      {ROOT + "auth/login/", true},
      {ROOT + "bemtaro2/api/frontend/login", true},
      {ROOT + "loginx", false},
      {ROOT, false},
      {USER_CENTER + "/login", false},
      {"http://" + ROOT.substr(8) + "login", false},
  };
  // The rows share one expectation line, so the trace is what tells a reader which URL failed.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.url);
    EXPECT_EQ(is_login_page_url(url_of(c.url)), c.page);
  }
}

// An ordinary page of the site is its own target, fragment included, and a foreign one falls back
// to ROOT. A sign-in page is unwrapped through next or else frontend_url, and next wins even when
// it stands second. "//evil.example/" looks like a path but would resolve to another host, so it
// too ends at ROOT.
TEST(SignInPages, ReturnToThePageTheyWereFor) {
  struct Case {
    std::string url;
    std::string target;
  } cases[] = {
      {ROOT + "watch?v=1#t", ROOT + "watch?v=1#t"},
      {"https://example.com/x", ROOT},
      {ROOT + "login?next=%2Fwatch%3Fv%3D1", ROOT + "watch?v=1"},
      {ROOT + "login?next=https%3A%2F%2Fexample.com%2F", ROOT},
      {ROOT + "login?next=%2Flogin%3Fnext%3D%2Fx", ROOT},  // one level only
      {ROOT + "login?frontend_url=%2Fx", ROOT + "x"},
      {ROOT + "login?frontend_url=%2Fx&next=%2Fy", ROOT + "y"},
      {ROOT + "login?next=%2F%2Fevil.example%2F", ROOT},
      {ROOT + "auth/login", ROOT},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.url);
    EXPECT_EQ(resolve_sign_in_return_target(url_of(c.url)).href(), c.target);
  }
}

// Unlike the plain sign-in pages, this endpoint passes over a relative next and takes the first
// absolute one: with next=/a followed by next=ROOT + "b", the target is ROOT + "b". An absolute
// next that is itself a sign-in page is unwrapped once more, so ROOT + "login?next=/c" gives ROOT
// + "c".
TEST(SignInPages, LoginInterfaceReturnsToItsFirstAbsoluteNext) {
  // The question mark is already here, so the row with the empty query tests a URL that ends in a
  // bare "?". In the rows, serializing a pair named "x" and cutting two characters strips "x=" and
  // leaves just the encoded value.
  const std::string login = ROOT + "bemtaro2/api/frontend/login?";
  struct Case {
    std::string query;
    std::string target;
  } cases[] = {
      {"", ROOT},
      {"next=%2Fwatch", ROOT},  // relative: skipped
      {"next=%2Fa&next=" + form_urlencoded_serialize({{"x", ROOT + "b"}}).substr(2), ROOT + "b"},
      {"next=https%3A%2F%2Fexample.com%2F", ROOT},
      {"next=" + form_urlencoded_serialize({{"x", ROOT + "login?next=/c"}}).substr(2), ROOT + "c"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.query);
    EXPECT_EQ(login_return_target(url_of(login + c.query)).href(), c.target);
  }
}

// The fragment is dropped from next, and so is the host: a page of example.com yields "/", the
// path of the fallback ROOT. A sign-in page gives the target it carried, /my, so sign-in pages do
// not nest inside each other.
TEST(SignInPages, ThePausedPageCarriesThePathAndQuery) {
  struct Case {
    std::string url;
    std::string page;
  } cases[] = {
      {ROOT + "watch?v=1#t", ORIGIN + "/login?paused=1&next=%2Fwatch%3Fv%3D1"},
      {"https://example.com/", ORIGIN + "/login?paused=1&next=%2F"},
      {ROOT + "login?next=%2Fmy", ORIGIN + "/login?paused=1&next=%2Fmy"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.url);
    EXPECT_EQ(build_sign_in_page_url(url_of(c.url)).href(), c.page);
  }
}

TEST(SignInPages, TheEmbeddedSignInEndsInTheDeepLinkWithItsState) {
  const std::string state = new_sign_in_state();
  // The state is 32 lower-case hex digits, and a second call gives a different one, so a state can
  // be tied to one sign-in.
  EXPECT_EQ(state.size(), 32u);
  EXPECT_EQ(state.find_first_not_of("0123456789abcdef"), std::string::npos);
  EXPECT_NE(new_sign_in_state(), state);
  auto url = build_embedded_sign_in_url(url_of(ROOT + "watch?v=1"), state);
  // A fatal check, because the lines below dereference the optional.
  ASSERT_TRUE(url);
  EXPECT_EQ(url->path(), "/bemtaro2/api/frontend/login");
  auto pairs = form_urlencoded_parse(url->query().value_or(""));
  // The count must hold before the pairs are indexed; it also proves that no further parameter is
  // sent.
  ASSERT_EQ(pairs.size(), 4u);
  EXPECT_EQ(pairs[0].first, "next");
  // The target is encoded twice: once as the url value of the deep link, and again when the whole
  // link becomes the value of next. Parsing the query removes the outer layer alone, so the
  // expected text still holds the target in encoded form.
  EXPECT_EQ(pairs[0].second, "com.bemtaro.mobile://auth-return?url=" +
                                 form_urlencoded_serialize({{"x", ROOT + "watch?v=1"}}).substr(2) +
                                 "&state=" + state);
  EXPECT_EQ(pairs[1], (std::pair<std::string, std::string>{"frontend_url", ROOT}));
  EXPECT_EQ(pairs[2], (std::pair<std::string, std::string>{"callback_origin", ORIGIN}));
  EXPECT_EQ(pairs[3], (std::pair<std::string, std::string>{"desktop_auth", "embedded"}));
  // The deep link inside it, handed back with a ticket, is the one the policy accepts.
  auto link = parse_auth_return_link(url_of(pairs[0].second + "&ticket=" + std::string(32, 'a')));
  ASSERT_TRUE(link);
  EXPECT_EQ(link->url.href(), ROOT + "watch?v=1");
  EXPECT_EQ(link->state, state);
  // A target outside the site gets no URL at all here, where resolve_sign_in_return_target would
  // fall back to ROOT.
  EXPECT_FALSE(build_embedded_sign_in_url(url_of(USER_CENTER + "/"), state));
}

// The host must match at a label boundary, so "not" glued to the provider's domain fails, as do
// http, another port and user info. A rejected page counts on the accounts host but not on the
// bare domain. The login start tolerates trailing slashes and an empty query, whereas the
// native-session page must match exactly: even an empty "#" refuses it.
TEST(SignInUrls, RecogniseTheProvidersAndTheUserCentersPages) {
  const std::string domain = "https://" + PROVIDER_DOMAIN;
  struct Case {
    std::string url;
    bool login_start, provider, rejected, native_session;
  } cases[] = {
      {USER_CENTER + "/api/auth/google/login//?x", true, false, false, false},
      {USER_CENTER + ":8443/api/auth/google/login", false, false, false, false},
      {ROOT + "api/auth/google/login", false, false, false, false},
      {domain + "/", false, true, false, false},
      {PROVIDER_ACCOUNTS + "/signin/oauth/error?x=1", false, true, true, false},
      {PROVIDER_ACCOUNTS + "/v3/signin/rejected/", false, true, true, false},
      {PROVIDER_ACCOUNTS + "/signin/v2/deniedsigninrejected", false, true, true, false},
      {PROVIDER_ACCOUNTS + "/signin", false, true, false, false},
      {PROVIDER_ACCOUNTS + "/v3/signin/identifier", false, true, false, false},
      {domain + "/signin/oauth/error", false, true, false, false},
      {"https://not" + PROVIDER_DOMAIN + "/", false, false, false, false},
      {"http://" + PROVIDER_ACCOUNTS.substr(8) + "/", false, false, false, false},
      {PROVIDER_ACCOUNTS + ":8443/", false, false, false, false},
      {"https://u@" + PROVIDER_ACCOUNTS.substr(8) + "/", false, false, false, false},
      {VIDEO_SITE_ACCOUNTS + "/", false, true, false, false},
      {USER_CENTER + "/auth/native-session", false, false, false, true},
      {USER_CENTER + "/auth/native-session/", false, false, false, false},
      {USER_CENTER + "/auth/native-session?x=1", false, false, false, false},
      {USER_CENTER + "/auth/native-session#", false, false, false, false},
  };
  // Each row runs through all four predicates, so it also shows which of them must stay false for
  // that URL.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.url);
    Url url = url_of(c.url);
    EXPECT_EQ(is_third_party_login_start_url(url), c.login_start);
    EXPECT_EQ(is_third_party_sign_in_host(url), c.provider);
    EXPECT_EQ(is_provider_rejected_page(url), c.rejected);
    EXPECT_EQ(is_native_session_page_url(url), c.native_session);
  }
}

// The challenge is an SHA-256 digest in unpadded base64url: 256 bits at 6 bits a character need 43
// characters, whatever the length of the verifier. The verifier is 64 lower-case hex digits.
TEST(BrowserSignIn, TheChallengeIsTheS256OfTheVerifier) {
  // RFC 7636, appendix B.
  EXPECT_EQ(derive_sign_in_challenge("dBjftJeZ4CVP-mB92K27uhbUJU1p1r_wW1gFWFOEjXk"),
            "E9Melhoa2OwvFrEMTJguCHaoeK1t8URWbuGJSstw-cM");
  std::set<std::string> seen;
  for (int i = 0; i < 3; ++i) {
    std::string verifier = generate_sign_in_verifier();
    ASSERT_EQ(verifier.size(), 64u);
    EXPECT_EQ(verifier.find_first_not_of("0123456789abcdef"), std::string::npos);
    EXPECT_EQ(derive_sign_in_challenge(verifier).size(), 43u);
    seen.insert(verifier);
  }
  // A set drops duplicates, so a size of three means that no two verifiers were equal.
  EXPECT_EQ(seen.size(), 3u);
}

// The challenge is appended last, and one already present is removed rather than kept:
// "native_session_challenge=old&a=1" becomes "a=1" followed by the new challenge. Two callbacks
// are refused even when both are good. So are a scheme-relative, http, other-port or other-host
// callback, one with a fragment, and one with a trailing slash on the path.
TEST(BrowserSignIn, RewritesOnlyACallbackToTheAuthorizationEndpoint) {
  const std::string start = USER_CENTER + "/api/auth/google/login?";
  const std::string challenge(43, 'C');
  // Serializing encodes the "&" and "=" inside the value, so the callback's own query stays within
  // the one parameter.
  auto callback = [](const std::string& value) { return form_urlencoded_serialize({{"callback", value}}); };
  struct Case {
    std::string query;
    std::optional<std::string> rewritten;  // the callback after the rewrite
  } cases[] = {
      {callback("/oauth2.1/authorize?client_id=w&return_to=x"),
       "/oauth2.1/authorize?client_id=w&return_to=x&native_session_challenge=" + challenge},
      {callback(USER_CENTER + "/oauth2.1/authorize?native_session_challenge=old&a=1"),
       USER_CENTER + "/oauth2.1/authorize?a=1&native_session_challenge=" + challenge},
      {callback("/oauth2.1/authorize"), "/oauth2.1/authorize?native_session_challenge=" + challenge},
      {callback("/oauth2.1/authorize") + "&" + callback("/oauth2.1/authorize"), std::nullopt},
      {"", std::nullopt},
      {callback("//" + USER_CENTER.substr(8) + "/oauth2.1/authorize"), std::nullopt},
      {callback("http://" + USER_CENTER.substr(8) + "/oauth2.1/authorize"), std::nullopt},
      {callback(USER_CENTER + ":8443/oauth2.1/authorize"), std::nullopt},
      {callback("/oauth2.1/authorize#f"), std::nullopt},
      {callback("/oauth2.1/authorize/"), std::nullopt},
      {callback(ROOT + "oauth2.1/authorize"), std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.query);
    // Each row gets an extra lang=en, which must come through the rewrite unchanged and still
    // after the callback.
    auto out = rewrite_provider_login_url(url_of(start + c.query + "&lang=en"), challenge);
    // Both sides must agree on having a value before either is dereferenced; rows that expect a
    // refusal then end at the continue.
    ASSERT_EQ(out.has_value(), c.rewritten.has_value());
    if (!out) continue;
    auto pairs = form_urlencoded_parse(out->query().value_or(""));
    ASSERT_EQ(pairs.size(), 2u);
    EXPECT_EQ(pairs[0], (std::pair<std::string, std::string>{"callback", *c.rewritten}));
    EXPECT_EQ(pairs[1], (std::pair<std::string, std::string>{"lang", "en"}));
  }
  // The callback is a good one, but the login start lies on the site's host instead of the user
  // center's, so nothing is rewritten.
  EXPECT_FALSE(rewrite_provider_login_url(url_of(ROOT + "api/auth/google/login?" + callback("/oauth2.1/authorize")), challenge));
}

// A ticket has 32 to 128 characters out of letters, digits, "_" and "-"; 31 and 129 test just
// outside the limits. The rows with ".", "+" and a byte beyond ASCII are 32 long, so the character
// alone decides.
TEST(ReturnLinks, TicketsAndNoncesHaveOneForm) {
  struct TicketCase {
    std::string text;
    bool valid;
  } tickets[] = {
      {std::string(32, 'a'), true},
      {std::string(128, 'Z'), true},
      {"Ab09_-" + std::string(26, 'x'), true},
      {std::string(31, 'a'), false},
      {std::string(129, 'a'), false},
      {std::string(31, 'a') + ".", false},
      {std::string(31, 'a') + "+", false},
      {std::string(31, 'a') + "\xc3", false},
  };
  for (const auto& c : tickets) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(is_valid_auth_ticket(c.text), c.valid);
    EXPECT_EQ(keep_valid_auth_ticket(c.text).has_value(), c.valid);
  }
  // A nonce is accepted in one spelling: lower case, hyphenated, version digit 4 and variant digit
  // 8 to b. The rows with 7 and c sit on either side of that variant range.
  struct NonceCase {
    std::string text;
    bool canonical;
  } nonces[] = {
      {"0f8e3c6a-1b2d-4e5f-8a9b-0c1d2e3f4a5b", true},
      {"0f8e3c6a-1b2d-4e5f-ba9b-0c1d2e3f4a5b", true},
      {"0F8E3C6A-1B2D-4E5F-8A9B-0C1D2E3F4A5B", false},  // upper case
      {"0f8e3c6a-1b2d-3e5f-8a9b-0c1d2e3f4a5b", false},  // version 3
      {"0f8e3c6a-1b2d-4e5f-7a9b-0c1d2e3f4a5b", false},  // another variant
      {"0f8e3c6a-1b2d-4e5f-ca9b-0c1d2e3f4a5b", false},
      {"{0f8e3c6a-1b2d-4e5f-8a9b-0c1d2e3f4a5b}", false},
      {"urn:uuid:0f8e3c6a-1b2d-4e5f-8a9b-0c1d2e3f4a5b", false},
      {"0f8e3c6a1b2d4e5f8a9b0c1d2e3f4a5b", false},
      {"0f8e3c6a-1b2d-4e5f-8a9b-0c1d2e3f4a5", false},
  };
  for (const auto& c : nonces) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(keep_canonical_nonce(c.text).has_value(), c.canonical);
  }
  // The program's own generator must produce the canonical form, or its nonces would be refused
  // when they come back.
  EXPECT_TRUE(keep_canonical_nonce(uuid_v4_hyphenated()));
}

// A link needs one url and one ticket, in either order, and may add one user_ticket and one state.
// An unknown or repeated parameter refuses the whole link, and so does a malformed user_ticket,
// which is not simply dropped. t.substr(9) leaves 31 of 40 characters, one short of the minimum.
// The url must be absolute and on the site.
TEST(ReturnLinks, CarryOnlyAReturnPageAndTheirTickets) {
  const std::string t(40, 'T');
  const std::string link = "com.bemtaro.mobile://auth-return";
  const std::string page = "url=" + form_urlencoded_serialize({{"x", ROOT + "watch"}}).substr(2);
  struct Case {
    std::string url;
    bool accepted;
  } cases[] = {
      {link + "?" + page + "&ticket=" + t, true},
      {link + "/?" + page + "&ticket=" + t + "&user_ticket=" + t, true},
      {link + "?ticket=" + t + "&" + page, true},
      {link + "?" + page, false},
      {link + "?" + page + "&ticket=" + t + "&x=1", false},
      {link + "?" + page + "&ticket=" + t + "&ticket=" + t, false},
      {link + "?" + page + "&" + page + "&ticket=" + t, false},
      {link + "?" + page + "&ticket=" + t + "&user_ticket=" + t + "&user_ticket=" + t, false},
      {link + "?" + page + "&ticket=" + t + "&state=" + std::string(32, 'a'), true},
      {link + "?" + page + "&ticket=" + t + "&state=a&state=a", false},
      {link + "?" + page + "&ticket=" + t + "&user_ticket=short", false},
      {link + "?" + page + "&ticket=" + t.substr(9), false},
      {link + "?" + page + "&ticket=" + t + "." , false},
      {link + "?url=https%3A%2F%2Fexample.com%2F&ticket=" + t, false},
      {link + "?url=%2Fwatch&ticket=" + t, false},
      {link + ":1?" + page + "&ticket=" + t, false},
      {link + "?" + page + "&ticket=" + t + "#f", false},
      {link + "/x?" + page + "&ticket=" + t, false},
      {"com.bemtaro.mobile://other?" + page + "&ticket=" + t, false},
      {"qiv-video://auth-return?" + page + "&ticket=" + t, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.url);
    EXPECT_EQ(parse_auth_return_link(url_of(c.url)).has_value(), c.accepted);
  }
}

// The proof of an acknowledgement of `event` that "main" sends as `url`; none when refused.
std::optional<AuthProof> acknowledged(const Url& url, std::string_view event) {
  // Two readers run in turn: the first takes the URL apart as an action, the second accepts it as
  // an acknowledgement from the main view. A refusal by either ends in an empty result.
  auto action = read_action_url(url);
  auto acknowledgement = action ? read_auth_acknowledgement(View::Main, *action) : std::nullopt;
  // A well-formed acknowledgement of another event counts as refused too. That is why the
  // auth-failed row below is false, although the same form passes in the loop that asks for
  // AUTH_FAILED.
  if (!acknowledgement || acknowledgement->event != event) return std::nullopt;
  return acknowledgement->proof;
}

// First each event's URL is built and read back, then altered URLs are read as AUTH_ACK. The
// builder writes ticket before nonce, but the reader takes them in either order and allows a slash
// after the host. An extra, repeated or missing parameter, a port, a path or an empty fragment is
// refused.
TEST(Acknowledgements, RoundTripAndRefuseEverythingElse) {
  PendingRedemption record{std::string(40, 'T'), url_of(ROOT), std::nullopt,
                           "0f8e3c6a-1b2d-4e5f-8a9b-0c1d2e3f4a5b"};
  for (auto event : {USER_AUTH_ACK, AUTH_ACK, AUTH_FAILED}) {
    SCOPED_TRACE(event);
    Url url = build_auth_proof_url(event, record);
    EXPECT_EQ(url.href(), "qiv-video-action://" + std::string(event) + "?ticket=" + record.ticket +
                              "&nonce=" + record.nonce);
    auto proof = acknowledged(url, event);
    ASSERT_TRUE(proof);
    EXPECT_EQ(proof->ticket, record.ticket);
    EXPECT_EQ(proof->nonce, record.nonce);
  }
  const std::string t = record.ticket, n = record.nonce;
  struct Case {
    std::string url;
    bool accepted;
  } cases[] = {
      {"qiv-video-action://auth-ack/?nonce=" + n + "&ticket=" + t, true},
      {"qiv-video-action://auth-ack?ticket=" + t + "&nonce=" + n + "&x=1", false},
      {"qiv-video-action://auth-ack?ticket=" + t + "&ticket=" + t + "&nonce=" + n, false},
      {"qiv-video-action://auth-ack?ticket=" + t, false},
      {"qiv-video-action://auth-ack?ticket=" + t.substr(9) + "&nonce=" + n, false},
      {"qiv-video-action://auth-ack?ticket=" + t + "&nonce=0F8E3C6A-1B2D-4E5F-8A9B-0C1D2E3F4A5B", false},
      {"qiv-video-action://auth-ack?ticket=" + t + "&nonce=" + n + "#", false},
      {"qiv-video-action://auth-ack:9?ticket=" + t + "&nonce=" + n, false},
      {"qiv-video-action://auth-ack/x?ticket=" + t + "&nonce=" + n, false},
      {"qiv-video-action://auth-failed?ticket=" + t + "&nonce=" + n, false},  // another event
      {"qiv-video://auth-ack?ticket=" + t + "&nonce=" + n, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.url);
    EXPECT_EQ(acknowledged(url_of(c.url), AUTH_ACK).has_value(), c.accepted);
  }
}

TEST(RedemptionScripts, GuardTheirDocumentAndCarryTheirRecord) {
  PendingRedemption record{std::string(40, 'T'), url_of(ROOT), std::nullopt,
                           "0f8e3c6a-1b2d-4e5f-8a9b-0c1d2e3f4a5b"};
  // The user center has its own ticket and verifier. The letters U and v differ from the T of the
  // site's ticket, so a script that carried the wrong value would show it.
  record.user_center = std::pair{std::string(40, 'U'), std::string(64, 'v')};
  std::string desktop = build_desktop_session_redemption_script(record);
  std::string user_center = build_user_center_redemption_script(record);
  // Each script is a function expression called in place with its config, and the record's values
  // are looked for below as JSON members of that config.
  EXPECT_TRUE(desktop.starts_with("(function redeemDesktopSession(config) {"));
  EXPECT_TRUE(user_center.starts_with("(function redeemUserCenterSession(config) {"));
  EXPECT_NE(desktop.find("\"origin\":\"" + ORIGIN + "\""), std::string::npos);
  EXPECT_NE(desktop.find("\"ticket\":\"" + record.ticket + "\""), std::string::npos);
  // These are the waits between attempts in milliseconds, so three waits allow four requests, at
  // 0, 250, 1000 and 2500.
  EXPECT_NE(desktop.find("\"backoff\":[250,750,1500]"), std::string::npos);
  EXPECT_NE(desktop.find("auth-ack?ticket="), std::string::npos);
  EXPECT_NE(desktop.find("/bemtaro2/api/frontend/session-status"), std::string::npos);
  // The verifier belongs to the user center's exchange and must not reach the script that runs in
  // the site's page.
  EXPECT_EQ(desktop.find(std::string(64, 'v')), std::string::npos);
  EXPECT_NE(user_center.find("\"origin\":\"" + USER_CENTER + "\""), std::string::npos);
  // Origin and path together are the guard: on another page the script makes no request, so the
  // ticket and verifier stay unsent.
  EXPECT_NE(user_center.find("\"path\":\"/auth/native-session\""), std::string::npos);
  EXPECT_NE(user_center.find("\"ticket\":\"" + std::string(40, 'U') + "\""), std::string::npos);
  EXPECT_NE(user_center.find("\"verifier\":\"" + std::string(64, 'v') + "\""), std::string::npos);
  EXPECT_NE(user_center.find("user-auth-ack?ticket="), std::string::npos);
  EXPECT_EQ(redemption_backoff_json(), "[250,750,1500]");
}

}  // namespace
}  // namespace qiv
