#!/usr/bin/env bash
# What finding the platform's pace costs: the local platform limits article
# pages with a token bucket (verification pages over the limit) and closes
# for a while after 3 refusals within a window; for each limit, the same
# account is archived by
#   (a) Brenvale with no -wait (ten at once until the first refusal, then
#       the pace it finds),
#   (b) Brenvale -wait auto (from the safe pace up),
#   (c) Brenvale -wait 1/rate, the bucket's own rate, which a user could
#       only guess (the best fixed pace),
# side by side in one invocation: articles saved a minute, requests and
# refusals of each, and (a) and (b) as ratios to (c). Target: (a) at least
# 0.9 of (c), its refusals at most 5 % of its requests.
#
# Times are scaled as in the tests: BRENVALE_PACE_SCALE (0.1: the first
# pause after a refusal lasts 0.5 s, the safe pace is one page every 0.5 s),
# the platform's window and penalty in the same tenth.
#
# Knobs: BUILD=build, BENCH_SECONDS=20 (the length of a run at the bucket's
# rate: articles = rate x seconds), BENCH_PACE_SCALE=0.1,
# BENCH_LIMITS="5:1 20:10 50:10" (rate/s:burst), BENCH_PENALTY_MS=400,
# BENCH_WINDOW_MS=1000, BENCH_KEEP=0.
set -euo pipefail
cd "$(dirname "$0")/.."
. scripts/platform.sh

build=${BUILD:-build}
seconds=${BENCH_SECONDS:-20}
scale=${BENCH_PACE_SCALE:-0.1}
limits=${BENCH_LIMITS:-5:1 20:10 50:10}
penalty=${BENCH_PENALTY_MS:-400}
window=${BENCH_WINDOW_MS:-1000}
work=$(mktemp -d "${TMPDIR:-/tmp}/brenvale-pace.XXXXXX")
trap '[ "${BENCH_KEEP:-0}" = 1 ] && echo "kept: $work" || rm -rf "$work"; [ -n "${platform_pid:-}" ] && kill "$platform_pid" 2>/dev/null || true' EXIT

# one DIR RATE BURST ARTICLES ARGS...: a run on a fresh platform and folder;
# writes DIR/result: saved wall requests refusals.
one() {
  local dir=$1 rate=$2 burst=$3 articles=$4
  shift 4
  mkdir -p "$dir/out"
  start_platform "$build/brenvale-platform" "$dir" --articles "$articles" --article-bytes 3000 --no-gzip \
    --limit-rate "$rate" --limit-burst "$burst" --penalty-after 3 --penalty-window-ms "$window" \
    --penalty-ms "$penalty" --requests-log "$dir/requests.log" --refusals-out "$dir/refusals"
  local start end
  start=$(date +%s.%N)
  env SSL_CERT_FILE="$dir/ca.pem" BRENVALE_PLATFORM_HOST="$host" BRENVALE_PAGE_PAUSE_MS=0 \
    BRENVALE_RETRY_DELAY_MS=10 BRENVALE_PACE_SCALE="$scale" \
    "$build/Brenvale" -O -p "$dir/out/" "$@" "$link" >"$dir/stdout" 2>"$dir/stderr" || true
  end=$(date +%s.%N)
  kill -INT "$platform_pid"
  wait "$platform_pid" 2>/dev/null || true
  platform_pid=
  local saved
  saved=$(grep -o '已保存[0-9]*篇' "$dir/stdout" | grep -o '[0-9]*' || echo 0)
  echo "$saved $(awk -v a="$start" -v b="$end" 'BEGIN { printf "%.2f", b - a }') \
$(grep -c -e ' /s?' -e ' /mp/appmsg_comment?' "$dir/requests.log") $(cat "$dir/refusals")" >"$dir/result"
}

printf '%-12s %-14s %7s %8s %12s %9s %9s %8s\n' limit run saved "wall s" "articles/min" requests refusals "refused"
summary=()
for limit in $limits; do
  rate=${limit%%:*}
  burst=${limit##*:}
  articles=$(awk -v r="$rate" -v s="$seconds" 'BEGIN { printf "%d", r * s }')
  fixed=$(awk -v r="$rate" 'BEGIN { printf "%g", 1 / r }')
  declare -A per_min=()
  for run in none auto fixed; do
    dir=$work/$rate-$burst-$run
    case $run in
      none) one "$dir" "$rate" "$burst" "$articles" ;;
      auto) one "$dir" "$rate" "$burst" "$articles" -wait auto ;;
      fixed) one "$dir" "$rate" "$burst" "$articles" -wait "$fixed" ;;
    esac
    read -r saved wall requests refusals <"$dir/result"
    per_min[$run]=$(awk -v n="$saved" -v w="$wall" 'BEGIN { printf "%.1f", 60 * n / w }')
    label=$run
    [ "$run" = none ] && label="no -wait"
    [ "$run" = auto ] && label="-wait auto"
    [ "$run" = fixed ] && label="-wait $fixed"
    printf '%-12s %-14s %7d %8.2f %12.1f %9d %9d %7.1f%%\n' "$rate/s b$burst" "$label" "$saved" "$wall" \
      "${per_min[$run]}" "$requests" "$refusals" "$(awk -v a="$refusals" -v b="$requests" 'BEGIN { print b ? 100 * a / b : 0 }')"
    [ "$saved" = "$articles" ] || echo "  (only $saved of $articles saved: see $dir/stderr)"
    if [ "$run" = none ]; then none_refused=$(awk -v a="$refusals" -v b="$requests" 'BEGIN { printf "%.3f", b ? a / b : 0 }'); fi
  done
  summary+=("$(printf '%-12s no -wait / best fixed %.2fx   -wait auto / best fixed %.2fx   no -wait refusals %.1f%% of requests' \
    "$rate/s b$burst" "$(awk -v a="${per_min[none]}" -v b="${per_min[fixed]}" 'BEGIN { print a / b }')" \
    "$(awk -v a="${per_min[auto]}" -v b="${per_min[fixed]}" 'BEGIN { print a / b }')" \
    "$(awk -v a="$none_refused" 'BEGIN { print 100 * a }')")")
  unset per_min
done
echo "== articles a minute, as ratios to the best fixed -wait (target: no -wait >= 0.90x, refusals <= 5%)"
printf '%s\n' "${summary[@]}"
