#!/usr/bin/env bash
# The layer check itself: it passes on the sources as they are and fails, naming the fault, on
# each include and each view label it must refuse, planted in a scratch copy of the sources.
set -euo pipefail
source_dir=$(cd "$(dirname "$0")/../.." && pwd)
scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT

fresh_copy() {
  rm -rf "$scratch/tree"
  mkdir -p "$scratch/tree/scripts" "$scratch/tree/page"
  cp "$source_dir/scripts/check-layers.sh" "$scratch/tree/scripts/"
  cp -r "$source_dir/src" "$scratch/tree/"
  cp -r "$source_dir/page/src" "$scratch/tree/page/"
}

failed=0
# Runs the check on the copy as planted: it must refuse, saying what is expected, or pass when
# nothing is.
expect_check() {
  local planted="$1" expected="$2"
  if "$scratch/tree/scripts/check-layers.sh" >/dev/null 2>"$scratch/err"; then
    [[ -z "$expected" ]] && return 0
    echo "FAIL: the check passes with $planted" >&2
  elif [[ -z "$expected" ]]; then
    echo "FAIL: the check refuses $planted:" >&2
    cat "$scratch/err" >&2
  elif ! grep -qF "$expected" "$scratch/err"; then
    echo "FAIL: with $planted the check said, instead of \"$expected\":" >&2
    cat "$scratch/err" >&2
  else
    return 0
  fi
  failed=1
}

fresh_copy
expect_check "the sources as they are" ""

# Each case: the file planted in, the line planted (an include or a view label), and what the
# check must say (nothing: it passes).
cases=(
  "base/ids.cpp|#include \"app/desktop_hooks.h\"|base/ids.cpp (layer 0) includes app/desktop_hooks.h"
  "desktop_auth/redemption.cpp|#include \"desktop_auth/auth.h\"|desktop_auth/auth and desktop_auth/redemption (one layer) include each other"
  "app/desktop_app.cpp|#include \"shell/gtk/gtk_shell.h\"|app/desktop_app.cpp includes shell/gtk/gtk_shell.h of the GTK backend"
  "features/desktop_content.cpp|auto* planted = app.webview(\"desktop-sidebar\");|src/features/desktop_content.cpp:$(($(wc -l <"$source_dir/src/features/desktop_content.cpp") + 1)) spells the view label \"desktop-sidebar\""
  "features/desktop_layout.h|inline constexpr const char* PLANTED = \"main\";  // the content view|spells the view label \"main\""
  "desktop_download/manager.cpp|  if (planted.label() == \"desktop-chrome\") return;|src/desktop_download/manager.cpp"
  "features/desktop_layout.h|// Sent to \"main\" and \"desktop-chrome\".|"
  "features/desktop_layout.cpp|  R\"(const box = document.createElement(\"main\");)\"|"
  "shell/headless/headless_shell.cpp|const char* planted = \"desktop-chrome\";|"
)
for entry in "${cases[@]}"; do
  IFS='|' read -r file line expected <<<"$entry"
  fresh_copy
  printf '%s\n' "$line" >>"$scratch/tree/src/$file"
  expect_check "'$line' planted in $file" "$expected"
done
[[ "$failed" -eq 0 ]] && echo "the layer check refuses every planted include and view label"
exit "$failed"
