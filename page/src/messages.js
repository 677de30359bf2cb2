import { SITE_LOCALE_COOKIE, STORAGE_LOCALE_KEY, localRole } from "./constants.js";
import { chooseLocale, readCookie } from "./locales.js";
import { formatByteCount } from "./text.js";
import { messagesEn } from "./messages/en.js";
import { messagesZhCN } from "./messages/zh-CN.js";
import { messagesZhTW } from "./messages/zh-TW.js";
import { messagesVi } from "./messages/vi.js";
import { messagesJa } from "./messages/ja.js";
import { messagesKo } from "./messages/ko.js";

// Every text the interface shows, per locale, in the order of LOCALES.
export const messages = {
  en: messagesEn,
  "zh-CN": messagesZhCN,
  "zh-TW": messagesZhTW,
  vi: messagesVi,
  ja: messagesJa,
  ko: messagesKo,
};

// Chosen once per document at script start; a language change reloads every view.
export let locale = "en";
export let copy = messagesEn;

function storedLocale() {
  if (!localRole) return null;
  try {
    return window.localStorage.getItem(STORAGE_LOCALE_KEY);
  } catch {
    return null;
  }
}

function cookieLocale() {
  try {
    return readCookie(document.cookie, SITE_LOCALE_COOKIE);
  } catch {
    return null;
  }
}

export function currentLocale() {
  return chooseLocale({
    storedLocale: storedLocale(),
    cookieLocale: cookieLocale(),
    browserLanguage: navigator.language,
  });
}

export function initLocale() {
  locale = currentLocale();
  copy = messages[locale];
}

export function formatBytes(value) {
  return formatByteCount(value, locale);
}
