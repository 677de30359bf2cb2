import assert from "node:assert/strict";
import { test } from "node:test";

import { messages } from "../src/messages.js";
import { click } from "./helpers/gestures.mjs";
import { loadPage, LOCAL_TOKEN } from "./helpers/page.mjs";

async function sidebar({ width = 236, ...options } = {}) {
  const page = await loadPage({
    role: "sidebar",
    ...options,
    beforeScript(window) {
      Object.defineProperty(window, "innerWidth", { configurable: true, writable: true, value: width });
    },
  });
  await page.mount();
  const root = page.shadow();
  const settle = () => page.settle();
  const native = async (name, detail) => {
    page.dispatchNative(name, { token: LOCAL_TOKEN, ...detail });
    await settle();
  };
  const sections = () =>
    Array.from(root.querySelectorAll(".sidebar-section"), (section) => ({
      title: section.querySelector(".sidebar-title")?.textContent ?? "",
      items: Array.from(section.querySelectorAll(".sidebar-item"), (item) => [item.dataset.href, item.textContent]),
    }));
  const item = (href) => root.querySelector(`.sidebar-item[data-href="${href}"]`);
  const active = () => Array.from(root.querySelectorAll(".sidebar-item.active"), (element) => element.dataset.href);
  const resize = async (next) => {
    page.window.innerWidth = next;
    page.window.dispatchEvent(new page.window.Event("resize"));
    await settle();
  };
  return { page, root, settle, native, sections, item, active, resize };
}

test("without a site menu the sidebar draws the built-in one with the home page current", async () => {
  const { page, sections, item, active } = await sidebar({ storage: { "qiv.desktop.locale": "ko" } });
  const ko = messages.ko;
  assert.deepEqual(sections(), [
    { title: "", items: [["/", ko.home], ["/tags_search", ko.tags], ["/popular_content", ko.popular], ["/recommend-feed", ko.recommend]] },
    { title: ko.library, items: [["/purchased-videos", ko.purchased], ["/favorited-videos", ko.favorites], ["/watch-history", ko.history]] },
    { title: ko.services, items: [["/premium-routes", ko.premiumRoutes], ["/balance-exchange", ko.balance], ["/mobile-app-download", ko.mobileApp]] },
  ]);
  assert.deepEqual(active(), ["/"]);
  assert.equal(item("/").getAttribute("aria-current"), "page");
  assert.equal(item("/").title, ko.home);
  page.close();
});

test("a site menu replaces it, is stored, and an equal or unusable one redraws nothing", async () => {
  const { page, root, native, sections, item } = await sidebar();
  const menu = Array.from({ length: 10 }, (_, index) => ({ title: `Group ${index}`, items: [[`/g${index}`, `Item ${index}`]] }));
  menu[2] = { title: "Broken", items: [["http://qiv.test/plain", "Plain"], ["/x", "  "]] };
  await native("qiv-video-desktop-menu", { sections: menu });
  assert.deepEqual(sections().map((section) => section.title), ["Group 0", "Group 1", "Group 3", "Group 4", "Group 5", "Group 6", "Group 7"]);
  assert.deepEqual(JSON.parse(page.window.localStorage.getItem("qiv.desktop.menu")), menu);

  const drawn = item("/g0");
  await native("qiv-video-desktop-menu", { sections: menu });
  assert.equal(item("/g0"), drawn, "the same menu is not drawn again");
  for (const sections of [[], [{ title: "x", items: [] }], "nope"]) {
    await native("qiv-video-desktop-menu", { sections });
    assert.equal(item("/g0"), drawn, JSON.stringify(sections));
  }
  page.dispatchNative("qiv-video-desktop-menu", { token: "0".repeat(32), sections: [{ title: "", items: [["/other", "Other"]] }] });
  assert.equal(root.querySelector('[data-href="/other"]'), null, "another view's token");
  page.close();

  // The next start shows the stored menu at once.
  const next = await sidebar({ storage: { "qiv.desktop.menu": JSON.stringify(menu) } });
  assert.equal(next.sections()[0].title, "Group 0");
  next.page.close();
  const broken = await sidebar({ storage: { "qiv.desktop.menu": "{not json" } });
  assert.equal(broken.sections().length, 3, "an unreadable stored menu gives the built-in one");
  broken.page.close();
});

test("items carry their route's icon or a category badge", async () => {
  const { page, native, item } = await sidebar({ storage: { "qiv.desktop.locale": "en" } });
  await native("qiv-video-desktop-menu", {
    sections: [{
      title: "",
      items: [
        ["/?plate_id=7", "  drama"], ["/?plate_id=8", "éclair"], ["/?plate_id=9", "👩‍👩‍👧 family"],
        ["/following", "Following"], ["/admin/other", "Admin"], ["/somewhere", "Else"], ["https://apps.example/qiv", "App"],
      ],
    }],
  });
  const badge = (href) => item(href).querySelector(".sidebar-badge")?.textContent ?? null;
  assert.deepEqual(["/?plate_id=7", "/?plate_id=8", "/?plate_id=9"].map(badge), ["D", "É", "👩‍👩‍👧"]);
  // Each route has a shape of its own; the badge items have none.
  const shapes = ["/following", "/admin/other", "/somewhere", "https://apps.example/qiv"].map((href) => item(href).querySelector("svg").innerHTML);
  assert.equal(new Set(shapes).size, 4);
  assert.equal(item("/?plate_id=7").querySelector("svg"), null);
  page.close();
});

test("each category badge is its own label's first letter, even where two labels share it", async () => {
  const { page, native, item } = await sidebar({ storage: { "qiv.desktop.locale": "vi" } });
  const labels = ["Thể thao", "Tin tức", "âm nhạc"];
  await native("qiv-video-desktop-menu", {
    sections: [{ title: "", items: labels.map((label, index) => [`/?plate_id=${index + 1}`, label]) }],
  });
  const shown = labels.map((_, index) => item(`/?plate_id=${index + 1}`).querySelector(".sidebar-badge").textContent);
  assert.deepEqual(shown, ["T", "T", "Â"]);
  page.close();
});

test("the current page's item is marked", async () => {
  const { page, native, active } = await sidebar();
  await native("qiv-video-desktop-menu", {
    sections: [{ title: "", items: [["/", "Home"], ["/?plate_id=7", "Seven"], ["/following", "Following"], ["/tags_search?tag=sea", "Sea"]] }],
  });
  const cases = [
    { href: "https://qiv.test/", active: ["/"] },
    { href: "https://qiv.test/?search=x&page=1", active: ["/"] },
    { href: "https://qiv.test/?plate_id=7", active: ["/?plate_id=7"] },
    { href: "https://qiv.test/?plate_id=8", active: [] },
    { href: "https://qiv.test/following?tab=new", active: ["/following"] },
    { href: "https://qiv.test/tags_search?tag=sea", active: ["/tags_search?tag=sea"] },
    { href: "https://qiv.test/tags_search?tag=sea&page=2", active: [] },
    { href: "https://qiv.test/tags_search", active: [] },
  ];
  for (const item of cases) {
    await native("qiv-video-desktop-content-state", { dark: false, href: item.href });
    assert.deepEqual(active(), item.active, item.href);
  }
  page.close();
});

test("trusted clicks on items navigate the content view; the sign-in item asks for a sign-in", async () => {
  const { page, native, item, settle } = await sidebar();
  await native("qiv-video-desktop-menu", {
    sections: [{ title: "", items: [["/watch-history", "History"], ["/login", "Sign in"], ["https://apps.example/qiv?a=1", "App"], ["http://apps.example/", "Plain"]] }],
  });
  assert.equal(item("http://apps.example/"), null, "an http item is not drawn");
  await native("qiv-video-desktop-content-state", { dark: false, href: "https://qiv.test/watch-history?page=2" });
  const commands = () => page.actionsOf("chrome-command").map((action) => action.values);
  click(page.window, item("/watch-history").querySelector(".sidebar-label"), { trusted: false });
  await settle();
  assert.deepEqual(commands(), [], "a script's click is ignored");
  for (const href of ["/watch-history", "/login", "https://apps.example/qiv?a=1"]) {
    click(page.window, item(href).querySelector(".sidebar-label"));
    await settle();
  }
  assert.deepEqual(commands(), [
    { command: "navigate", target: "/watch-history" },
    { command: "login", target: "/watch-history?page=2" },
    { command: "navigate", target: "https://apps.example/qiv?a=1" },
  ]);
  page.close();
});

test("the toggle asks for the other layout; the look follows the width the view is given", async () => {
  const { page, root, settle, resize } = await sidebar({ width: 236 });
  const toggle = root.querySelector(".sidebar-toggle");
  const look = () => [page.host().classList.contains("sidebar-collapsed"), toggle.getAttribute("aria-expanded"), toggle.textContent, toggle.title];
  const layouts = () => page.actionsOf("chrome-state").map((action) => action.values.layout);
  assert.deepEqual(look(), [false, "true", "Collapse sidebar", "Collapse sidebar"]);

  click(page.window, toggle, { trusted: false });
  await settle();
  assert.deepEqual(layouts(), [], "a script's click is ignored");
  click(page.window, toggle);
  await settle();
  assert.deepEqual(layouts(), ["collapsed"]);
  assert.equal(page.window.localStorage.getItem("qiv.desktop.sidebar.collapsed"), "true");
  assert.deepEqual(look(), [false, "true", "Collapse sidebar", "Collapse sidebar"], "no look before native code resizes the view");
  await resize(76);
  assert.deepEqual(look(), [true, "false", "Expand sidebar", "Expand sidebar"]);
  click(page.window, toggle);
  await settle();
  assert.deepEqual(layouts(), ["collapsed", "expanded"]);
  assert.equal(page.window.localStorage.getItem("qiv.desktop.sidebar.collapsed"), "false");
  // A narrow window keeps the view narrow: the look stays collapsed.
  assert.equal(look()[0], true);
  await resize(236);
  assert.equal(look()[0], false);
  page.close();

  const quick = await sidebar({ width: 236 });
  const quickToggle = quick.root.querySelector(".sidebar-toggle");
  click(quick.page.window, quickToggle);
  await quick.settle();
  // The view is narrow now, but its resize event has not run yet when the next click comes.
  quick.page.window.innerWidth = 76;
  click(quick.page.window, quickToggle);
  await quick.settle();
  assert.deepEqual(quick.page.actionsOf("chrome-state").map((action) => action.values.layout), ["collapsed", "expanded"]);
  quick.page.close();

  const narrow = await sidebar({ width: 76, storage: { "qiv.desktop.sidebar.collapsed": "false" } });
  assert.equal(narrow.page.host().classList.contains("sidebar-collapsed"), true);
  assert.deepEqual(narrow.page.actionsOf("chrome-state"), [], "the sidebar reports only its toggle");
  narrow.page.close();
});
