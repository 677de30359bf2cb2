#!/usr/bin/env bash
# Fails when a file under src/ includes, or a module under page/src imports, from a higher layer;
# when two modules of one layer under src/ include each other (a module is a header with its
# source); and when a file outside the GTK backend and the program's entry point includes the
# backend. The layers, lowest first, are the ones docs/architecture.md lists; a file may use its
# own layer and those below. Fails too on a web view's label spelled in code under src/ outside
# the vocabulary's views.h and the shell.
set -euo pipefail
cd "$(dirname "$0")/.."

# The layer of a path under src/ (without "src/"); empty for a path of no layer.
layer_of() {
  case "$1" in
    base/* | shell/* | channel_trace.*) echo 0 ;;
    core/* | desktop_actions/* | desktop_auth/urls.*) echo 1 ;;
    desktop_download/retry.* | desktop_download/url_policy.* | desktop_download/stats.* | \
      desktop_telemetry/* | desktop_update/state.* | desktop_update/check.* | diagnosis/*) echo 2 ;;
    desktop_download/files.* | desktop_update/events.* | desktop_update/package.*) echo 3 ;;
    desktop_download/resume.* | desktop_download/settings.* | desktop_update/install.*) echo 4 ;;
    desktop_download/transfer* | desktop_download/segmented.* | desktop_download/records.* | \
      desktop_update/task.*) echo 5 ;;
    desktop_download/manager.* | features/* | desktop_auth/*) echo 6 ;;
    policy/*) echo 7 ;;
    app/* | main.cpp) echo 8 ;;
    *) echo "" ;;
  esac
}

# Includes that still run up, each to be removed by the work named beside it (none today).
exceptions=()

is_exception() {
  local pair="$1 $2" entry
  for entry in "${exceptions[@]}"; do [[ "$entry" == "$pair" ]] && return 0; done
  return 1
}

failures=0
# "<module> <module>" for each include between two modules of one layer.
declare -A same_layer=()

# The module of a path: a header with its source; a backend is one module, and a private header
# or a second source belongs to the module it serves.
module_of() {
  case "$1" in
    shell/gtk/* | shell/headless/*) dirname "$1" ;;
    desktop_download/transfer_parts.h | desktop_download/segmented.cpp) echo desktop_download/transfer ;;
    *) echo "${1%.*}" ;;
  esac
}

# The GTK backend may be included only by itself and by the program's entry point.
may_include_gtk() {
  case "$1" in
    shell/gtk/* | main.cpp | app/desktop_run.cpp) return 0 ;;
    *) return 1 ;;
  esac
}

unlayered() {
  echo "layers: $1 is in no layer (add it to scripts/check-layers.sh and docs/architecture.md)" >&2
  failures=$((failures + 1))
}

while IFS= read -r file; do
  rel="${file#src/}"
  own=$(layer_of "$rel")
  [[ -n "$own" ]] || { unlayered "$file"; continue; }
  while IFS= read -r target; do
    [[ -f "src/$target" ]] || continue  # a system or generated header
    if [[ "$target" == shell/gtk/* ]] && ! may_include_gtk "$rel"; then
      echo "layers: $file includes $target of the GTK backend (only the entry point may)" >&2
      failures=$((failures + 1))
    fi
    other=$(layer_of "$target")
    if [[ -n "$other" && "$other" -eq "$own" ]]; then
      from=$(module_of "$rel") to=$(module_of "$target")
      [[ "$from" == "$to" ]] || same_layer["$from $to"]=1
    fi
    [[ -z "$other" || "$other" -le "$own" ]] && continue
    is_exception "$rel" "$target" && continue
    echo "layers: $file (layer $own) includes $target (layer $other)" >&2
    failures=$((failures + 1))
  done < <(sed -n 's/^[[:space:]]*#[[:space:]]*include[[:space:]]*"\([^"]*\)".*/\1/p' "$file")
done < <(find src -name '*.h' -o -name '*.cpp' | sort)

for pair in "${!same_layer[@]}"; do
  read -r from to <<<"$pair"
  [[ "$from" < "$to" && -n "${same_layer["$to $from"]:-}" ]] || continue
  echo "layers: $from and $to (one layer) include each other" >&2
  failures=$((failures + 1))
done

# The page script's modules, lowest first; a module imports only from its own layer and below.
page_layer_of() {
  case "$1" in
    config.js | constants.js | host.js | icon-shapes.js | icons.js | locales.js | style.js | \
      text.js | messages/* | urls.js | channel.js | markup.js | messages.js) echo 1 ;;
    surfaces.js | chrome-state.js | appearance.js | site-menu.js | chips.js | diagnosis-card.js | \
      network.js | downloads.js | page-status.js) echo 2 ;;
    site-shell.js | theme.js | content-state.js | update-section.js | diagnostics.js | \
      recovery.js | links.js | settings.js) echo 3 ;;
    toolbar.js | sidebar.js) echo 4 ;;
    mount.js | main.js) echo 5 ;;
    *) echo "" ;;
  esac
}

while IFS= read -r file; do
  rel="${file#page/src/}"
  own=$(page_layer_of "$rel")
  [[ -n "$own" ]] || { unlayered "$file"; continue; }
  dir=$(dirname "$rel")
  while IFS= read -r target; do
    # The path from page/src, for "./x.js" and "../x.js" alike.
    resolved=$(realpath -m --relative-to=page/src "page/src/$dir/$target")
    other=$(page_layer_of "$resolved")
    [[ -z "$other" || "$other" -le "$own" ]] && continue
    echo "layers: $file (layer $own) imports $resolved (layer $other)" >&2
    failures=$((failures + 1))
  done < <(sed -n -e 's/.*from[[:space:]]*"\(\.[^"]*\)".*/\1/p' -e 's/^[[:space:]]*import[[:space:]]*"\(\.[^"]*\)".*/\1/p' "$file")
done < <(find page/src -name '*.js' | sort)

# The core names a web view by `View`: a view's shell label ("main", "desktop-chrome",
# "desktop-sidebar") is spelled only in the vocabulary and in the shell. Comment lines are not
# code, and the reset page's <main> element is a word of HTML.
label_home=src/desktop_actions/views.h

while IFS= read -r file; do
  [[ "$file" == "$label_home" ]] && continue
  while IFS=: read -r line text; do
    [[ "$text" =~ ^[[:space:]]*// ]] && continue
    text="${text//createElement(\"main\")/}"
    [[ "$text" =~ \"(main|desktop-chrome|desktop-sidebar)\" ]] || continue
    echo "views: $file:$line spells the view label ${BASH_REMATCH[0]} (name the view by View)" >&2
    failures=$((failures + 1))
  done < <(grep -nE '"(main|desktop-chrome|desktop-sidebar)"' "$file" || true)
done < <(find src -path src/shell -prune -o \( -name '*.h' -o -name '*.cpp' \) -print | sort)

if [[ "$failures" -gt 0 ]]; then
  echo "layers: $failures file(s), include(s) or label(s) out of their place" >&2
  exit 1
fi
echo "layers: every include and import runs down, and only the vocabulary spells a view label"
