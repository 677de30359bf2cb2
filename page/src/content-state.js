import { localRole, NATIVE_EVENTS } from "./constants.js";
import { PUBLIC_ORIGIN } from "./config.js";
import { onNativeEvent } from "./channel.js";
import { syncActiveNavigation } from "./sidebar.js";
import { syncTheme } from "./theme.js";
import { syncToolbarRoute } from "./toolbar.js";

// The content page's current URL as last relayed by native code; always on the public origin.
export let trustedContentUrl = new URL("/", PUBLIC_ORIGIN);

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
      syncToolbarRoute();
      syncActiveNavigation();
    },
  );
}
