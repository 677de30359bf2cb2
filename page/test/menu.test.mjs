import assert from "node:assert/strict";
import { test } from "node:test";

import { normalizeMenu } from "../src/site-menu.js";
import { relativeHref, safeTarget } from "../src/urls.js";

test("site links resolve on the public origin and keep only https targets", () => {
  const cases = [
    { href: "/tags_search?page=2#top", target: "https://qiv.test/tags_search?page=2#top", relative: "/tags_search?page=2#top" },
    { href: "https://qiv.test:443/a", target: "https://qiv.test/a", relative: "/a" },
    { href: "https://apps.example/qiv", target: "https://apps.example/qiv", relative: "https://apps.example/qiv" },
    { href: "//cdn.example/x", target: "https://cdn.example/x", relative: "https://cdn.example/x" },
    { href: "http://qiv.test/", target: null },
    { href: "javascript:void(0)", target: null },
    { href: "mailto:help@qiv.test", target: null },
    { href: "https://[bad", target: null },
  ];
  for (const item of cases) {
    const target = safeTarget(item.href);
    assert.equal(target ? target.href : null, item.target, item.href);
    if (target) assert.equal(relativeHref(target), item.relative, item.href);
  }
});

test("a received or cached menu is normalised for the sidebar", () => {
  const menu = normalizeMenu([
    { title: " Library ", items: [["/purchased-videos", " Purchased "], ["/x", "   "], [42, "Number"], ["javascript:1", "Script"], ["/one"]] },
    { title: 7, items: [["https://apps.example/qiv", "App"]] },
    { title: "Empty", items: [] },
    { title: "Not a list", items: "nope" },
    null,
  ]);
  assert.deepEqual(
    menu.map((section) => ({ title: section.title, items: section.items.map((item) => [item.href, item.label, item.target.href]) })),
    [
      { title: "Library", items: [["/purchased-videos", "Purchased", "https://qiv.test/purchased-videos"]] },
      { title: "", items: [["https://apps.example/qiv", "App", "https://apps.example/qiv"]] },
    ],
  );
});

test("a menu keeps at most eight sections and nothing usable gives none", () => {
  const sections = Array.from({ length: 9 }, (_, index) => ({ title: `G${index}`, items: [[`/g${index}`, `L${index}`]] }));
  assert.deepEqual(normalizeMenu(sections).map((section) => section.title), ["G0", "G1", "G2", "G3", "G4", "G5", "G6", "G7"]);
  for (const value of [null, "[]", {}, [], [{ title: "x", items: [] }]]) assert.equal(normalizeMenu(value), null, JSON.stringify(value));
});
