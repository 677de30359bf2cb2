// The demo video site served on the public host: an app-shell layout (header, side menu, main
// column, bottom tab bar) with the class lists the desktop page script recognises, a small
// catalogue of videos with marked download links, a sign-in page and a few error routes.

export const LOCALES = ['en', 'zh-CN', 'zh-TW', 'vi', 'ja', 'ko'];

const TEXT = {
  en: {
    home: 'Home', tags: 'Tags', popular: 'Popular', recommend: 'Recommended', explore: 'Explore',
    categories: 'Categories', nature: 'Nature', city: 'City', travel: 'Travel',
    library: 'Library', purchased: 'Purchased', favorites: 'Favorites', history: 'History',
    services: 'Services', premiumRoutes: 'Premium routes', balance: 'Balance exchange',
    mobileApp: 'Mobile app', account: 'Account', signIn: 'Sign in', signOut: 'Sign out',
    myAccount: 'My account', search: 'Search videos', toggleTheme: 'Toggle theme',
    latest: 'Latest videos', download: 'Download', language: 'Language', me: 'Me', fullScreen: 'Full screen', settings: 'Settings',
    notFound: 'This page could not be found.',
  },
  'zh-CN': {
    home: '首页', tags: '标签', popular: '热门', recommend: '推荐', explore: '探索',
    categories: '分类', nature: '自然', city: '城市', travel: '旅行',
    library: '媒体库', purchased: '已购买', favorites: '收藏', history: '观看历史',
    services: '服务', premiumRoutes: '高级线路', balance: '余额兑换',
    mobileApp: '手机应用', account: '账户', signIn: '登录', signOut: '退出登录',
    myAccount: '我的账户', search: '搜索视频', toggleTheme: '切换明暗主题',
    latest: '最新视频', download: '下载', language: '语言', me: '我的', fullScreen: '全屏', settings: '设置',
    notFound: '找不到此页面。',
  },
  'zh-TW': {
    home: '首頁', tags: '標籤', popular: '熱門', recommend: '推薦', explore: '探索',
    categories: '分類', nature: '自然', city: '城市', travel: '旅行',
    library: '媒體庫', purchased: '已購買', favorites: '收藏', history: '觀看紀錄',
    services: '服務', premiumRoutes: '高級線路', balance: '餘額兌換',
    mobileApp: '手機應用程式', account: '帳戶', signIn: '登入', signOut: '登出',
    myAccount: '我的帳戶', search: '搜尋影片', toggleTheme: '切換明暗主題',
    latest: '最新影片', download: '下載', language: '語言', me: '我的', fullScreen: '全螢幕', settings: '設定',
    notFound: '找不到此頁面。',
  },
  vi: {
    home: 'Trang chủ', tags: 'Thẻ', popular: 'Phổ biến', recommend: 'Đề xuất', explore: 'Khám phá',
    categories: 'Danh mục', nature: 'Thiên nhiên', city: 'Thành phố', travel: 'Du lịch',
    library: 'Thư viện', purchased: 'Đã mua', favorites: 'Yêu thích', history: 'Lịch sử xem',
    services: 'Dịch vụ', premiumRoutes: 'Tuyến cao cấp', balance: 'Đổi số dư',
    mobileApp: 'Ứng dụng di động', account: 'Tài khoản', signIn: 'Đăng nhập', signOut: 'Đăng xuất',
    myAccount: 'Tài khoản của tôi', search: 'Tìm video', toggleTheme: 'Chuyển giao diện sáng/tối',
    latest: 'Video mới nhất', download: 'Tải xuống', language: 'Ngôn ngữ', me: 'Tôi', fullScreen: 'Toàn màn hình', settings: 'Cài đặt',
    notFound: 'Không tìm thấy trang này.',
  },
  ja: {
    home: 'ホーム', tags: 'タグ', popular: '人気', recommend: 'おすすめ', explore: '見つける',
    categories: 'カテゴリ', nature: '自然', city: '都市', travel: '旅行',
    library: 'ライブラリ', purchased: '購入済み', favorites: 'お気に入り', history: '視聴履歴',
    services: 'サービス', premiumRoutes: 'プレミアム回線', balance: '残高交換',
    mobileApp: 'モバイルアプリ', account: 'アカウント', signIn: 'ログイン', signOut: 'ログアウト',
    myAccount: 'マイアカウント', search: '動画を検索', toggleTheme: 'テーマを切り替え',
    latest: '新着動画', download: 'ダウンロード', language: '言語', me: 'マイページ', fullScreen: '全画面表示', settings: '設定',
    notFound: 'このページは見つかりません。',
  },
  ko: {
    home: '홈', tags: '태그', popular: '인기', recommend: '추천', explore: '탐색',
    categories: '카테고리', nature: '자연', city: '도시', travel: '여행',
    library: '보관함', purchased: '구매한 동영상', favorites: '즐겨찾기', history: '시청 기록',
    services: '서비스', premiumRoutes: '프리미엄 경로', balance: '잔액 교환',
    mobileApp: '모바일 앱', account: '계정', signIn: '로그인', signOut: '로그아웃',
    myAccount: '내 계정', search: '동영상 검색', toggleTheme: '테마 전환',
    latest: '최신 동영상', download: '다운로드', language: '언어', me: '내 정보', fullScreen: '전체 화면', settings: '설정',
    notFound: '페이지를 찾을 수 없습니다.',
  },
};

const LANGUAGE_NAMES = {
  en: 'English', 'zh-CN': '简体中文', 'zh-TW': '繁體中文', vi: 'Tiếng Việt', ja: '日本語', ko: '한국어',
};

export const CATEGORIES = [
  { id: 1, key: 'nature' },
  { id: 2, key: 'city' },
  { id: 3, key: 'travel' },
];

// The catalogue. Each video shows one way the site marks a download link.
export const VIDEOS = [
  {
    id: 1, title: 'Harbour at Dawn', plate: 3, duration: '4:12', views: 18230,
    file: '/files/harbour-at-dawn-8m.mp4', size: '8 MiB', mark: 'attribute',
    authorization: '5d1f0a3c-7b2e-4c19-9a64-2f8e1b7c3d01',
    description: 'Fishing boats leave a quiet harbour as the first light comes over the water.',
  },
  {
    id: 2, title: 'City Lights Timelapse', plate: 2, duration: '12:48', views: 40112,
    file: '/files/city-lights-48m.mp4', size: '48 MiB', mark: 'download',
    downloadName: 'City Lights Timelapse.mp4',
    authorization: '8a4c2e6f-1b3d-4f5a-8c7e-9d0b1a2c3e02',
    description: 'A night of traffic, towers and weather over the city, compressed into minutes.',
  },
  {
    id: 3, title: 'Mountain Trail', plate: 1, duration: '7:05', views: 9210,
    file: '/files/mountain-trail-2m.mp4?save_as=Mountain%20Trail.mp4', size: '2 MiB', mark: 'input',
    description: 'A morning walk up a ridge trail, from the pine forest to the bare summit.',
  },
  {
    id: 4, title: 'Deep Forest (documentary)', plate: 1, duration: '58:20', views: 5120,
    file: '/files/deep-forest-1g.mp4', size: '1 GiB', mark: 'attribute',
    authorization: 'c3e5a7b9-2d4f-4a6c-8e0a-1b3c5d7e9f04',
    description: 'A full-length film about the life of an old-growth forest through the year.',
  },
  {
    id: 5, title: 'Night Market Walk', plate: 2, duration: '9:31', views: 22045,
    file: '/files/night-market-24m.mp4', size: '24 MiB', mark: 'download',
    downloadName: '',
    authorization: 'e7a9c1b3-4f6d-4e8a-9c2e-3d5f7a9b1c05',
    description: 'Food stalls, lanterns and crowds on a warm evening at the night market.',
  },
];

export function esc(value) {
  return String(value)
    .replace(/&/g, '&amp;')
    .replace(/</g, '&lt;')
    .replace(/>/g, '&gt;')
    .replace(/"/g, '&quot;')
    .replace(/'/g, '&#39;');
}

export function pickLocale(cookieValue) {
  if (typeof cookieValue !== 'string') return 'en';
  let decoded;
  try {
    decoded = decodeURIComponent(cookieValue);
  } catch {
    return 'en';
  }
  return LOCALES.includes(decoded) ? decoded : 'en';
}

const ICONS = {
  home: '<path d="M3 10.5 12 3l9 7.5V21h-6v-6H9v6H3z"/>',
  tag: '<path d="M3 12V3h9l9 9-9 9z"/><circle cx="7.5" cy="7.5" r="1.5"/>',
  flame: '<path d="M12 3c1 4 5 6 5 11a5 5 0 0 1-10 0c0-3 2-4 2-7 2 1 3 3 3 5"/>',
  sparkle: '<path d="M12 3v6m0 6v6M3 12h6m6 0h6"/>',
  compass: '<circle cx="12" cy="12" r="9"/><path d="m15 9-2 4-4 2 2-4z"/>',
  sun: '<circle cx="12" cy="12" r="4"/><path d="M12 2v2m0 16v2M2 12h2m16 0h2M5 5l1.5 1.5M17.5 17.5 19 19M5 19l1.5-1.5M17.5 6.5 19 5"/>',
  play: '<path d="M7 4v16l13-8z"/>',
  download: '<path d="M12 3v12m-5-5 5 5 5-5M4 21h16"/>',
  expand: '<path d="M4 9V4h5M20 9V4h-5M4 15v5h5M20 15v5h-5"/>',
  retry: '<path d="M20 11a8 8 0 1 0-2.3 5.7M20 4v7h-7"/>',
  user: '<circle cx="12" cy="8" r="4"/><path d="M4 21c1-4 4-6 8-6s7 2 8 6"/>',
};

function icon(name) {
  return `<svg viewBox="0 0 24 24" width="20" height="20" fill="none" stroke="currentColor" stroke-width="1.8" stroke-linecap="round" stroke-linejoin="round" aria-hidden="true">${ICONS[name]}</svg>`;
}

function menuLink(href, label, iconName) {
  return `<a class="menu-link" href="${esc(href)}">${icon(iconName)}<span class="truncate">${esc(label)}</span></a>`;
}

function sideMenu(t, session) {
  const groups = [
    menuLink('/', t.home, 'home'),
    menuLink('/tags_search', t.tags, 'tag'),
    menuLink('/popular_content', t.popular, 'flame'),
    menuLink('/recommend-feed', t.recommend, 'sparkle'),
    menuLink('/explore', t.explore, 'compass'),
    `<div class="menu-group"><p>${esc(t.categories)}</p>${CATEGORIES.map((c) =>
      `<a class="menu-link" href="/?plate_id=${c.id}"><span class="badge">${esc(t[c.key].slice(0, 1))}</span><span class="truncate">${esc(t[c.key])}</span></a>`).join('')}</div>`,
    `<div class="menu-group"><p>${esc(t.library)}</p>${menuLink('/purchased-videos', t.purchased, 'play')}${menuLink('/favorited-videos', t.favorites, 'sparkle')}${menuLink('/watch-history', t.history, 'retry')}</div>`,
    `<div class="menu-group"><p>${esc(t.services)}</p>${menuLink('/premium-routes', t.premiumRoutes, 'flame')}${menuLink('/balance-exchange', t.balance, 'tag')}${menuLink('/mobile-app-download', t.mobileApp, 'download')}</div>`,
    `<div class="menu-group"><p>${esc(t.account)}</p>${session ? menuLink('/my', t.myAccount, 'user') : menuLink('/login', t.signIn, 'user')}</div>`,
  ];
  return groups.join('');
}

function languagePicker(t, locale) {
  const options = LOCALES.map((l) =>
    `<option value="${l}"${l === locale ? ' selected' : ''}>${esc(LANGUAGE_NAMES[l])}</option>`).join('');
  return `<label class="language">${esc(t.language)} <select data-site-language>${options}</select></label>`;
}

// The whole document for a site page. `main` is the inner markup of the main column.
export function renderPage({ title, main, locale = 'en', session = null, search = '', bodyData = {} }) {
  const t = TEXT[locale] ?? TEXT.en;
  const data = Object.entries(bodyData).map(([k, v]) => ` data-${k}="${esc(v)}"`).join('');
  const userArea = session
    ? `<a class="user-chip" href="/my">${icon('user')}<span>${esc(session.user)}</span></a>`
    : `<a class="btn small" href="/login">${esc(t.signIn)}</a>`;
  return `<!doctype html>
<html lang="${esc(locale)}">
<head>
<meta charset="utf-8">
<meta name="viewport" content="width=device-width, initial-scale=1, viewport-fit=cover">
<title>${esc(title)} · Qiv Video</title>
<script>${THEME_BOOT}</script>
<link rel="stylesheet" href="/_next/static/css/site.css">
<script src="/_next/static/chunks/app.js" defer></script>
</head>
<body${data}>
<div id="app-shell" class="site-shell">
<header class="fixed inset-x-0 top-0 z-40 h-14 site-header">
<a class="brand" href="/">${icon('play')}<span>Qiv Video</span></a>
<form class="search" action="/" method="get" role="search"><input type="search" name="search" value="${esc(search)}" placeholder="${esc(t.search)}" aria-label="${esc(t.search)}"><input type="hidden" name="page" value="1"></form>
<div class="header-actions"><button type="button" class="icon-btn" aria-label="${esc(t.toggleTheme)}" data-site-theme-toggle>${icon('sun')}</button>${userArea}</div>
</header>
<aside class="fixed bottom-0 left-0 top-14 w-64 site-aside">
<nav class="site-menu">${sideMenu(t, session)}</nav>
<div class="aside-foot">${languagePicker(t, locale)}</div>
</aside>
<main class="pt-14 md:pl-64 site-main">
${main}
</main>
<nav class="fixed inset-x-0 bottom-0 z-40 md:hidden tab-bar" style="padding-bottom: env(safe-area-inset-bottom)">
<a href="/">${icon('home')}<span>${esc(t.home)}</span></a>
<a href="/explore">${icon('compass')}<span>${esc(t.explore)}</span></a>
<a href="/recommend-feed">${icon('sparkle')}<span>${esc(t.recommend)}</span></a>
<a href="/my">${icon('user')}<span>${esc(t.me)}</span></a>
</nav>
</div>
</body>
</html>
`;
}

// Runs before the first paint so that the page never flashes the wrong theme. A theme the user
// picked wins; otherwise the system appearance decides (always so inside the desktop app).
const THEME_BOOT = `(function(){try{var d=document.documentElement,m=localStorage.getItem('darkMode'),s=localStorage.getItem('darkModeSource'),q=matchMedia('(prefers-color-scheme: dark)');var follow=function(){return d.classList.contains('desktop-app')?s!=='user':m===null};d.classList.toggle('dark',follow()?q.matches:m==='true');q.addEventListener('change',function(e){if(follow())d.classList.toggle('dark',e.matches)})}catch(e){}})();`;

function videoCard(v, t) {
  const category = CATEGORIES.find((c) => c.id === v.plate);
  return `<a class="card" href="/video/${v.id}"><div class="thumb thumb-${v.id}"><span class="duration">${esc(v.duration)}</span></div><div class="card-body"><h3>${esc(v.title)}</h3><p>${esc(t[category.key])} · ${v.views.toLocaleString('en-US')} views</p></div></a>`;
}

function grid(videos, t) {
  if (videos.length === 0) return '<p class="empty">No videos match.</p>';
  return `<div class="grid">${videos.map((v) => videoCard(v, t)).join('')}</div>`;
}

export function textFor(locale) {
  return TEXT[locale] ?? TEXT.en;
}

export function homeMain(query, locale) {
  const t = textFor(locale);
  const search = (query.get('search') ?? '').trim();
  const plate = Number(query.get('plate_id'));
  let videos = VIDEOS;
  let heading = t.latest;
  if (search) {
    const needle = search.toLowerCase();
    videos = videos.filter((v) => `${v.title} ${v.description}`.toLowerCase().includes(needle));
    heading = `Results for “${search}”`;
  } else if (CATEGORIES.some((c) => c.id === plate)) {
    videos = videos.filter((v) => v.plate === plate);
    heading = t[CATEGORIES.find((c) => c.id === plate).key];
  }
  return `<section class="page"><h1>${esc(heading)}</h1>${grid(videos, t)}</section>`;
}

export function listMain(heading, videos, locale) {
  return `<section class="page"><h1>${esc(heading)}</h1>${grid(videos, textFor(locale))}</section>`;
}

export function tagsMain(locale) {
  const t = textFor(locale);
  const tags = ['harbour', 'city', 'night', 'forest', 'trail', 'market', 'timelapse'];
  return `<section class="page"><h1>${esc(t.tags)}</h1><div class="chips">${tags.map((tag) =>
    `<a class="chip" href="/?search=${encodeURIComponent(tag)}&amp;page=1">#${esc(tag)}</a>`).join('')}</div></section>`;
}

export function signInPromptMain(heading, path, locale) {
  const t = textFor(locale);
  const href = `/login?next=${encodeURIComponent(path)}`;
  return `<section class="page"><h1>${esc(heading)}</h1><div class="panel"><p>Sign in to see this part of your library.</p><a class="btn" href="${esc(href)}">${esc(t.signIn)}</a></div></section>`;
}

export function infoMain(heading, text) {
  return `<section class="page"><h1>${esc(heading)}</h1><div class="panel"><p>${esc(text)}</p></div></section>`;
}

// The site's own settings page, where the desktop app's settings dialog sends the user; the
// side menu that holds the language picker is hidden in the app, so the page has its own.
export function settingsMain(locale) {
  const t = textFor(locale);
  return `<section class="page" data-site-settings><h1>${esc(t.settings)}</h1><div class="panel"><p>${languagePicker(t, locale)}</p></div></section>`;
}

export function accountMain(session, locale) {
  const t = textFor(locale);
  if (!session) return signInPromptMain(t.myAccount, '/my', locale);
  return `<section class="page"><h1>${esc(t.myAccount)}</h1><div class="panel"><p>Signed in as <strong data-site-user>${esc(session.user)}</strong>.</p><form method="post" action="/logout"><button class="btn" type="submit">${esc(t.signOut)}</button></form></div></section>`;
}

function downloadLink(v, t) {
  const label = `${icon('download')}<span>${esc(t.download)} MP4 (${esc(v.size)})</span>`;
  const auth = v.authorization ? ` data-download-authorization-id="${esc(v.authorization)}"` : '';
  switch (v.mark) {
    case 'attribute':
      return `<a class="btn" href="${esc(v.file)}" data-qiv-native-download${auth}>${label}</a>`;
    case 'download':
      return `<a class="btn" href="${esc(v.file)}" download="${esc(v.downloadName)}"${auth}>${label}</a>`;
    default:
      // The copy-link box: the read-only field holds the same URL as the link beside it.
      return `<div class="copy-link"><input type="text" readonly value="${esc(new URL(v.file, 'https://qiv.test/').href)}" aria-label="Download link"><a class="btn" href="${esc(v.file)}"${auth}>${label}</a></div>`;
  }
}

export function videoMain(v, locale) {
  const t = textFor(locale);
  const category = CATEGORIES.find((c) => c.id === v.plate);
  const more = VIDEOS.filter((o) => o.id !== v.id).slice(0, 3);
  return `<article class="page video-page" data-video-id="${v.id}">
<div class="player thumb-${v.id}" data-site-player>${icon('play')}<span class="duration">${esc(v.duration)}</span><button type="button" class="player-fullscreen" aria-label="${esc(t.fullScreen)}" title="${esc(t.fullScreen)}" data-site-fullscreen>${icon('expand')}</button></div>
<h1>${esc(v.title)}</h1>
<p class="meta"><a href="/?plate_id=${v.plate}">${esc(t[category.key])}</a> · ${v.views.toLocaleString('en-US')} views · ${esc(v.size)}</p>
<p>${esc(v.description)}</p>
<section class="download-box" aria-label="${esc(t.download)}"><h2>${esc(t.download)}</h2>${downloadLink(v, t)}</section>
<h2>More videos</h2>${grid(more, t)}
</article>`;
}

export function loginMain({ next, paused, session }) {
  const target = `/bemtaro2/api/frontend/login?next=${encodeURIComponent(next)}&frontend_url=${encodeURIComponent('https://qiv.test/')}`;
  if (session) {
    return `<section class="page"><div class="panel login"><h1>Signed in</h1><p>You are signed in as <strong>${esc(session.user)}</strong>.</p><a class="btn" href="${esc(next)}">Continue</a></div></section>`;
  }
  const notice = paused
    ? '<p class="notice" data-site-login-paused>Sign-in continues in your browser. Come back here when it is done.</p>'
    : '';
  return `<section class="page"><div class="panel login" data-site-login>
<h1>Sign in to Qiv Video</h1>
${notice}
<p>Use your Qiv Video account to keep your library, favorites and purchases on every device.</p>
<div class="actions"><a class="btn" href="${esc(target)}" data-site-login-start>Sign in</a>
<button type="button" class="btn ghost" data-site-login-retry>${icon('retry')}<span>Try again</span></button></div>
</div></section>`;
}

export function pageErrorMain(status) {
  return `<section class="page" data-site-error-status="${esc(status)}"><div class="panel" data-site-error-slot><p>Loading…</p></div></section>`;
}

export function sessionConflictMain() {
  return `<section class="page"><h1>Your library</h1><div class="panel"><p>Checking your session…</p></div></section>`;
}

export function notFoundMain(locale) {
  return `<section class="page"><h1>404</h1><div class="panel"><p>${esc(textFor(locale).notFound)}</p><a class="btn" href="/">${esc(textFor(locale).home)}</a></div></section>`;
}

// A bare error document, as a server or CDN in front of the site would send it.
export function plainErrorDocument(status, text) {
  return `<!doctype html><html lang="en"><head><meta charset="utf-8"><title>${status} ${esc(text)}</title></head><body style="font-family:sans-serif;text-align:center;padding-top:4rem"><h1>${status} ${esc(text)}</h1><hr><p>qiv-demo</p></body></html>\n`;
}

// The minimal sign-in form of the service's login endpoint.
// It posts back to its own URL, query included, so that the app keeps recognising the form's
// navigation as the embedded sign-in it already rewrote.
export function loginFormDocument({ action, fields, error = '', googleHref }) {
  const hidden = Object.entries(fields)
    .filter(([, v]) => typeof v === 'string' && v !== '')
    .map(([k, v]) => `<input type="hidden" name="${esc(k)}" value="${esc(v)}">`).join('');
  return `<!doctype html>
<html lang="en"><head><meta charset="utf-8"><meta name="viewport" content="width=device-width, initial-scale=1">
<title>Sign in · Qiv Video</title><link rel="stylesheet" href="/_next/static/css/site.css"></head>
<body class="auth-body"><main class="auth-card">
<h1>Sign in to Qiv Video</h1>
${error ? `<p class="error" role="alert">${esc(error)}</p>` : ''}
<form method="post" action="${esc(action)}" data-site-login-form>${hidden}
<label>Name <input name="user" value="demo" autocomplete="username" required maxlength="64" autofocus></label>
<label>Password <input name="password" type="password" value="demo" autocomplete="current-password"></label>
<button class="btn" type="submit">Sign in</button>
</form>
<p class="or">or</p>
<a class="btn ghost" href="${esc(googleHref)}" data-site-provider-login>Continue with Google</a>
</main></body></html>
`;
}

// The page that hands a fresh sign-in ticket back to the app.
export function returnDocument(href) {
  const json = JSON.stringify(href).replace(/</g, '\\u003c');
  return `<!doctype html><html lang="en"><head><meta charset="utf-8"><title>Signed in · Qiv Video</title><link rel="stylesheet" href="/_next/static/css/site.css"></head>
<body class="auth-body"><main class="auth-card"><h1>Signed in</h1><p>Returning to Qiv Video…</p><a class="btn" href="${esc(href)}" data-site-return>Continue</a></main>
<script>location.replace(${json});</script></body></html>
`;
}

export function simpleDocument(title, bodyHtml) {
  return `<!doctype html><html lang="en"><head><meta charset="utf-8"><meta name="viewport" content="width=device-width, initial-scale=1"><title>${esc(title)}</title><link rel="stylesheet" href="https://qiv.test/_next/static/css/site.css"></head><body class="auth-body"><main class="auth-card">${bodyHtml}</main></body></html>\n`;
}
