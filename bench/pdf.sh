#!/usr/bin/env bash
# What -pdf costs: the pages of an account saved with -img (the local
# platform's articles with their pictures and comments), then their PDFs
# made by `-pdf -u` (one browser over its DevTools pipe, a few tabs) beside
# the reference: one `chromium --headless --print-to-pdf` process per page
# on the same pages, one at a time and four at a time (as many as the
# printer's tabs). Prints pages a second and the ratios, and the peak
# memory (PSS, summed over the browser's processes, sampled every 50 ms)
# of the printer for N and for 4N pages: it should not grow with the
# number of pages.
#
# Knobs: BUILD=build, BENCH_PAGES=24 (N), BENCH_KEEP=0, BROWSER=chromium.
set -euo pipefail
cd "$(dirname "$0")/.."
source scripts/platform.sh

build=${BUILD:-build}
n=${BENCH_PAGES:-24}
browser=$(command -v "${BROWSER:-chromium}")
work=$(mktemp -d "${TMPDIR:-/tmp}/brenvale-pdf.XXXXXX")
cleanup() {
  [ -n "${platform_pid:-}" ] && kill "$platform_pid" 2>/dev/null || true
  [ "${BENCH_KEEP:-0}" = 1 ] && echo "kept: $work" || rm -rf "$work"
}
trap cleanup EXIT

start_platform "$build/brenvale-platform" "$work" --articles $((4 * n)) --images --images-per-article 4 --no-gzip
export SSL_CERT_FILE=$work/ca.pem BRENVALE_PLATFORM_HOST=$host BRENVALE_PAGE_PAUSE_MS=0 BRENVALE_BROWSER=$browser
mkdir -p "$work/n" "$work/4n"
"$build/Brenvale" -img -O -n "$n" -p "$work/n/" "$link" >/dev/null
"$build/Brenvale" -img -O -p "$work/4n/" "$link" >/dev/null
no_sandbox=()
[ "$(id -u)" = 0 ] && no_sandbox=(--no-sandbox)

# peak PSS (KiB) of the descendants of a process until it ends, into FILE.
watch_memory() {
  python3 - "$1" "$2" <<'PY'
import os, sys, time
root, out = int(sys.argv[1]), sys.argv[2]
peak = 0
def children():
    kids = {}
    for p in os.listdir("/proc"):
        if p.isdigit():
            try:
                with open(f"/proc/{p}/stat") as f:
                    ppid = int(f.read().rsplit(")", 1)[1].split()[1])
                kids.setdefault(ppid, []).append(int(p))
            except OSError:
                pass
    seen, todo = [], [root]
    while todo:
        for k in kids.get(todo.pop(), []):
            seen.append(k); todo.append(k)
    return seen
while os.path.exists(f"/proc/{root}"):
    total = 0
    for p in children():
        try:
            with open(f"/proc/{p}/smaps_rollup") as f:
                for line in f:
                    if line.startswith("Pss:"):
                        total += int(line.split()[1])
        except OSError:
            pass
    peak = max(peak, total)
    time.sleep(0.05)
open(out, "w").write(str(peak))
PY
}

# printer DIR: -pdf -u over the saved pages; sets secs, peak and made.
printer() {
  local dir=$1 start end
  rm -f "$dir"/*.pdf
  start=$(date +%s.%N)
  "$build/Brenvale" -pdf -u -O -n "$(ls "$dir"/*.html | grep -vc '/index.html$')" -p "$dir/" "$link" \
    >"$work/printer.out" 2>"$work/printer.err" &
  local pid=$!
  watch_memory "$pid" "$work/peak" &
  local watcher=$!
  wait "$pid" || { echo "the printer failed:"; cat "$work/printer.err"; exit 1; }
  end=$(date +%s.%N)
  wait "$watcher"
  peak=$(cat "$work/peak")
  made=$(ls "$dir"/*.pdf | wc -l)
  secs=$(python3 -c "print(f'{$end - $start:.2f}')")
}

# reference DIR PARALLEL: one browser process per page; prints seconds.
reference() {
  local dir=$1 jobs=$2 start end
  rm -f "$dir"/*.pdf
  start=$(date +%s.%N)
  find "$dir" -maxdepth 1 -name '*.html' ! -name index.html -print0 |
    xargs -0 -P "$jobs" -I{} bash -c 'p="$1"; prof=$(mktemp -d); "$2" --headless "${@:3}" --no-pdf-header-footer \
      --disable-gpu --no-first-run --user-data-dir="$prof" --print-to-pdf="${p%.html}.pdf" \
      "file://$(python3 -c "import sys, urllib.parse; print(urllib.parse.quote(sys.argv[1]))" "$p")" \
      >/dev/null 2>&1; rm -rf "$prof"' _ {} "$browser" "${no_sandbox[@]}"
  end=$(date +%s.%N)
  python3 -c "print(f'{$end - $start:.2f}')"
}

printer "$work/n"
t_pipe=$secs
peak_n=$peak
made_n=$made
t_one=$(reference "$work/n" 1)
t_four=$(reference "$work/n" 4)
printer "$work/4n"
t_pipe4=$secs
peak_4n=$peak
made_4n=$made
python3 - "$n" "$made_n" "$t_pipe" "$t_one" "$t_four" "$made_4n" "$t_pipe4" "$peak_n" "$peak_4n" <<'PY'
import sys
n, made_n, t_pipe, t_one, t_four, made_4n, t_pipe4, peak_n, peak_4n = sys.argv[1:]
n, made_n, made_4n = int(n), int(made_n), int(made_4n)
t_pipe, t_one, t_four, t_pipe4 = map(float, (t_pipe, t_one, t_four, t_pipe4))
peak_n, peak_4n = int(peak_n), int(peak_4n)
print(f"pdf: {n} pages ({made_n} PDFs made by the pipe printer)")
print(f"  pipe printer (one browser, 4 tabs):     {n / t_pipe:6.1f} pages/s  ({t_pipe:.2f} s, the whole -pdf -u run)")
print(f"  --print-to-pdf, one process a page:     {n / t_one:6.1f} pages/s  ({t_one:.2f} s)  ratio {t_one / t_pipe:.1f}x")
print(f"  --print-to-pdf, four processes at once: {n / t_four:6.1f} pages/s  ({t_four:.2f} s)  ratio {t_four / t_pipe:.1f}x")
print(f"  browser's peak PSS: {peak_n / 1024:.0f} MB for {n} pages, {peak_4n / 1024:.0f} MB for {4 * n} pages "
      f"({made_4n} PDFs, {4 * n / t_pipe4:.1f} pages/s): ratio {peak_4n / peak_n:.2f}")
PY
