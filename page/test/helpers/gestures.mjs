// User gestures as the engine delivers them: trusted events, which a script cannot make.
import { createRequire } from "node:module";

const require = createRequire(import.meta.url);
const idlUtils = require("jsdom/lib/jsdom/living/generated/utils.js");

// dispatchEvent clears the trusted flag, so trusted events go through jsdom's own dispatch,
// the way it fires the events it makes itself.
function dispatch(element, event, trusted) {
  if (!trusted) return element.dispatchEvent(event);
  const eventImpl = idlUtils.implForWrapper(event);
  eventImpl.isTrusted = true;
  return idlUtils.implForWrapper(element)._dispatch(eventImpl);
}

// Dispatches an event on an element and tells whether it reached the site's own listeners
// (bubbling to the window) and whether the page had cancelled it by then. The site listener
// cancels what reaches it, so that jsdom does not try to follow links.
function dispatchGesture(window, element, event, trusted = true) {
  let reachedSite = false;
  let cancelledBeforeSite = false;
  const site = (seen) => {
    reachedSite = true;
    cancelledBeforeSite = seen.defaultPrevented;
    seen.preventDefault();
  };
  window.addEventListener(event.type, site);
  try {
    dispatch(element, event, trusted);
  } finally {
    window.removeEventListener(event.type, site);
  }
  return { reachedSite, cancelled: reachedSite ? cancelledBeforeSite : event.defaultPrevented };
}

// init: MouseEvent fields (button, ctrlKey, metaKey, ...); trusted: false for a script's click.
export function click(window, element, { trusted = true, ...init } = {}) {
  const event = new window.MouseEvent("click", { bubbles: true, cancelable: true, composed: true, button: 0, ...init });
  return dispatchGesture(window, element, event, trusted);
}

export function contextMenu(window, element) {
  const event = new window.MouseEvent("contextmenu", { bubbles: true, cancelable: true, composed: true, button: 2 });
  return dispatchGesture(window, element, event);
}

export function keyDown(window, element, init) {
  const event = new window.KeyboardEvent("keydown", { bubbles: true, cancelable: true, composed: true, ...init });
  return dispatchGesture(window, element, event);
}
