#!/usr/bin/env bash
# Puts the page's web fonts and their licences under app/ui/fonts (from the npm registry) and
# installs the browser-test driver of app/tests/page. Idempotent; quiet when all is there.
set -euo pipefail
cd "$(dirname "$0")/.."

fonts=app/ui/fonts
# package@version  file in the package  name in the program
wanted=(
  "@fontsource/onest@5.3.1 files/onest-latin-400-normal.woff2 Onest-Regular.woff2"
  "@fontsource/onest@5.3.1 files/onest-latin-500-normal.woff2 Onest-Medium.woff2"
  "@fontsource/onest@5.3.1 files/onest-latin-700-normal.woff2 Onest-Bold.woff2"
  "@fontsource/onest@5.3.1 LICENSE OFL-Onest.txt"
  "@fontsource/unbounded@5.3.0 files/unbounded-latin-800-normal.woff2 Unbounded-ExtraBold.woff2"
  "@fontsource/unbounded@5.3.0 LICENSE OFL-Unbounded.txt"
  "@fontsource/jetbrains-mono@5.3.0 files/jetbrains-mono-latin-500-normal.woff2 JetBrainsMono-Medium.woff2"
  "@fontsource/jetbrains-mono@5.3.0 LICENSE OFL-JetBrainsMono.txt"
)

missing=0
for w in "${wanted[@]}"; do
  read -r _ _ name <<<"$w"
  [ -s "$fonts/$name" ] || missing=1
done

if [ "$missing" -eq 1 ]; then
  echo "Fetching the web fonts from the npm registry" >&2
  work=$(mktemp -d)
  trap 'rm -rf "$work"' EXIT
  mkdir -p "$fonts"
  declare -A unpacked=()
  for w in "${wanted[@]}"; do
    read -r pkg file name <<<"$w"
    if [ -z "${unpacked[$pkg]:-}" ]; then
      dir="$work/$(echo "$pkg" | tr '/@' '__')"
      mkdir -p "$dir"
      tarball=$(cd "$dir" && npm pack --silent "$pkg" 2>/dev/null | tail -n 1)
      tar -xzf "$dir/$tarball" -C "$dir"
      unpacked[$pkg]="$dir/package"
    fi
    cp "${unpacked[$pkg]}/$file" "$fonts/$name.part"
    mv "$fonts/$name.part" "$fonts/$name"
  done
fi

if [ -f app/tests/page/package.json ] && [ ! -d app/tests/page/node_modules ]; then
  echo "Installing the browser-test driver from the npm registry" >&2
  (cd app/tests/page && npm ci --silent --no-audit --no-fund)
fi
