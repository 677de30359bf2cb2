#!/usr/bin/env bash
# The layer check itself: it passes on the sources as they are and fails, naming the fault, on
# each include it must refuse, planted in a scratch copy of the sources.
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

# Appends an include to a file of the copy.
plant() { printf '#include "%s"\n' "$2" >>"$scratch/tree/src/$1"; }

failed=0
fresh_copy
if ! "$scratch/tree/scripts/check-layers.sh" >/dev/null 2>"$scratch/err"; then
  echo "FAIL: the check refuses the sources as they are:" >&2
  cat "$scratch/err" >&2
  failed=1
fi

# Each case: the file planted in, the include planted, and what the check must say.
cases=(
  "base/ids.cpp|desktop_hooks.h|base/ids.cpp (layer 0) includes desktop_hooks.h"
  "desktop_auth/redemption.cpp|desktop_auth/auth.h|desktop_auth/auth and desktop_auth/redemption (one layer) include each other"
  "desktop_app.cpp|shell/gtk/gtk_shell.h|desktop_app.cpp includes shell/gtk/gtk_shell.h of the GTK backend"
)
for entry in "${cases[@]}"; do
  IFS='|' read -r file include expected <<<"$entry"
  fresh_copy
  plant "$file" "$include"
  if "$scratch/tree/scripts/check-layers.sh" >/dev/null 2>"$scratch/err"; then
    echo "FAIL: the check passes with $include planted in $file" >&2
    failed=1
  elif ! grep -qF "$expected" "$scratch/err"; then
    echo "FAIL: with $include planted in $file the check said, instead of \"$expected\":" >&2
    cat "$scratch/err" >&2
    failed=1
  fi
done
[[ "$failed" -eq 0 ]] && echo "the layer check refuses every planted include"
exit "$failed"
