// The redemption scripts run under node with a stand-in page: scripted answers, a clock that
// jumps to the next timer, and the navigations the script asks for.
#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>

#include "desktop_auth/redemption.h"
#include "tests/unit/bridge_harness.h"

namespace qiv {
namespace {

using namespace bridge_test;

// Plays the page: `answers` are the statuses of the redemption requests in turn ("network" for a
// failed request), `valid` the session-status answer ("hang": it never answers, until the
// request is aborted), `base` the document's base URL, against which a browser resolves a
// relative fetch path (a <base href> of the page sets it). Prints one line per request (its URL
// as the browser resolves it) and per navigation, each with the clock.
constexpr const char* kPage = R"JS(
const fs = require('node:fs');
const vm = require('node:vm');
const [script, origin, pathname, answersText, valid, base] = process.argv.slice(2);
const answers = JSON.parse(answersText);
let now = 0;
const timers = new Map();
let next = 1;
const log = [];
const aborted = () => Object.assign(new Error('aborted'), { name: 'AbortError' });
const page = {
  setTimeout: (fn, ms) => { timers.set(next, { at: now + ms, fn }); return next++; },
  clearTimeout: (id) => timers.delete(id),
  AbortController,
  fetch: async (path, init = {}) => {
    const url = new URL(path, base || origin + pathname).href;
    log.push(`fetch ${url} ${now}`);
    if (url.endsWith('/session-status')) {
      if (valid === 'hang') {
        return new Promise((_, reject) => {
          if (!init.signal) return;
          init.signal.addEventListener('abort', () => { log.push(`abort ${url} ${now}`); reject(aborted()); });
        });
      }
      return { ok: true, json: async () => ({ valid: valid === 'true' }) };
    }
    const answer = answers.shift();
    if (answer === 'network') throw new TypeError('Failed to fetch');
    return { ok: answer >= 200 && answer < 300, status: answer };
  },
  window: { location: { origin, pathname, assign: (url) => log.push(`go ${url.split('?')[0]} ${now}`) } },
};
vm.runInNewContext(fs.readFileSync(script, 'utf8'), page);
(async () => {
  for (let step = 0; step < 100; step += 1) {
    await new Promise((r) => setImmediate(r));
    if (log.some((l) => l.startsWith('go '))) break;
    const [id, timer] = [...timers].sort((a, b) => a[1].at - b[1].at)[0] ?? [];
    if (!timer) break;
    timers.delete(id);
    now = timer.at;
    timer.fn();
  }
  console.log(log.join('\n'));
})();
)JS";

std::string run_page(const std::string& script, const std::string& origin,
                     const std::string& pathname, const std::string& answers,
                     const std::string& valid, const std::string& base = "") {
  TempDir dir;
  auto write = [&](const char* name, const std::string& text) {
    std::ofstream(dir.path() / name) << text;
    return (dir.path() / name).string();
  };
  std::string page = write("page.js", kPage);
  std::string file = write("script.js", script);
  std::string command = "node " + page + " " + file + " '" + origin + "' '" + pathname + "' '" +
                        answers + "' " + valid + " '" + base + "'";
  std::string out;
  if (FILE* p = popen(command.c_str(), "r")) {
    char buffer[512];
    while (fgets(buffer, sizeof buffer, p)) out += buffer;
    pclose(p);
  }
  return out;
}

const std::string ORIGIN = ROOT.substr(0, ROOT.size() - 1);
const std::string MOBILE = "fetch " + ORIGIN + "/bemtaro2/api/frontend/mobile-session ";
const std::string STATUS = "fetch " + ORIGIN + "/bemtaro2/api/frontend/session-status ";

PendingRedemption record() {
  PendingRedemption r{std::string(40, 'T'), url_of(ROOT), std::nullopt,
                      "0f8e3c6a-1b2d-4e5f-8a9b-0c1d2e3f4a5b"};
  r.user_center = std::pair{std::string(40, 'U'), std::string(64, 'v')};
  return r;
}

TEST(RedemptionScripts, RetryWithBackOffAndAcknowledge) {
  std::string script = build_desktop_session_redemption_script(record());
  struct Case {
    const char* name;
    std::string answers;
    std::string valid;
    std::string log;
  } cases[] = {
      {"at once", "[200]", "false", MOBILE + "0\ngo qiv-video-action://auth-ack 0\n"},
      {"a 503 retried after 250 ms", "[503,200]", "false",
       MOBILE + "0\n" + MOBILE + "250\ngo qiv-video-action://auth-ack 250\n"},
      {"a 400 ends at once", "[400]", "false", MOBILE + "0\ngo qiv-video-action://auth-failed 0\n"},
      {"a 401 of a session already made", "[401]", "true",
       MOBILE + "0\n" + STATUS + "0\ngo qiv-video-action://auth-ack 0\n"},
      {"a 401 without a session", "[401]", "false",
       MOBILE + "0\n" + STATUS + "0\ngo qiv-video-action://auth-failed 0\n"},
      // The status check gets the request's time-out: a status that never answers still ends
      // in the acknowledgement.
      {"a 401 whose status never answers", "[401]", "hang",
       MOBILE + "0\n" + STATUS + "0\nabort " + ORIGIN +
           "/bemtaro2/api/frontend/session-status 10000\ngo qiv-video-action://auth-failed 10000\n"},
      {"four failures", "[\"network\",502,504,429]", "false",
       MOBILE + "0\n" + MOBILE + "250\n" + MOBILE + "1000\n" + MOBILE + "2500\n" +
           "go qiv-video-action://auth-failed 2500\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(run_page(script, ORIGIN, "/my", c.answers, c.valid), c.log);
  }
  // Another document does nothing.
  EXPECT_EQ(run_page(script, USER_CENTER, "/my", "[200]", "false"), "\n");
}

// A page of the site whose <base href> names another host: the ticket still goes to the site.
TEST(RedemptionScripts, APagesBaseDoesNotSendTheTicketElsewhere) {
  const std::string base = "https://elsewhere.example/collect/";
  EXPECT_EQ(run_page(build_desktop_session_redemption_script(record()), ORIGIN, "/my", "[401]",
                     "true", base),
            MOBILE + "0\n" + STATUS + "0\ngo qiv-video-action://auth-ack 0\n");
  EXPECT_EQ(run_page(build_user_center_redemption_script(record()), USER_CENTER,
                     "/auth/native-session", "[200]", "false", base),
            "fetch " + USER_CENTER + "/api/auth/native-session 0\ngo qiv-video-action://user-auth-ack 0\n");
}

TEST(RedemptionScripts, TheUserCenterScriptRunsOnlyOnItsPage) {
  std::string script = build_user_center_redemption_script(record());
  const std::string call = "fetch " + USER_CENTER + "/api/auth/native-session ";
  EXPECT_EQ(run_page(script, USER_CENTER, "/auth/native-session", "[200]", "false"),
            call + "0\ngo qiv-video-action://user-auth-ack 0\n");
  EXPECT_EQ(run_page(script, USER_CENTER, "/auth/native-session", "[401]", "true"),
            call + "0\ngo qiv-video-action://auth-failed 0\n");
  EXPECT_EQ(run_page(script, USER_CENTER, "/auth/other", "[200]", "false"), "\n");
  EXPECT_EQ(run_page(script, ORIGIN, "/auth/native-session", "[200]", "false"), "\n");
}

}  // namespace
}  // namespace qiv
