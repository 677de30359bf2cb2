// The palette and the base rules of the shadow root's one style sheet. The surfaces add their
// own rules after these.
const PALETTE = `
:host {
  display: contents;
  pointer-events: none;
  -webkit-user-select: none;
  user-select: none;
  color-scheme: light;
  --font-ui: -apple-system, BlinkMacSystemFont, "SF Pro Text", "Segoe UI Variable Text", "Segoe UI", system-ui, sans-serif;
  --font-size: 13px;
  --font-size-small: 11px;
  --title-size: 15px;
  --icon-size: 18px;
  --control-size: 32px;
  --field-height: 32px;
  --row-height: 32px;
  --button-height: 30px;
  --r-control: 8px;
  --r-field: 8px;
  --r-input: 6px;
  --r-button: 8px;
  --r-row: 7px;
  --r-menu: 10px;
  --r-panel: 14px;
  --r-inset: 10px;
  --chrome-leading: 12px;
  --glass-blur: 30px;
  --content-frost-tint: .08;
  --text: #1d1d1f;
  --text-secondary: #6e6e73;
  --text-tertiary: #8e8e93;
  --accent: #d6004a;
  --accent-fill: #d6004a;
  --on-accent: #fff;
  --accent-soft: rgba(214, 0, 74, .1);
  --success: #1a7f37;
  --warning: #9a5b00;
  --danger: #c8102e;
  --danger-fill: #c8102e;
  --info: #0a66d8;
  --bar-bg: rgba(246, 246, 248, .55);
  --surface: rgba(255, 255, 255, .62);
  --surface-strong: rgba(252, 252, 253, .88);
  --surface-raised: rgba(0, 0, 0, .03);
  --button-bg: rgba(255, 255, 255, .85);
  --fill-hover: rgba(0, 0, 0, .055);
  --fill-pressed: rgba(0, 0, 0, .09);
  --separator: rgba(60, 60, 67, .15);
  --stroke: rgba(0, 0, 0, .09);
  --group-bg: rgba(255, 255, 255, .5);
  --group-stroke: rgba(0, 0, 0, .06);
  --badge-ring: #f6f6f8;
  --focus-color: color-mix(in srgb, var(--accent) 70%, transparent);
  --focus-width: 2px;
  --shadow-popover: 0 10px 30px rgba(0, 0, 0, .14), 0 0 0 .5px rgba(0, 0, 0, .1);
  --shadow-card: 0 22px 60px rgba(0, 0, 0, .18), 0 0 0 .5px rgba(0, 0, 0, .1);
  --recovery-bg: rgba(242, 242, 247, .96);
  --ease: cubic-bezier(.2, .8, .2, 1);
  /* The window's own solid colour, which native code paints beneath the transparent local views.
     The bar and the sidebar lay their material over it themselves, so they look the same
     whatever the engine's compositor does with a transparent view. */
  --window-bg: rgb(242, 242, 247);
  --bar-material: linear-gradient(var(--bar-bg), var(--bar-bg)), var(--window-bg);
}
:host(.theme-dark) {
  color-scheme: dark;
  --text: #f5f5f7;
  --text-secondary: #a1a1a6;
  --text-tertiary: #7c7c80;
  --accent: #ff4f7b;
  --accent-fill: #e0245e;
  --accent-soft: rgba(255, 79, 123, .16);
  --success: #4ade80;
  --warning: #fbbf24;
  --danger: #f87171;
  --danger-fill: #dc2626;
  --info: #60a5fa;
  --bar-bg: rgba(30, 30, 32, .55);
  --surface: rgba(255, 255, 255, .08);
  --surface-strong: rgba(38, 38, 42, .9);
  --surface-raised: rgba(255, 255, 255, .05);
  --button-bg: rgba(255, 255, 255, .09);
  --fill-hover: rgba(255, 255, 255, .08);
  --fill-pressed: rgba(255, 255, 255, .12);
  --separator: rgba(235, 235, 245, .13);
  --stroke: rgba(255, 255, 255, .1);
  --group-bg: rgba(255, 255, 255, .06);
  --group-stroke: rgba(255, 255, 255, .07);
  --badge-ring: #1e1e20;
  --shadow-popover: 0 12px 34px rgba(0, 0, 0, .45), 0 0 0 .5px rgba(255, 255, 255, .08);
  --shadow-card: 0 26px 70px rgba(0, 0, 0, .55), 0 0 0 .5px rgba(255, 255, 255, .08);
  --recovery-bg: rgba(22, 22, 24, .96);
  --window-bg: rgb(18, 18, 20);
}
:host(.platform-linux) {
  --field-height: 36px;
  --r-control: 999px;
  --r-field: 999px;
  --r-input: 7px;
  --r-button: 999px;
  --r-row: 8px;
  --r-menu: 12px;
  --r-panel: 18px;
  --r-inset: 12px;
}
:host(.reduce-transparency) {
  --surface: #fff;
  --surface-raised: #f5f5f7;
  --button-bg: #fff;
  --group-bg: #fff;
}
:host(.reduce-transparency.theme-dark) {
  --surface: #2c2c2e;
  --surface-raised: #232325;
  --button-bg: #3a3a3c;
  --group-bg: #2c2c2e;
}
:host(.increase-contrast) {
  --text-secondary: color-mix(in srgb, var(--text) 84%, transparent);
  --text-tertiary: color-mix(in srgb, var(--text) 70%, transparent);
  --separator: color-mix(in srgb, var(--text) 38%, transparent);
  --stroke: color-mix(in srgb, var(--text) 45%, transparent);
  --group-stroke: var(--stroke);
  --focus-width: 3px;
}
`;

const BASE = `
*, *::before, *::after { box-sizing: border-box; }
[hidden] { display: none !important; }
:focus-visible { outline: var(--focus-width) solid var(--focus-color); outline-offset: 2px; }
.icon { width: var(--icon-size); height: var(--icon-size); flex: none; }
.live-region {
  position: fixed; width: 1px; height: 1px; margin: -1px; padding: 0; border: 0;
  overflow: hidden; clip: rect(0 0 0 0); clip-path: inset(50%); white-space: nowrap;
}
/* Popovers: a closed one is not displayed at all, so it lays nothing out and loads no fonts
   (the language menu names every language in its own script). It fades in from its starting
   style and fades out before it leaves the display. */
.popover {
  display: none;
  background: var(--surface-strong); color: var(--text); box-shadow: var(--shadow-popover);
  -webkit-backdrop-filter: blur(var(--glass-blur)) saturate(160%);
  backdrop-filter: blur(var(--glass-blur)) saturate(160%);
  opacity: 0; pointer-events: none;
  transform: translateY(-4px) scale(.98); transform-origin: top right;
  transition: opacity .15s var(--ease), transform .15s var(--ease), display .15s;
  transition-behavior: allow-discrete;
}
.popover.open { display: block; opacity: 1; pointer-events: auto; transform: none; }
@starting-style {
  .popover.open { opacity: 0; transform: translateY(-4px) scale(.98); }
}
/* End of the popover rules. */
.content-frost {
  display: none;
  position: fixed; left: 0; top: 0; width: 0; height: 0;
  z-index: 2147483640;
  pointer-events: none;
  border-radius: var(--r-panel);
  background: rgba(246, 246, 248, var(--content-frost-tint));
  -webkit-backdrop-filter: blur(var(--glass-blur)) saturate(160%);
  backdrop-filter: blur(var(--glass-blur)) saturate(160%);
  opacity: 0;
  transition: opacity .16s var(--ease);
}
.content-frost[data-surface="menu"] { border-radius: var(--r-menu); }
:host(.theme-dark) .content-frost { background: rgba(30, 30, 32, var(--content-frost-tint)); }
:host(.role-content) .content-frost { display: block; }
:host(.frost-active:not(.reduce-transparency)) .content-frost { opacity: 1; }
:host(.role-chrome) .sidebar { display: none !important; }
:host(.role-sidebar) .bar,
:host(.role-sidebar) .modal { display: none !important; }
:host(.role-content) .bar,
:host(.role-content) .modal,
:host(.role-content) .sidebar { display: none !important; }
:host(.reduce-motion) *, :host(.reduce-motion) *::before, :host(.reduce-motion) *::after {
  animation-duration: .01ms !important; animation-iteration-count: 1 !important; animation-delay: 0s !important;
  transition-duration: .01ms !important; transition-delay: 0s !important;
}
@media (prefers-reduced-motion: reduce) {
  *, *::before, *::after {
    animation-duration: .01ms !important; animation-iteration-count: 1 !important; animation-delay: 0s !important;
    transition-duration: .01ms !important; transition-delay: 0s !important;
  }
}
`;

export function baseStyle() {
  return PALETTE + BASE;
}
