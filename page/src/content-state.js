import { localRole, NATIVE_EVENTS } from "./constants.js";
import { PUBLIC_ORIGIN } from "./config.js";
import { onNativeEvent } from "./channel.js";
import { syncTheme } from "./theme.js";

// The content page's current URL as last relayed by native code; always on the public origin.
export let trustedContentUrl = new URL("/", PUBLIC_ORIGIN);

// What follows the content page's route in the local views (the search field, the active
// sidebar item), run after every content state.
const routeFollowers = [];

export function followContentRoute(follower) {
  if (typeof follower === "function") routeFollowers.push(follower);
}

function takeContentUrl(href) {
  if (typeof href !== "string") return;
  try {
    const url = new URL(href, PUBLIC_ORIGIN);
    if (url.origin === PUBLIC_ORIGIN) trustedContentUrl = url;
  } catch {
    // An unparseable URL keeps the last good one.
  }
}

// The toolbar and sidebar follow the content page's theme and route.
export function setupContentStateListener() {
  onNativeEvent(
    NATIVE_EVENTS.contentState,
    (detail) => localRole && typeof detail.dark === "boolean",
    (detail) => {
      takeContentUrl(detail.href);
      if (document.documentElement) document.documentElement.classList.toggle("dark", detail.dark);
      syncTheme();
      for (const follower of routeFollowers) follower();
    },
  );
}
