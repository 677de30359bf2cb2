import assert from "node:assert/strict";
import { test } from "node:test";

import { click, keyDown } from "./helpers/gestures.mjs";
import { loadPage, LOCAL_TOKEN } from "./helpers/page.mjs";

// jsdom lays nothing out, so the panel and its offset parent get their boxes here. `box` stays
// live: changing it changes what the page measures next.
function placeBox(element, box, parent = null) {
  const reads = {
    offsetLeft: () => box.left,
    offsetTop: () => box.top,
    offsetWidth: () => box.width,
    offsetHeight: () => box.height,
    offsetParent: () => parent,
  };
  for (const [name, read] of Object.entries(reads)) Object.defineProperty(element, name, { configurable: true, get: read });
  return box;
}

async function toolbar(role = "chrome") {
  const page = await loadPage({ role });
  await page.mount();
  const root = page.shadow();
  const panel = root.querySelector(".downloads-panel");
  const button = root.querySelector(".download-button");
  const actions = placeBox(root.querySelector(".actions"), { left: 100.2, top: 10.3, width: 400, height: 40 });
  const box = placeBox(panel, { left: 700.6, top: 8.4, width: 359.5, height: 240.49 }, root.querySelector(".actions"));
  const reports = () => page.actionsOf("chrome-overlay");
  const toggle = async () => {
    click(page.window, button);
    await page.clock.tick(0);
  };
  return { page, root, panel, button, actions, box, reports, toggle };
}

test("the open panel is reported with its rounded box and closing it reports closed", async () => {
  const { page, button, reports, toggle } = await toolbar();
  page.window.dispatchEvent(new page.window.Event("resize"));
  await page.clock.tick(0);
  assert.deepEqual(reports(), [], "the closed state is not reported at start");

  await toggle();
  assert.deepEqual(
    reports().map((action) => [action.token, action.values]),
    [[LOCAL_TOKEN, { mode: "downloads", x: "801", y: "19", width: "360", height: "240" }]],
  );
  assert.deepEqual(reports()[0].keys, ["__qiv_action", "token", "mode", "x", "y", "width", "height"]);

  await toggle();
  assert.equal(button.getAttribute("aria-expanded"), "false");
  assert.deepEqual(reports().at(-1).values, { mode: "closed" });
  assert.deepEqual(reports().at(-1).keys, ["__qiv_action", "token", "mode"]);
  assert.equal(reports().at(-1).token, LOCAL_TOKEN);
  page.close();
});

test("a report goes again only when the surface or its box changed", async () => {
  const { page, panel, actions, box, reports, toggle } = await toolbar();
  const resize = async () => {
    page.window.dispatchEvent(new page.window.Event("resize"));
    await page.clock.tick(0);
  };

  await toggle();
  await resize();
  assert.equal(reports().length, 1, "a resize that moves nothing sends nothing");

  box.width = 300;
  await resize();
  actions.left = 50;
  await resize();
  assert.deepEqual(
    reports().slice(1).map((action) => action.values),
    [
      { mode: "downloads", x: "801", y: "19", width: "300", height: "240" },
      { mode: "downloads", x: "751", y: "19", width: "300", height: "240" },
    ],
  );

  // Closing an already closed panel and pressing Escape with nothing open send nothing.
  await toggle();
  click(page.window, panel.querySelector(".downloads-close"));
  keyDown(page.window, page.document.body, { key: "Escape" });
  await resize();
  await page.clock.tick(0);
  assert.deepEqual(reports().slice(3).map((action) => action.values), [{ mode: "closed" }]);

  // The same box after a close is a new report.
  await toggle();
  assert.deepEqual(reports().at(-1).values, { mode: "downloads", x: "751", y: "19", width: "300", height: "240" });
  assert.equal(reports().length, 5);
  page.close();
});

test("a surface without an area is reported by its mode alone", async () => {
  const { page, box, reports, toggle } = await toolbar();
  const cases = [
    { name: "no width", width: 0, height: 240 },
    { name: "no height", width: 360, height: 0 },
    { name: "under half a pixel wide", width: 0.4, height: 240 },
    { name: "nothing laid out", width: 0, height: 0 },
  ];
  for (const item of cases) {
    box.width = item.width;
    box.height = item.height;
    await toggle();
    const report = reports().at(-1);
    assert.deepEqual([report.values, report.keys], [{ mode: "downloads" }, ["__qiv_action", "token", "mode"]], item.name);
    await toggle();
    assert.deepEqual(reports().at(-1).values, { mode: "closed" }, item.name);
  }
  page.close();
});

test("Escape and presses away from the panel close it; presses on it or its button do not", async () => {
  const { page, root, panel, button, reports, toggle } = await toolbar();
  const { window, document } = page;
  const pointerDown = (element) => element.dispatchEvent(new window.MouseEvent("pointerdown", { bubbles: true, composed: true }));
  const wheel = (element) => element.dispatchEvent(new window.WheelEvent("wheel", { bubbles: true, composed: true, deltaY: 40 }));
  const cases = [
    { name: "Escape", act: () => keyDown(window, root.querySelector(".download-list"), { key: "Escape" }), closes: true },
    { name: "another key", act: () => keyDown(window, document.body, { key: "Enter" }), closes: false },
    { name: "press on the bar", act: () => pointerDown(root.querySelector(".bar")), closes: true },
    { name: "press in the panel", act: () => pointerDown(root.querySelector(".download-empty-title")), closes: false },
    { name: "press on the download button", act: () => pointerDown(button.querySelector(".download-badge")), closes: false },
    { name: "press on the page around the host", act: () => pointerDown(document.body), closes: true },
    { name: "wheel over the page around the host", act: () => wheel(document.documentElement), closes: true },
    { name: "wheel over the panel", act: () => wheel(panel), closes: false },
  ];
  for (const item of cases) {
    await toggle();
    assert.equal(panel.classList.contains("open"), true, item.name);
    const sent = reports().length;
    item.act();
    await page.clock.tick(0);
    assert.equal(panel.classList.contains("open"), !item.closes, item.name);
    if (item.closes) {
      assert.deepEqual(reports().slice(sent).map((action) => action.values), [{ mode: "closed" }], item.name);
    } else {
      assert.equal(reports().length, sent, item.name);
      await toggle();
    }
  }
  // Escape hands the focus back to the download button.
  await toggle();
  keyDown(window, document.body, { key: "Escape" });
  assert.equal(root.activeElement, button);
  page.close();
});

test("only the toolbar reports its surfaces", async () => {
  const { page, reports, toggle } = await toolbar("sidebar");
  await toggle();
  await toggle();
  assert.deepEqual(reports(), []);
  page.close();
});
