import assert from "node:assert/strict";
import { test } from "node:test";

import { CONTENT_TOKEN, DEFAULT_APPEARANCE, LOCAL_TOKEN, loadPage } from "./helpers/page.mjs";

function glass(page) {
  const style = page.host().style;
  return {
    blur: style.getPropertyValue("--glass-blur"),
    bar: style.getPropertyValue("--bar-bg"),
    panel: style.getPropertyValue("--surface-strong"),
    tint: style.getPropertyValue("--content-frost-tint"),
  };
}

function appearanceWith(settings, flags = {}) {
  return { ...DEFAULT_APPEARANCE, ...flags, settings };
}

test("appearance settings fall back field by field and set the glass values", async () => {
  const page = await loadPage({ role: "chrome" });
  await page.mount();
  const cases = [
    { name: "defaults", settings: {}, glass: { blur: "30px", bar: "rgba(246, 246, 248, 0.55)", panel: "rgba(252, 252, 253, 0.86)", tint: "0.106" } },
    { name: "opacity 35", settings: { backgroundOpacity: 35 }, glass: { blur: "30px", bar: "rgba(246, 246, 248, 0.35)", panel: "rgba(252, 252, 253, 0.86)", tint: "0.082" } },
    { name: "opacity 95", settings: { backgroundOpacity: 95, blurPx: 0 }, glass: { blur: "0px", bar: "rgba(246, 246, 248, 0.95)", panel: "rgba(252, 252, 253, 0.97)", tint: "0.154" } },
    { name: "opacity 60 as text", settings: { backgroundOpacity: "60", blurPx: 48 }, glass: { blur: "48px", bar: "rgba(246, 246, 248, 0.6)", panel: "rgba(252, 252, 253, 0.9)", tint: "0.112" } },
    { name: "opacity 57 and blur 31", settings: { backgroundOpacity: 57, blurPx: 31 }, glass: { blur: "30px", bar: "rgba(246, 246, 248, 0.55)", panel: "rgba(252, 252, 253, 0.86)", tint: "0.106" } },
    { name: "opacity 100 and blur 50", settings: { backgroundOpacity: 100, blurPx: 50 }, glass: { blur: "30px", bar: "rgba(246, 246, 248, 0.55)", panel: "rgba(252, 252, 253, 0.86)", tint: "0.106" } },
    { name: "blur null", settings: { blurPx: null }, glass: { blur: "0px", bar: "rgba(246, 246, 248, 0.55)", panel: "rgba(252, 252, 253, 0.86)", tint: "0.106" } },
    { name: "glass off", settings: { glassEnabled: false, backgroundOpacity: 35 }, glass: { blur: "30px", bar: "rgba(246, 246, 248, 1)", panel: "rgba(252, 252, 253, 1)", tint: "1" } },
    { name: "not an object", settings: "wide", glass: { blur: "30px", bar: "rgba(246, 246, 248, 0.55)", panel: "rgba(252, 252, 253, 0.86)", tint: "0.106" } },
  ];
  for (const item of cases) {
    page.dispatchNative("qiv-video-desktop-appearance", { token: LOCAL_TOKEN, appearance: appearanceWith(item.settings) });
    assert.deepEqual(glass(page), item.glass, item.name);
    assert.equal(page.host().classList.contains("reduce-transparency"), item.settings.glassEnabled === false, item.name);
  }
  page.document.documentElement.classList.add("dark");
  page.dispatchNative("qiv-video-desktop-appearance", { token: LOCAL_TOKEN, appearance: appearanceWith({ backgroundOpacity: 75 }) });
  assert.deepEqual(glass(page), { blur: "30px", bar: "rgba(30, 30, 32, 0.75)", panel: "rgba(38, 38, 42, 0.97)", tint: "0.13" });
});

test("the appearance object normalises to known platforms and exact flags", async () => {
  const page = await loadPage({ role: "sidebar" });
  await page.mount();
  const host = page.host();
  const root = page.document.documentElement;
  const cases = [
    { name: "the platform of this build", appearance: { platform: "linux" }, platform: "platform-linux", flags: [] },
    { name: "an unknown platform", appearance: { platform: "beos", material: "chrome" }, platform: "platform-other", flags: [] },
    { name: "flags as text count as false", appearance: { platform: "windows", reduceMotion: "true", increaseContrast: 1 }, platform: "platform-windows", flags: [] },
    { name: "exact flags", appearance: { reduceMotion: true, increaseContrast: true, reduceTransparency: true }, platform: "platform-other", flags: ["reduce-motion", "increase-contrast", "reduce-transparency"] },
    { name: "not an object", appearance: 7, platform: "platform-other", flags: [] },
  ];
  for (const item of cases) {
    page.dispatchNative("qiv-video-desktop-appearance", { token: LOCAL_TOKEN, appearance: item.appearance });
    const platforms = ["platform-linux", "platform-windows", "platform-other"].filter((name) => host.classList.contains(name));
    assert.deepEqual(platforms, [item.platform], item.name);
    for (const flag of ["reduce-motion", "increase-contrast", "reduce-transparency"]) {
      assert.equal(host.classList.contains(flag), item.flags.includes(flag), `${item.name}: ${flag}`);
    }
    assert.equal(root.dataset.qivDesktopReduceMotion, String(item.flags.includes("reduce-motion")), item.name);
    assert.equal(root.dataset.qivDesktopIncreaseContrast, String(item.flags.includes("increase-contrast")), item.name);
  }
});

test("the system's accessibility queries join the appearance flags", async () => {
  const page = await loadPage({
    role: "chrome",
    matchMedia: { "(prefers-reduced-transparency: reduce)": true, "(prefers-contrast: more)": true },
  });
  await page.mount();
  assert.ok(page.host().classList.contains("reduce-transparency"));
  assert.ok(page.host().classList.contains("increase-contrast"));
  assert.equal(page.host().classList.contains("reduce-motion"), false);
  assert.equal(glass(page).tint, "1");
  assert.equal(page.document.documentElement.dataset.qivDesktopReduceTransparency, "true");
});

test("appearance events need the view's own token and an appearance", async () => {
  const page = await loadPage({ role: "chrome" });
  await page.mount();
  const before = glass(page);
  page.dispatchNative("qiv-video-desktop-appearance", { token: CONTENT_TOKEN, appearance: appearanceWith({ backgroundOpacity: 35 }) });
  page.dispatchNative("qiv-video-desktop-appearance", { token: LOCAL_TOKEN });
  assert.deepEqual(glass(page), before);
});

function frost(page) {
  return page.shadow().querySelector(".content-frost");
}

test("the content page frosts the area behind an open toolbar surface", async () => {
  const page = await loadPage({ role: "content" });
  await page.mount();
  const host = page.host();
  const surface = (detail) => page.dispatchNative("qiv-video-desktop-glass-surface", { token: CONTENT_TOKEN, ...detail });

  // The view is zoomed so that its CSS width is half its logical width.
  surface({ surface: "downloads", rect: { x: 400, y: 10, width: 360, height: 480 }, viewportWidth: page.window.innerWidth * 2 });
  assert.ok(host.classList.contains("frost-active"));
  assert.equal(frost(page).dataset.surface, "downloads");
  assert.deepEqual(
    [frost(page).style.left, frost(page).style.top, frost(page).style.width, frost(page).style.height],
    ["200px", "5px", "180px", "240px"],
  );
  surface({ surface: "menu", rect: { x: 10, y: 0, width: 216, height: 200 }, viewportWidth: 0 });
  assert.equal(frost(page).style.left, "10px");

  const hidden = [
    { surface: "recovery", rect: { x: 0, y: 0, width: 100, height: 100 }, viewportWidth: 100 },
    { surface: "settings", rect: { x: 0, y: 0, width: 0, height: 100 }, viewportWidth: 100 },
    { surface: "settings", rect: null, viewportWidth: 100 },
    { surface: "settings", rect: { x: "a", y: 0, width: 10, height: 10 }, viewportWidth: 100 },
    { surface: "none", rect: { x: 0, y: 0, width: 10, height: 10 }, viewportWidth: 100 },
  ];
  for (const detail of hidden) {
    surface({ surface: "downloads", rect: { x: 0, y: 0, width: 10, height: 10 }, viewportWidth: 100 });
    surface(detail);
    assert.equal(host.classList.contains("frost-active"), false, JSON.stringify(detail));
  }
});

test("a preview in the content page shows the edited values until the next appearance event", async () => {
  const page = await loadPage({ role: "content" });
  await page.mount();
  page.dispatchNative("qiv-video-desktop-appearance-preview", { token: CONTENT_TOKEN, settings: { backgroundOpacity: 95, blurPx: 12, glassEnabled: true } });
  assert.deepEqual(glass(page), { blur: "12px", bar: "rgba(246, 246, 248, 0.95)", panel: "rgba(252, 252, 253, 0.97)", tint: "0.154" });
  page.dispatchNative("qiv-video-desktop-appearance", { token: CONTENT_TOKEN, appearance: DEFAULT_APPEARANCE });
  assert.equal(glass(page).tint, "0.106");
  assert.equal(glass(page).blur, "30px");

  // The local views take no preview.
  const chrome = await loadPage({ role: "chrome" });
  await chrome.mount();
  chrome.dispatchNative("qiv-video-desktop-appearance-preview", { token: LOCAL_TOKEN, settings: { backgroundOpacity: 95 } });
  assert.equal(glass(chrome).tint, "0.106");
});

test("an appearance event that comes before the content page mounts is what the mounted page shows", async () => {
  // The page script carries the appearance of the window's creation; the settings saved since
  // come with the event after the load, which may run before the document mounts.
  const page = await loadPage({ role: "content", appearance: appearanceWith({ backgroundOpacity: 55, blurPx: 30 }) });
  page.dispatchNative("qiv-video-desktop-appearance", { token: CONTENT_TOKEN, appearance: appearanceWith({ backgroundOpacity: 95, blurPx: 0 }) });
  await page.mount();
  assert.deepEqual(glass(page), { blur: "0px", bar: "rgba(246, 246, 248, 0.95)", panel: "rgba(252, 252, 253, 0.97)", tint: "0.154" });
});
