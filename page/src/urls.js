import { PUBLIC_ORIGIN } from "./config.js";

// An href resolved against the public origin, when it gives an https URL.
export function safeTarget(href) {
  try {
    const url = new URL(String(href), PUBLIC_ORIGIN);
    return url.protocol === "https:" ? url : null;
  } catch {
    return null;
  }
}

export function isPublicUrl(url) {
  return Boolean(url) && url.origin === PUBLIC_ORIGIN;
}

// Path, query and fragment for a page of the public origin, the whole URL otherwise.
export function relativeHref(url) {
  return isPublicUrl(url) ? url.pathname + url.search + url.hash : url.href;
}

// A URL text resolved against the document, or null.
export function documentUrl(text) {
  try {
    return new URL(String(text), document.baseURI);
  } catch {
    return null;
  }
}
