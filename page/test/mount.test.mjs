import assert from "node:assert/strict";
import { test } from "node:test";

import { LOCALES } from "../src/locales.js";
import { messages } from "../src/messages.js";
import { loadPage } from "./helpers/page.mjs";

const REGIONS = [".content-frost", ".bar", ".live-region", ".downloads-panel", ".language-menu", ".settings-modal", ".diagnostics-modal", ".sidebar"];

function visibleTexts(root) {
  const texts = [];
  const walker = root.ownerDocument.createTreeWalker(root, 4 /* text nodes */);
  for (let node = walker.nextNode(); node; node = walker.nextNode()) {
    if (node.parentElement && node.parentElement.localName !== "style") texts.push(node.textContent);
  }
  for (const element of root.querySelectorAll("*")) {
    for (const name of ["aria-label", "title", "placeholder", "alt"]) {
      if (element.hasAttribute(name)) texts.push(element.getAttribute(name));
    }
  }
  return texts;
}

test("every role mounts in every locale with all its texts and icons", async () => {
  for (const role of ["content", "chrome", "sidebar"]) {
    for (const locale of LOCALES) {
      const label = `${role} in ${locale}`;
      const page = await loadPage({ role, cookie: `bemtaro.locale=${encodeURIComponent(locale)}` });
      await page.mount();
      const root = page.shadow();
      assert.ok(root, label);
      assert.equal(root.querySelectorAll("style").length, 1, label);
      // The style sheet is text: its attribute selectors keep their quotes.
      assert.match(root.querySelector("style").textContent, /\[data-state="exhausted"\]/, label);
      for (const selector of REGIONS) assert.ok(root.querySelector(selector), `${label}: ${selector}`);
      for (const text of visibleTexts(root)) {
        assert.doesNotMatch(text, /undefined|null|\[object|\{\w+\}/, label);
      }
      for (const element of root.querySelectorAll("[aria-label]")) {
        assert.notEqual(element.getAttribute("aria-label").trim(), "", `${label}: ${element.className}`);
      }
      for (const svg of root.querySelectorAll("svg")) assert.ok(svg.children.length > 0, `${label}: empty icon`);
      assert.equal(root.querySelector(".settings-form").getAttribute("aria-label"), messages[locale].desktopSettings, label);
      assert.equal(root.querySelector(".diagnostics-title").textContent, messages[locale].networkDiagnostics, label);
      assert.equal(root.querySelector(".sidebar-nav").getAttribute("aria-label"), messages[locale].navigation, label);
      assert.ok(page.host().classList.contains("theme-light"), label);
      assert.ok(page.host().classList.contains("platform-linux"), label);
      page.close();
    }
  }
});
