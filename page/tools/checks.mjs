import { BuildError } from "./bundle.mjs";

export const PLACEHOLDERS = [
  "__QIV_NATIVE_TOKEN__",
  "__QIV_DOWNLOAD_SETTINGS__",
  "__QIV_DESKTOP_VERSION__",
  "__QIV_DESKTOP_APPEARANCE__",
  "__QIV_DESKTOP_ROLE__",
];

const PRODUCT_NAME = "Qiv Video";

function countOf(text, needle) {
  let count = 0;
  for (let at = text.indexOf(needle); at >= 0; at = text.indexOf(needle, at + needle.length)) count += 1;
  return count;
}

// Native code replaces each quoted placeholder once, in this order.
export function checkPlaceholders(script) {
  let previous = -1;
  for (const name of PLACEHOLDERS) {
    const quoted = `"${name}"`;
    if (countOf(script, name) !== 1 || countOf(script, quoted) !== 1) {
      throw new BuildError(`the script must hold ${quoted} exactly once`);
    }
    const at = script.indexOf(quoted);
    if (at < previous) throw new BuildError(`${quoted} is out of order`);
    previous = at;
  }
  if (countOf(script, "__QIV_") !== PLACEHOLDERS.length) throw new BuildError("the script holds an unknown __QIV_ name");
}

function placeholdersOf(text) {
  return new Set(Array.from(text.matchAll(/\{(\w+)\}/g), (match) => match[1]));
}

function sameSet(a, b) {
  return a.size === b.size && [...a].every((value) => b.has(value));
}

// Every locale has English's keys in English's order and the same placeholders per text.
export function checkMessages(messages, locales) {
  const tableLocales = Object.keys(messages);
  if (tableLocales.join() !== locales.join()) {
    throw new BuildError(`the message table has the locales ${tableLocales.join(", ")}; expected ${locales.join(", ")}`);
  }
  const english = messages.en;
  const keys = Object.keys(english);
  for (const locale of locales) {
    const table = messages[locale];
    const tableKeys = Object.keys(table);
    if (tableKeys.join() !== keys.join()) {
      const missing = keys.filter((key) => !(key in table));
      const extra = tableKeys.filter((key) => !(key in english));
      const detail = missing.length || extra.length ? `missing: ${missing.join(", ")}; extra: ${extra.join(", ")}` : "the order differs";
      throw new BuildError(`locale ${locale} does not match English (${detail})`);
    }
    for (const key of keys) {
      const text = table[key];
      if (typeof text !== "string" || text.trim() === "") throw new BuildError(`${locale}.${key} is empty`);
      const expected = placeholdersOf(english[key]);
      const found = placeholdersOf(text);
      for (const name of found) {
        if (!expected.has(name)) throw new BuildError(`${locale}.${key} uses {${name}}, which English does not have`);
      }
      if (!sameSet(expected, found)) throw new BuildError(`${locale}.${key} leaves out a placeholder of English`);
      if (english[key].includes(PRODUCT_NAME) && !text.includes(PRODUCT_NAME)) {
        throw new BuildError(`${locale}.${key} must write the product name as "${PRODUCT_NAME}"`);
      }
    }
  }
}

// Literal icon names and message keys used by the sources must exist.
export function checkReferences(modules, icons, englishMessages) {
  for (const module of modules) {
    for (const match of module.text.matchAll(/\bicon\(\s*"([^"]*)"/g)) {
      if (!Object.prototype.hasOwnProperty.call(icons, match[1])) {
        throw new BuildError(`${module.name} uses the icon "${match[1]}", which the icon table does not have`);
      }
    }
    for (const match of module.text.matchAll(/\bcopy\.([A-Za-z_$][\w$]*)/g)) {
      if (!Object.prototype.hasOwnProperty.call(englishMessages, match[1])) {
        throw new BuildError(`${module.name} uses the message ${match[1]}, which the message table does not have`);
      }
    }
  }
}
