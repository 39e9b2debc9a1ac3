#!/usr/bin/env bash
# What a weekly update costs: an archived account of BENCH_ARTICLES articles
# (5,000) with 3 new ones at the top, brought up to date by
#   (a) Brenvale -u, which walks only the pages the record needs, and
#   (b) the same -u run walking the whole list (-off 0 switches the walk's
#       memory off), as the program did before it remembered its walks,
# side by side on the same local platform and archive: list requests,
# article requests and wall time of each.
#
# Knobs: BUILD=build, BENCH_ARTICLES=5000, BENCH_PAGE_PAUSE_MS=200 (the pause
# after each list page; the platform's own pace is 2000), BENCH_KEEP=0.
set -euo pipefail
cd "$(dirname "$0")/.."
. scripts/platform.sh

build=${BUILD:-build}
articles=${BENCH_ARTICLES:-5000}
pause=${BENCH_PAGE_PAUSE_MS:-200}
work=$(mktemp -d "${TMPDIR:-/tmp}/brenvale-update.XXXXXX")
trap '[ "${BENCH_KEEP:-0}" = 1 ] || rm -rf "$work"; [ -n "${platform_pid:-}" ] && kill "$platform_pid" 2>/dev/null || true' EXIT

# run_platform DIR UNPUBLISHED: the account, the newest UNPUBLISHED messages held back.
run_platform() {
  mkdir -p "$1"
  start_platform "$build/brenvale-platform" "$1" --articles "$articles" --article-bytes 3000 \
    --no-gzip --unpublished "$2" --requests-log "$1/requests.log"
}
stop_it() {
  kill -INT "$platform_pid"
  wait "$platform_pid" 2>/dev/null || true
  platform_pid=
}
brenvale() {  # brenvale DIR OUT ARGS...: one run, its wall time into DIR/wall
  local dir=$1 out=$2
  shift 2
  local start end
  start=$(date +%s.%N)
  env SSL_CERT_FILE="$dir/ca.pem" BRENVALE_PLATFORM_HOST="$host" BRENVALE_PAGE_PAUSE_MS="$pause" \
    "$build/Brenvale" -O -p "$out/" "$@" "$link" >"$dir/stdout" 2>"$dir/stderr" || true
  end=$(date +%s.%N)
  awk -v a="$start" -v b="$end" 'BEGIN { printf "%.2f\n", b - a }' >"$dir/wall"
}

echo "== archiving the account ($articles articles) once"
run_platform "$work/archive" 1
mkdir -p "$work/out"
brenvale "$work/archive" "$work/out" -u
stop_it
grep -o '已保存[0-9]*篇，跳过[0-9]*篇，失败[0-9]*篇' "$work/archive/stdout"
cp -r "$work/out" "$work/out-full"

echo "== three new articles at the top: -u with and without the walk's memory"
printf '%-28s %14s %16s %10s\n' run "list requests" "article requests" "wall (s)"
for side in remembering whole-list; do
  dir=$work/$side
  out=$work/out
  [ "$side" = whole-list ] && out=$work/out-full
  run_platform "$dir" 0
  if [ "$side" = remembering ]; then brenvale "$dir" "$out" -u; else brenvale "$dir" "$out" -u -off 0; fi
  stop_it
  printf '%-28s %14s %16s %10.2f\n' "-u ($side)" "$(grep -c 'action=getmsg' "$dir/requests.log")" \
    "$(grep -c ' /s?' "$dir/requests.log")" "$(cat "$dir/wall")"
done
