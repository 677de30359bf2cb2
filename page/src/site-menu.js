import { createStateReport } from "./channel.js";
import { relativeHref, safeTarget } from "./urls.js";

const MENU_SECTION_LIMIT = 8;
const menuReport = createStateReport("content-menu");

function trimmedText(element) {
  return element ? String(element.textContent || "").trim() : "";
}

function linkLabel(link) {
  const label = trimmedText(link.querySelector("span.truncate"));
  return label !== "" ? label : trimmedText(link);
}

function isLink(element) {
  return element.matches("a[href]");
}

// Reads the site's side menu into sections of [href, label] entries. Loose links share an
// untitled group until another child ends it; an href appears once in the whole menu.
export function readSiteMenu(aside) {
  if (!aside) return [];
  const container = Array.from(aside.children).find((child) => child.localName === "nav") || aside;
  const groups = [];
  let looseGroup = null;
  for (const child of Array.from(container.children)) {
    if (isLink(child)) {
      if (!looseGroup) {
        looseGroup = { title: "", links: [] };
        groups.push(looseGroup);
      }
      looseGroup.links.push(child);
      continue;
    }
    looseGroup = null;
    const links = Array.from(child.querySelectorAll("a[href]"));
    if (links.length === 0) continue;
    const heading = Array.from(child.children).find((element) => element.localName === "p");
    groups.push({ title: trimmedText(heading), links });
  }
  const taken = new Set();
  const sections = [];
  for (const group of groups) {
    const items = [];
    for (const link of group.links) {
      const target = safeTarget(link.getAttribute("href"));
      const label = linkLabel(link);
      if (!target || label === "") continue;
      const href = relativeHref(target);
      if (taken.has(href)) continue;
      taken.add(href);
      items.push([href, label]);
    }
    if (items.length > 0) sections.push({ title: group.title, items });
  }
  return sections;
}

// The page sends the whole menu; native code decides whether it is small enough to relay.
export function reportSiteMenu(aside) {
  const sections = readSiteMenu(aside);
  if (sections.length === 0) return;
  const text = JSON.stringify(sections);
  menuReport.send({ sections: text }, text);
}

// The sidebar's form of a received or cached menu; null when nothing usable is left.
export function normalizeMenu(value) {
  if (!Array.isArray(value)) return null;
  const sections = [];
  for (const section of value.slice(0, MENU_SECTION_LIMIT)) {
    const source = section !== null && typeof section === "object" ? section : {};
    const title = typeof source.title === "string" ? source.title.trim() : "";
    const items = [];
    for (const entry of Array.isArray(source.items) ? source.items : []) {
      if (!Array.isArray(entry) || typeof entry[0] !== "string") continue;
      if (typeof entry[1] !== "string" || entry[1].trim() === "") continue;
      const target = safeTarget(entry[0]);
      if (target) items.push({ href: entry[0], label: entry[1].trim(), target });
    }
    if (items.length > 0) sections.push({ title, items });
  }
  return sections.length > 0 ? sections : null;
}
