#!/usr/bin/env bash
# Checks the release, as CI does after make test-windows:
#  - make dist twice, the second time with the exe built from nothing in
#    another folder: the two zips (and exes) are the same bytes;
#  - the zip's content (scripts/dist.py check): a notice for every library in
#    the exe's link map, the VERSIONINFO strings and the manifest read back
#    with pefile, text files as Notepad needs them, SHA256SUMS;
#  - Info-ZIP unzip, as on Linux and macOS, unpacks it with every name as
#    written (使用说明.txt included) and sha256sum -c SHA256SUMS holds there;
#  - the man page renders without a warning;
#  - make install into a scratch prefix installs the program and its man
#    page, and the installed program tells its version.
# Knobs: BUILD=build WIN_BUILD=build-win DIST=dist
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/install-deps.sh python3-pefile groff-base unzip

build=${BUILD:-build}
win=${WIN_BUILD:-build-win}
dist=${DIST:-dist}
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
version=$(sed -n 's/^project(Brenvale VERSION \([0-9.]*\).*/\1/p' CMakeLists.txt)
zip=Brenvale-$version-windows-x64.zip
failed=0
fail() { echo "check-dist: FAILED: $*" >&2; failed=$((failed + 1)); }

echo "== make dist, then again with the exe built anew in another folder"
make --no-print-directory dist WIN_BUILD="$win" DIST="$dist"
make --no-print-directory dist WIN_BUILD="$work/build-win" DIST="$work/dist" \
  WIN_CMAKE_FLAGS=-DBRENVALE_TESTS=OFF >"$work/second-build.log" 2>&1 ||
  { tail -n 30 "$work/second-build.log"; fail "the second make dist"; }
if cmp "$win/Brenvale.exe" "$work/build-win/Brenvale.exe" && cmp "$dist/$zip" "$work/dist/$zip"; then
  echo "same bytes: $zip $(sha256sum <"$dist/$zip" | cut -d' ' -f1)"
else
  fail "two builds of $zip differ"
fi

echo "== the zip's content"
/usr/bin/python3 scripts/dist.py check "$win" "$dist/$zip" || fail "the zip's content"

echo "== unzip, then sha256sum -c SHA256SUMS in what it unpacked"
unpacked="$work/unzipped"
mkdir -p "$unpacked"
zip_path=$(realpath "$dist/$zip")
if ! (cd "$unpacked" && LC_ALL=C.UTF-8 unzip -q "$zip_path"); then
  fail "unzip $zip"
else
  for f in Brenvale.exe LICENSE SHA256SUMS THIRD-PARTY-NOTICES.txt 使用说明.txt; do
    [ -f "$unpacked/$f" ] || fail "unzip did not give $f (it gave: $(ls "$unpacked" | tr '\n' ' '))"
  done
  if (cd "$unpacked" && sha256sum -c SHA256SUMS); then :; else fail "sha256sum -c SHA256SUMS in the unzipped release"; fi
fi

echo "== the man page"
warnings=$(groff -ww -man -Tutf8 "$build/brenvale.1" 2>&1 >/dev/null)
if [ -n "$warnings" ]; then
  echo "$warnings" >&2
  fail "groff warns about $build/brenvale.1"
else
  echo "groff -ww: no warnings"
fi

echo "== make install"
make --no-print-directory install BUILD="$build" PREFIX="$work/prefix" >"$work/install.log" 2>&1 ||
  { cat "$work/install.log"; fail "make install"; }
for f in bin/Brenvale share/man/man1/brenvale.1; do
  [ -f "$work/prefix/$f" ] || fail "make install did not install $f"
done
said=$("$work/prefix/bin/Brenvale" --version 2>&1) || fail "installed Brenvale --version exited $?"
[ "$said" = "Brenvale $version" ] || fail "installed Brenvale --version says '$said'"
grep -q "Brenvale $version" "$work/prefix/share/man/man1/brenvale.1" || fail "the man page names no version"

if [ "$failed" -ne 0 ]; then
  echo "check-dist: $failed check(s) failed" >&2
  exit 1
fi
echo "check-dist: the release is reproducible, complete and installs"
