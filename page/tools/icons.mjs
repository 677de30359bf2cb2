import { BuildError } from "./bundle.mjs";

const SVG_OPEN =
  '<svg class="icon" viewBox="0 0 24 24" aria-hidden="true" fill="none" stroke="currentColor" ' +
  'stroke-width="1.75" stroke-linecap="round" stroke-linejoin="round">';
const SHAPE_ELEMENTS = new Set(["path", "circle", "rect", "line", "polyline", "polygon", "ellipse"]);

function escapeAttribute(value) {
  return String(value).replace(/&/g, "&amp;").replace(/"/g, "&quot;").replace(/</g, "&lt;").replace(/>/g, "&gt;");
}

function renderShape([element, attributes], name) {
  if (!SHAPE_ELEMENTS.has(element)) throw new BuildError(`icon ${name}: unsupported element ${element}`);
  const parts = Object.entries(attributes)
    .filter(([key]) => key !== "key")
    .map(([key, value]) => {
      if (!/^[a-z][a-z0-9-]*$/i.test(key)) throw new BuildError(`icon ${name}: unsupported attribute ${key}`);
      return ` ${key}="${escapeAttribute(value)}"`;
    });
  return `<${element}${parts.join("")} vector-effect="non-scaling-stroke"/>`;
}

// Renders every icon to its SVG markup; Lucide names are looked up in the package's shapes.
export function renderIcons(sources, lucideNodes) {
  const icons = {};
  const lucideUsed = [];
  for (const [name, source] of Object.entries(sources)) {
    let shapes = source;
    if (typeof source === "string") {
      shapes = lucideNodes[source];
      if (!Array.isArray(shapes)) throw new BuildError(`icon ${name}: lucide-static has no icon "${source}"`);
      lucideUsed.push(source);
    }
    if (!Array.isArray(shapes) || shapes.length === 0) throw new BuildError(`icon ${name}: no shapes`);
    icons[name] = SVG_OPEN + shapes.map((shape) => renderShape(shape, name)).join("") + "</svg>";
  }
  return { icons, lucideUsed };
}
