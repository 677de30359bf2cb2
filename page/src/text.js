// Replaces {name} placeholders that have a value; others stay visible.
export function fillTemplate(template, values) {
  const source = values && typeof values === "object" ? values : {};
  return String(template).replace(/\{(\w+)\}/g, (placeholder, name) =>
    Object.prototype.hasOwnProperty.call(source, name) ? String(source[name]) : placeholder,
  );
}

const BYTE_UNITS = ["KB", "MB", "GB", "TB"];
const numberFormats = new Map();

function numberFormat(locale, fractionDigits) {
  const key = `${locale}|${fractionDigits}`;
  let format = numberFormats.get(key);
  if (!format) {
    let tag = "en";
    try {
      if (Intl.NumberFormat.supportedLocalesOf([locale]).length > 0) tag = locale;
    } catch {
      tag = "en";
    }
    format = new Intl.NumberFormat(tag, { maximumFractionDigits: fractionDigits });
    numberFormats.set(key, format);
  }
  return format;
}

// A byte count with a unit, in the number format of the locale.
export function formatByteCount(value, locale = "en") {
  let bytes = typeof value === "number" ? value : Number(value);
  if (!Number.isFinite(bytes) || bytes < 0) bytes = 0;
  if (bytes < 1024) return `${numberFormat(locale, 0).format(bytes)} B`;
  let amount = bytes / 1024;
  let unit = 0;
  while (amount >= 1024 && unit < BYTE_UNITS.length - 1) {
    amount /= 1024;
    unit += 1;
  }
  return `${numberFormat(locale, amount < 100 ? 1 : 0).format(amount)} ${BYTE_UNITS[unit]}`;
}
