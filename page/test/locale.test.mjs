import assert from "node:assert/strict";
import { test } from "node:test";

import { chooseLocale, LOCALES, readCookie } from "../src/locales.js";
import { messages } from "../src/messages.js";
import { fillTemplate, formatByteCount } from "../src/text.js";
import { loadPage } from "./helpers/page.mjs";

test("the locale comes from the stored pick, then the cookie, then the browser language", () => {
  const cases = [
    { name: "stored pick wins", stored: "ja", cookie: "ko", language: "vi-VN", expected: "ja" },
    { name: "unknown stored pick falls through", stored: "fr", cookie: "ko", language: "en", expected: "ko" },
    { name: "cookie before the browser", stored: null, cookie: "zh-TW", language: "ja-JP", expected: "zh-TW" },
    { name: "unknown cookie falls through", stored: null, cookie: "de", language: "ja-JP", expected: "ja" },
    { name: "exact browser locale", language: "zh-CN", expected: "zh-CN" },
    { name: "Hong Kong traditional script", language: "zh-Hant-HK", expected: "zh-TW" },
    { name: "Taiwan", language: "zh-TW", expected: "zh-TW" },
    { name: "Hong Kong region only", language: "zh-HK", expected: "zh-TW" },
    { name: "Singapore", language: "zh-SG", expected: "zh-CN" },
    { name: "zh in capitals", language: "ZH", expected: "zh-CN" },
    { name: "Vietnamese for Vietnam", language: "vi-VN", expected: "vi" },
    { name: "British English", language: "en-GB", expected: "en" },
    { name: "Japanese with a region", language: "ja-JP", expected: "ja" },
    { name: "Korean with a region", language: "ko-KR", expected: "ko" },
    { name: "Brazilian Portuguese", language: "pt-BR", expected: "en" },
    { name: "no browser language", language: "", expected: "en" },
    { name: "case matters for stored picks", stored: "zh-tw", language: "fr", expected: "en" },
  ];
  for (const item of cases) {
    const chosen = chooseLocale({ storedLocale: item.stored, cookieLocale: item.cookie, browserLanguage: item.language });
    assert.equal(chosen, item.expected, item.name);
  }
});

test("the locale cookie is read percent-decoded and an undecodable value counts as none", () => {
  const cases = [
    { cookie: "a=1; bemtaro.locale=zh-CN", expected: "zh-CN" },
    { cookie: "bemtaro.locale=zh%2DTW", expected: "zh-TW" },
    { cookie: "bemtaro.locale=%E0%A4%A", expected: null },
    { cookie: "xbemtaro.locale=ja", expected: null },
    { cookie: "", expected: null },
  ];
  for (const item of cases) assert.equal(readCookie(item.cookie, "bemtaro.locale"), item.expected, item.cookie);
});

test("templates fill the placeholders that have values and keep the others", () => {
  const cases = [
    { template: messages.en.retryWaiting, values: { attempt: 2, max: 5, seconds: 4 }, expected: "Retry 2/5 in 4s" },
    { template: messages.en.retryWaiting, values: { attempt: 2, max: 5 }, expected: "Retry 2/5 in {seconds}s" },
    { template: "{count} in progress", values: { count: 0 }, expected: "0 in progress" },
    { template: "{a}{a}{b_1}", values: { a: "x", b_1: true }, expected: "xxtrue" },
    { template: "{not closed", values: { not: 1 }, expected: "{not closed" },
    { template: "{toString}", values: {}, expected: "{toString}" },
    { template: "{x}", values: null, expected: "{x}" },
  ];
  for (const item of cases) assert.equal(fillTemplate(item.template, item.values), item.expected, item.template);
});

test("byte counts are formatted with a unit in the locale's number format", () => {
  const cases = [
    { value: 0, locale: "en", expected: "0 B" },
    { value: 1023, locale: "en", expected: "1,023 B" },
    { value: 1536, locale: "en", expected: "1.5 KB" },
    { value: 1048576, locale: "en", expected: "1 MB" },
    { value: 150000000, locale: "en", expected: "143 MB" },
    { value: 5 * 1024 ** 3, locale: "en", expected: "5 GB" },
    { value: 2 ** 60, locale: "en", expected: "1,048,576 TB" },
    { value: -1, locale: "en", expected: "0 B" },
    { value: "no number", locale: "en", expected: "0 B" },
    { value: "2048", locale: "en", expected: "2 KB" },
    { value: 1536, locale: "vi", expected: "1,5 KB" },
    { value: 1536, locale: "xx-invalid-locale", expected: "1.5 KB" },
  ];
  for (const item of cases) assert.equal(formatByteCount(item.value, item.locale), item.expected, String(item.value));
});

test("every locale has the English keys in the same order", () => {
  const englishKeys = Object.keys(messages.en);
  assert.equal(englishKeys.length, 172);
  assert.deepEqual(Object.keys(messages), LOCALES);
  for (const locale of LOCALES) assert.deepEqual(Object.keys(messages[locale]), englishKeys, locale);
});

async function chosenLocale(options) {
  const page = await loadPage(options);
  await page.mount();
  const label = page.shadow().querySelector(".settings-form").getAttribute("aria-label");
  page.close();
  return Object.keys(messages).find((locale) => messages[locale].desktopSettings === label);
}

test("the content page follows the site's cookie and ignores the toolbar's stored pick", async () => {
  const storage = { "qiv.desktop.locale": "ja" };
  assert.equal(await chosenLocale({ role: "content", storage, cookie: "bemtaro.locale=ko", language: "vi" }), "ko");
  assert.equal(await chosenLocale({ role: "content", storage, language: "vi-VN" }), "vi");
});

test("the local views follow the stored pick first", async () => {
  const storage = { "qiv.desktop.locale": "zh-TW" };
  assert.equal(await chosenLocale({ role: "chrome", storage, language: "en" }), "zh-TW");
  assert.equal(await chosenLocale({ role: "sidebar", storage: { "qiv.desktop.locale": "fr" }, language: "ja" }), "ja");
});
