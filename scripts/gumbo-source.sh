#!/usr/bin/env bash
# The HTML parser of -md, from one source for the Linux build and the
# Windows exe, so that both write the same Markdown byte for byte: Debian's
# gumbo-parser 0.13.0 upstream tarball, pinned by its hash. Bookworm's
# archive does not serve gumbo-parser's source; trixie's serves this tarball
# (its .dsc and Debian tarball are not served: the hash, as trixie's signed
# Sources index gives it, decides).
# Fetched once into a cache outside the clone; prints the unpacked source
# folder (the one holding src/) on its last line.
set -euo pipefail

version=0.13.0+dfsg
tarball=gumbo-parser_${version}.orig.tar.xz
sha256=1d01316617df9cefcd3f43235b519f606a5465a526a768734714fcc51ccb79e4
cache=${BRENVALE_GUMBO_CACHE:-$HOME/.cache/brenvale-gumbo}
dir=$cache/gumbo-parser-$version

fetched() { [ -f "$cache/$tarball" ] && echo "$sha256  $cache/$tarball" | sha256sum -c --quiet >/dev/null 2>&1; }

if [ ! -f "$dir/src/gumbo.h" ]; then
  mkdir -p "$cache"
  # One fetch at a time: builds configured side by side share the cache.
  exec 9>"$cache/.lock"
  flock 9
fi
if [ ! -f "$dir/src/gumbo.h" ]; then
  if ! fetched; then
    # A deb-src line of its own, kept in the cache: the system's lists stay
    # as they are.
    apt=$cache/apt
    mkdir -p "$apt/lists/partial" "$apt/cache/archives/partial" "$apt/parts"
    mirror=$(sed -n 's|^URIs: *\(https\{0,1\}://[^ ]*/debian\)/*$|\1|p' /etc/apt/sources.list.d/*.sources 2>/dev/null | head -n 1)
    [ -n "$mirror" ] || mirror=http://deb.debian.org/debian
    echo "deb-src [signed-by=/usr/share/keyrings/debian-archive-keyring.gpg] $mirror trixie main" >"$apt/sources.list"
    opts=(-o "Dir::Etc::SourceList=$apt/sources.list" -o "Dir::Etc::SourceParts=$apt/parts"
      -o "Dir::State::Lists=$apt/lists" -o "Dir::Cache=$apt/cache")
    apt-get "${opts[@]}" update -qq >&2
    # apt-get fails on the files that are not served; the tarball's hash
    # says whether what counts arrived.
    (cd "$cache" && apt-get "${opts[@]}" source --download-only -qq gumbo-parser >&2 2>/dev/null) || true
  fi
  if ! fetched; then
    echo "gumbo-source: $tarball could not be fetched with the sha256 $sha256" >&2
    exit 1
  fi
  rm -rf "$cache/unpack" "$dir"
  mkdir "$cache/unpack"
  tar -xJf "$cache/$tarball" -C "$cache/unpack"
  mv "$cache/unpack/gumbo-parser" "$dir"
  rmdir "$cache/unpack"
fi
echo "$dir"
