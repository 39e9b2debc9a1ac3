#!/usr/bin/env bash
# Runs the Windows build's tests under wine: the cross-built unit tests, then
# the end-to-end suite (the Linux test driver in BUILD) against the .exe.
# Usage: test-windows.sh BUILD WIN_BUILD
set -euo pipefail
cd "$(dirname "$0")/.."
build=$(realpath "${1:-build}")
win=$(realpath "${2:-build-win}")
wine=/usr/lib/wine/wine64

export WINEPREFIX=$win/wine WINEDEBUG=-all WINEDLLOVERRIDES="mscoree,mshtml="
# One wineserver for the whole run, so that each start of the program takes
# well under a second instead of the prefix start-up, and so that no
# wineserver started by a test keeps that test's output pipes open.
/usr/lib/wine/wineserver -k >/dev/null 2>&1 || true
if [ ! -f "$WINEPREFIX/system.reg" ]; then
  echo "test-windows: making the wine prefix $WINEPREFIX"
  "$wine" wineboot -i </dev/null >/dev/null 2>&1 || true
  # The program is for Windows 10 and later; wine plays Windows 7 otherwise.
  "$wine" winecfg -v win10 </dev/null >/dev/null 2>&1 || true
  /usr/lib/wine/wineserver -w >/dev/null 2>&1 || true
fi
/usr/lib/wine/wineserver -p </dev/null >/dev/null 2>&1
trap '/usr/lib/wine/wineserver -k >/dev/null 2>&1 || true' EXIT

echo "== unit tests (unit_tests.exe under wine)"
(cd "$win" && "$wine" ./unit_tests.exe --gtest_brief=1 </dev/null)

echo "== end-to-end tests against Brenvale.exe under wine"
export BRENVALE_BIN="$wine $win/Brenvale.exe"
# Schannel under wine rejects an IP address as the certificate's name; the
# test certificates also carry the name localhost.
export BRENVALE_TEST_HOST=localhost
# The release zip (make dist) that a test unpacks and runs as a user would.
export BRENVALE_DIST_DIR=${BRENVALE_DIST_DIR:-$PWD/dist}
root=$PWD
cd "$build"
# Wine's TLS stack (Schannel over GnuTLS) now and then fails a handshake on a
# loaded machine and has crashed in it ("GnuTLS error: ..." then "wine:
# Unhandled page fault"). When every failed test shows that sign, those tests
# run once more and decide; any other failure fails the run as it is.
log=$(mktemp)
trap '/usr/lib/wine/wineserver -k >/dev/null 2>&1 || true; rm -f "$log"' EXIT
if ctest --output-on-failure -j2 -L e2e 2>&1 | tee "$log"; [ "${PIPESTATUS[0]}" -eq 0 ]; then
  exit 0
fi
again=$(python3 "$root/scripts/wine-failures.py" "$log" Testing/Temporary/LastTestsFailed.log) || exit 1
echo "== failed in wine's TLS stack, run once more: $(echo "$again" | tr '\n' ' ')"
ctest --output-on-failure -R "^($(echo "$again" | paste -sd '|'))\$"
