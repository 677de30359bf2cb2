// The six interface languages, in menu order, with the name each shows for itself.
export const LOCALES = ["en", "zh-CN", "zh-TW", "vi", "ja", "ko"];

export const LOCALE_NAMES = {
  en: "English",
  "zh-CN": "简体中文",
  "zh-TW": "繁體中文",
  vi: "Tiếng Việt",
  ja: "日本語",
  ko: "한국어",
};

export function isLocale(value) {
  return typeof value === "string" && LOCALES.includes(value);
}

// The value of one cookie, percent-decoded; null when it is missing or does not decode.
export function readCookie(cookieText, name) {
  for (const part of String(cookieText || "").split(";")) {
    const separator = part.indexOf("=");
    if (separator < 0 || part.slice(0, separator).trim() !== name) continue;
    try {
      return decodeURIComponent(part.slice(separator + 1).trim());
    } catch {
      return null;
    }
  }
  return null;
}

// Picks the document's language: the toolbar's stored pick (local views only), then the site's
// cookie, then the browser's language.
export function chooseLocale({ storedLocale = null, cookieLocale = null, browserLanguage = "" } = {}) {
  if (isLocale(storedLocale)) return storedLocale;
  if (isLocale(cookieLocale)) return cookieLocale;
  const language = typeof browserLanguage === "string" && browserLanguage !== "" ? browserLanguage : "en";
  if (isLocale(language)) return language;
  const lower = language.toLowerCase();
  if (lower.startsWith("zh")) {
    return /tw|hk|hant/.test(lower) ? "zh-TW" : "zh-CN";
  }
  return LOCALES.find((candidate) => lower.startsWith(candidate.toLowerCase())) || "en";
}
