#!/usr/bin/env bash
# Writes the licence notices of the native library's packages, made from
# their Debian copyright files: a header, then one entry per package,
# separated by "\n\n=====\n\n"; each entry is "PACKAGES:", the package with
# its version, an empty line and the copyright file's text.
# Usage: licence_notices.sh OUTPUT PACKAGE...
set -euo pipefail
out=$1
shift
tmp=$(mktemp "${out}.XXXXXX")
printf 'Open-source licence notices of the libraries quillmere_host_core links, from their Debian copyright files.' >"$tmp"
for pkg in "$@"; do
  file=/usr/share/doc/$pkg/copyright
  if [[ ! -r $file ]]; then
    echo "licence_notices: no copyright file for $pkg" >&2
    continue
  fi
  version=$(dpkg-query -W -f='${Version}' "$pkg" 2>/dev/null || echo unknown)
  printf '\n\n=====\n\nPACKAGES:\n%s (%s)\n\n' "$pkg" "$version" >>"$tmp"
  # Trailing blank lines would read as part of the separator.
  sed -e :a -e '/^\n*$/{$d;N;ba' -e '}' "$file" >>"$tmp"
done
mv "$tmp" "$out"
