// The host element of the desktop interface and its closed shadow root, made at mount.
export let host = null;
export let uiRoot = null;

export function setHost(element, root) {
  host = element;
  uiRoot = root;
}

export function part(selector) {
  return uiRoot ? uiRoot.querySelector(selector) : null;
}

export function documentIsDark() {
  return Boolean(document.documentElement && document.documentElement.classList.contains("dark"));
}
