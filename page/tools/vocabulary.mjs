// The page channel's vocabulary (src/desktop_actions/vocabulary.json): checked on its own, used
// to check the actions the page script sends, and written out as the native rows.
import { readFileSync } from "node:fs";

import { BuildError } from "./bundle.mjs";

const SENDERS = { main: "View::Main", chrome: "View::Chrome", sidebar: "View::Sidebar" };
const PORTS = { refused: "PortRule::Refused", ignored: "PortRule::Ignored" };
const KIND_PATTERN = /^[a-z-]+$/;
const KEY_PATTERN = /^[A-Za-z]+$/;
// Keys the channel itself sets on every action of the page.
const CHANNEL_KEYS = ["token"];

function fail(message) {
  throw new BuildError(`vocabulary: ${message}`);
}

function checkRow(row, seen) {
  const { kind, keys, required, senders, port } = row;
  if (typeof kind !== "string" || !KIND_PATTERN.test(kind)) fail(`the kind ${JSON.stringify(kind)} is not lower-case words`);
  if (seen.has(kind)) fail(`the kind "${kind}" is listed twice`);
  seen.add(kind);
  for (const [name, list] of [["keys", keys], ["required", required], ["senders", senders]]) {
    if (!Array.isArray(list) || list.some((item) => typeof item !== "string")) fail(`"${kind}" needs a list of ${name}`);
    if (new Set(list).size !== list.length) fail(`"${kind}" repeats one of its ${name}`);
  }
  for (const key of keys) {
    if (!KEY_PATTERN.test(key) || CHANNEL_KEYS.includes(key)) fail(`"${kind}" has the key "${key}", which is not a key of its own`);
  }
  for (const key of required) if (!keys.includes(key)) fail(`"${kind}" requires "${key}", which is not among its keys`);
  if (senders.length === 0 || senders.some((sender) => !(sender in SENDERS))) fail(`"${kind}" has senders other than ${Object.keys(SENDERS).join(", ")}`);
  if (!(port in PORTS)) fail(`"${kind}" has the port rule "${port}"`);
  if (row.mainCommand !== undefined && (!senders.includes("main") || !keys.includes("command"))) {
    fail(`"${kind}" limits the commands of "main", which cannot send it a command`);
  }
}

export function readVocabulary(path) {
  let vocabulary;
  try {
    vocabulary = JSON.parse(readFileSync(path, "utf8"));
  } catch (error) {
    fail(`${path} cannot be read: ${error.message}`);
  }
  const seen = new Set();
  for (const row of vocabulary.actions ?? fail("no actions")) checkRow(row, seen);
  for (const row of vocabulary.acknowledgements ?? fail("no acknowledgements")) checkRow(row, seen);
  const events = vocabulary.events ?? fail("no events");
  for (const [name, event] of Object.entries(events)) {
    if (!/^[a-zA-Z]+$/.test(name) || typeof event !== "string" || !/^qiv-video-desktop-[a-z-]+$/.test(event)) {
      fail(`the event ${name} is not a qiv-video-desktop- name`);
    }
  }
  return vocabulary;
}

// The top-level keys of an object literal's text (between its braces); none when it is not
// a plain literal the build can read.
function literalKeys(text) {
  let depth = 0;
  let top = "";
  for (const c of text) {
    if ("{[(".includes(c)) depth += 1;
    else if ("}])".includes(c)) depth -= 1;
    else if (depth === 0) top += c;
  }
  if (top.includes("...")) return null;
  return Array.from(top.matchAll(/(?:^|,)\s*([A-Za-z_$][\w$]*)\s*(?=[:,]|$)/g), (match) => match[1]);
}

// The text of the braces that open at `start`, or none.
function bracedText(text, start) {
  let depth = 0;
  for (let at = start; at < text.length; at += 1) {
    if (text[at] === "{") depth += 1;
    if (text[at] === "}") {
      depth -= 1;
      if (depth === 0) return text.slice(start + 1, at);
    }
  }
  return null;
}

// Every literal kind the modules send, and the literal keys they send with it, must be the
// vocabulary's: an action of an unknown kind or key would be dropped by native code.
export function checkPageActions(modules, vocabulary) {
  const rows = new Map(vocabulary.actions.map((row) => [row.kind, row]));
  const known = (module, kind) => {
    if (!rows.has(kind)) throw new BuildError(`${module.name} sends the action "${kind}", which the vocabulary does not have`);
    return rows.get(kind);
  };
  for (const module of modules) {
    for (const match of module.text.matchAll(/\bnavigateAction\(\s*"([^"]*)"\s*,\s*/g)) {
      const row = known(module, match[1]);
      const start = match.index + match[0].length;
      if (module.text[start] !== "{") continue;
      const keys = literalKeys(bracedText(module.text, start) ?? "");
      for (const key of keys ?? []) {
        if (!row.keys.includes(key)) {
          throw new BuildError(`${module.name} sends the key "${key}" with "${row.kind}", which the vocabulary does not allow`);
        }
      }
    }
    for (const match of module.text.matchAll(/\bcreateStateReport\(\s*"([^"]*)"/g)) known(module, match[1]);
    const coalesced = module.text.match(/\bCOALESCED_ACTIONS = new Set\(\[([^\]]*)\]\)/);
    if (coalesced) {
      for (const kind of Array.from(coalesced[1].matchAll(/"([^"]*)"/g), (m) => m[1])) known(module, kind);
    }
    const events = module.text.match(/\bNATIVE_EVENTS = Object\.freeze\(\{([^}]*)\}\)/);
    if (events) {
      const listed = Object.fromEntries(Array.from(events[1].matchAll(/(\w+):\s*"([^"]*)"/g), (m) => [m[1], m[2]]));
      if (JSON.stringify(listed) !== JSON.stringify(vocabulary.events)) {
        throw new BuildError(`${module.name} lists NATIVE_EVENTS other than the vocabulary's events`);
      }
    }
  }
}

// UPPER_SNAKE_EVENT for an event's camelCase name in the vocabulary.
function eventConstantName(name) {
  return `${name.replace(/([a-z0-9])([A-Z])/g, "$1_$2").toUpperCase()}_EVENT`;
}

// The event names as constants for src/desktop_actions/vocabulary.h, which includes them: native
// code names a page event only through one of these.
export function pageEventsSource(vocabulary) {
  const constants = Object.entries(vocabulary.events).map(
    ([name, event]) => `inline constexpr std::string_view ${eventConstantName(name)} = ${JSON.stringify(event)};`,
  );
  return `// Generated by page/build.mjs from src/desktop_actions/vocabulary.json; edit that instead.

${constants.join("\n")}
`;
}

function cppStrings(list) {
  return list.map((item) => JSON.stringify(item)).join(", ");
}

// The rows for src/desktop_actions/vocabulary.cpp, which includes them.
export function vocabularySource(vocabulary) {
  const lines = [
    "// Generated by page/build.mjs from src/desktop_actions/vocabulary.json; edit that instead.",
    "",
  ];
  const rows = [];
  const all = [
    ...vocabulary.actions.map((row) => [row, "Admission::Token", [...CHANNEL_KEYS, ...row.keys]]),
    ...vocabulary.acknowledgements.map((row) => [row, "Admission::SignInRecord", row.keys]),
  ];
  all.forEach(([row, admission, keys], index) => {
    lines.push(`constexpr std::string_view kKeys${index}[] = {${cppStrings(keys)}};`);
    let required = "{}";
    if (row.required.length > 0) {
      lines.push(`constexpr std::string_view kRequired${index}[] = {${cppStrings(row.required)}};`);
      required = `kRequired${index}`;
    }
    const senders = `ViewSet{${row.senders.map((sender) => SENDERS[sender]).join(", ")}}`;
    rows.push(
      `    {${JSON.stringify(row.kind)}, kKeys${index}, ${required}, ${senders}, ${PORTS[row.port]}, ` +
        `${JSON.stringify(row.mainCommand ?? "")}, ${admission}},`,
    );
  });
  return `${lines.join("\n")}

constexpr ActionRow kActionRows[] = {
${rows.join("\n")}
};
`;
}
