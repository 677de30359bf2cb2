// Joins the page's ES modules into one strict function body. The modules use a small subset of
// module syntax: named imports of relative modules and `export` in front of top-level
// declarations; everything else is plain script. Top-level code other than declarations lives
// in the entry module alone, which comes last.

const IMPORT_PATTERN = /^import\s*\{([^}]*)\}\s*from\s*"(\.\/[^"]+)";[ \t]*\r?\n?/gm;
const EXPORT_PATTERN = /^export (?=(?:const|let|class|function|async function)\b)/gm;
const EXPORTED_NAME_PATTERN = /^export (?:const|let|class|(?:async )?function\*?)\s+([A-Za-z_$][\w$]*)/gm;
const DECLARED_NAME_PATTERN = /^(?:export )?(?:const|let|var|class|(?:async )?function\*?)\s+([A-Za-z_$][\w$]*)/gm;

export class BuildError extends Error {}

function namesOf(pattern, text) {
  return Array.from(text.matchAll(pattern), (match) => match[1]);
}

function resolveModule(from, specifier) {
  const base = from.includes("/") ? from.slice(0, from.lastIndexOf("/") + 1) : "";
  const parts = (base + specifier.replace(/^\.\//, "")).split("/");
  const resolved = [];
  for (const part of parts) {
    if (part === "..") resolved.pop();
    else if (part !== ".") resolved.push(part);
  }
  return resolved.join("/");
}

// modules: [{ name, text }] in bundle order. Returns the joined body.
export function bundleModules(modules) {
  const byName = new Map(modules.map((module) => [module.name, module]));
  const exported = new Map(modules.map((module) => [module.name, new Set(namesOf(EXPORTED_NAME_PATTERN, module.text))]));
  const declaredBy = new Map();
  const bodies = [];
  for (const module of modules) {
    const text = module.text.replace(/\r\n?/g, "\n");
    for (const match of text.matchAll(IMPORT_PATTERN)) {
      const target = resolveModule(module.name, match[2]);
      if (!byName.has(target)) throw new BuildError(`${module.name} imports ${match[2]}, which is not part of the script`);
      for (const raw of match[1].split(",")) {
        const name = raw.trim();
        if (name === "") continue;
        if (!/^[A-Za-z_$][\w$]*$/.test(name)) throw new BuildError(`${module.name}: unsupported import form "${name}"`);
        if (!exported.get(target).has(name)) throw new BuildError(`${module.name} imports ${name}, which ${target} does not export`);
      }
    }
    const body = text.replace(IMPORT_PATTERN, "");
    if (/^\s*import\b/m.test(body)) throw new BuildError(`${module.name}: unsupported import statement`);
    if (/^export\b(?!\s+(?:const|let|class|function|async function)\b)/m.test(body)) {
      throw new BuildError(`${module.name}: unsupported export statement`);
    }
    for (const name of namesOf(DECLARED_NAME_PATTERN, body)) {
      if (declaredBy.has(name)) throw new BuildError(`${name} is declared by both ${declaredBy.get(name)} and ${module.name}`);
      declaredBy.set(name, module.name);
    }
    bodies.push(`// ${module.name}\n${body.replace(EXPORT_PATTERN, "").trim()}\n`);
  }
  return bodies.join("\n");
}
