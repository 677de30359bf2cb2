import { icons } from "./icons.js";

// Markup is built as text once per mount. Every interpolated value is escaped unless it is
// markup itself, so message texts and other values never turn into elements.
class Markup {
  constructor(text) {
    this.text = text;
  }
  toString() {
    return this.text;
  }
}

export function escapeHtml(value) {
  return String(value)
    .replace(/&/g, "&amp;")
    .replace(/</g, "&lt;")
    .replace(/>/g, "&gt;")
    .replace(/"/g, "&quot;")
    .replace(/'/g, "&#39;");
}

function markupPart(value) {
  if (value instanceof Markup) return value.text;
  if (Array.isArray(value)) return value.map(markupPart).join("");
  if (value === null || value === undefined || value === false) return "";
  return escapeHtml(value);
}

export function html(strings, ...values) {
  let text = strings[0];
  for (let index = 0; index < values.length; index += 1) {
    text += markupPart(values[index]) + strings[index + 1];
  }
  return new Markup(text);
}

// An icon of the table as markup; the build checks every literal name passed here.
export function icon(name) {
  return new Markup(Object.prototype.hasOwnProperty.call(icons, name) ? icons[name] : "");
}
