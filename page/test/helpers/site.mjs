// A small copy of the site's markup: the app shell with its header, side menu, main column and
// bottom tab bar, marked with the class lists the site's layout uses.
export const SITE_MENU = `<nav>
  <a href="/"><svg></svg><span class="truncate">Home</span></a>
  <a href="/tags_search"><span class="truncate">Tags</span></a>
  <div><p> Library </p>
    <a href="/purchased-videos"><span class="truncate"> Purchased </span></a>
    <a href="/favorited-videos">Favorites</a>
    <a href="/tags_search"><span class="truncate">Tags again</span></a>
  </div>
  <div><p>Nothing here</p></div>
  <a href="https://apps.example/qiv"><span class="truncate">Mobile app</span></a>
  <a href="javascript:void(0)">Not a page</a>
  <a href="/blank"><span class="truncate"></span>  </a>
</nav>`;

export const EXPECTED_MENU = [
  { title: "", items: [["/", "Home"], ["/tags_search", "Tags"]] },
  { title: "Library", items: [["/purchased-videos", "Purchased"], ["/favorited-videos", "Favorites"]] },
  { title: "", items: [["https://apps.example/qiv", "Mobile app"]] },
];

export function siteShell(menu = SITE_MENU, main = "<p>videos</p>") {
  return `<div id="app-shell">
  <header class="fixed inset-x-0 top-0 z-40 h-14 border-b"><button aria-label="Toggle theme"></button></header>
  <aside class="fixed bottom-0 left-0 top-14 w-64 border-r">${menu}</aside>
  <main class="pt-14 md:pl-64 min-h-screen">${main}</main>
  <nav class="fixed inset-x-0 bottom-0 md:hidden" style="padding-bottom: env(safe-area-inset-bottom)"><a href="/">Home</a></nav>
</div>`;
}

export function sitePage({ head = "", body = siteShell(), htmlClass = "" } = {}) {
  return `<!doctype html><html class="${htmlClass}"><head>${head}</head><body>${body}</body></html>`;
}

export const NEXT_SCRIPT = '<script src="/_next/static/chunks/app.js"></script>';
