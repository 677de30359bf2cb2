// The site's links, sign-in, downloads, context menu and full-screen reporting.

// Listeners that must work before mount: navigation requests relayed by native code and the
// site's sign-in redirect.
export function installEarlyContentListeners() {}

// Clicks, context menus and the find shortcut, on the document from script start.
export function installGestureListeners() {}

export function startFullscreenReporting() {}
