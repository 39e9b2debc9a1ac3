#!/usr/bin/env bash
# Brenvale -media against curl fetching the same files, side by side.
#
# For every size, a fresh local platform serves an account whose every
# article shows one video of that size (a playable MP4 made as it is sent,
# so the platform holds none of it in memory) on mpvideo.qpic.cn, reached,
# as in the tests, through the platform's forward proxy. Each time it serves
#   (a) Brenvale -O -media with no list pause, saving into a folder under
#       BENCH_MEDIA_DIR, or
#   (b) curl making exactly the requests (a) made, taken from the platform's
#       request log of (a), through the same proxy: the history page, then
#       the list pages one after another on one connection, then every
#       article page, comment request and video in the order (a) asked for
#       them with --parallel --parallel-max 10 (Brenvale's ten download
#       slots, in which an article's videos are fetched right after its
#       page), each answer saved to a file.
# The pages are the same small work on both sides (20 KB each, one
# fiftieth of a second per request); the videos are nearly all the bytes.
# Each side runs under /usr/bin/time: wall time, CPU (user+sys) and peak
# memory (max RSS; for curl the largest of its processes).
#
# "wall" ends when the process ends. Brenvale flushes each video to the
# disk before it names it in a page (a stored file is whole after a power
# cut); curl leaves its files to the kernel, which on this machine writes
# them back only when 10% of memory is dirty or after ten minutes. So each
# side's run is followed by a `sync`, and "disk" is wall plus that sync:
# the time until the files are on the disk, the figure the wall target is
# read against. Both are shown.
#
# Knobs:
#   BUILD=build                  where Brenvale and brenvale-platform are
#   BENCH_PROGRAM=$BUILD/Brenvale  the program to measure
#   BENCH_MEDIA_SIZES="50:50000000 50:5000000"
#                                ARTICLES:VIDEO_BYTES, one measurement each
#   BENCH_MEDIA_DIR=/tmp         where the saved files go (removed after each
#                                run); when its free space cannot hold a
#                                run's files and 1 GiB more, the video size
#                                is scaled down to fit, and the table says so
#   BENCH_LATENCY_MS=20          delay the platform adds to every page answer
#   BENCH_REPEAT=2               runs of each side per size (best one counts)
#   BENCH_KEEP=0                 1 keeps the work folder (logs, request lists)
#
# Targets (reported, not enforced): disk wall <= 1.05 x curl's, CPU <= 1.2 x,
# peak memory <= 2 x.
set -euo pipefail
cd "$(dirname "$0")/.."
. scripts/platform.sh

build=${BUILD:-build}
sizes=${BENCH_MEDIA_SIZES:-50:50000000 50:5000000}
out_root=${BENCH_MEDIA_DIR:-/tmp}
latency=${BENCH_LATENCY_MS:-20}
repeat=${BENCH_REPEAT:-2}
keep=${BENCH_KEEP:-0}

for tool in /usr/bin/time curl; do
  if ! [ -x "$(command -v "$tool")" ]; then
    echo "media.sh: $tool is missing (scripts/install-deps.sh installs it)" >&2
    exit 2
  fi
done
program=${BENCH_PROGRAM:-$build/Brenvale}
for bin in "$program" "$build/brenvale-platform"; do
  if ! [ -x "$bin" ]; then
    echo "media.sh: $bin is missing; build it first (make build)" >&2
    exit 2
  fi
done
brenvale=$(realpath "$program")
platform_bin=$(realpath "$build/brenvale-platform")

work=$(mktemp -d "${TMPDIR:-/tmp}/brenvale-media-bench.XXXXXX")
out=$(mktemp -d "$out_root/brenvale-media-out.XXXXXX")
platform_pid=""
cleanup() {
  if [ -n "$platform_pid" ]; then
    kill "$platform_pid" 2>/dev/null || true
    wait "$platform_pid" 2>/dev/null || true
  fi
  rm -rf "$out"
  if [ "$keep" = 1 ]; then
    echo "work folder kept: $work"
  else
    rm -rf "$work"
  fi
}
trap cleanup EXIT

clock_ticks=$(getconf CLK_TCK)

# start_media_platform DIR ARTICLES VIDEO_BYTES: a fresh platform whose
# request log goes to DIR/requests.log when it stops.
start_media_platform() {
  local dir=$1 articles=$2 bytes=$3
  start_platform "$platform_bin" "$dir" --articles "$articles" --per-message 3 --page-size 10 \
    --article-bytes 20000 --latency-ms "$latency" --videos-every 1 --video-bytes "$bytes" \
    --requests-log "$dir/requests.log"
  if [ -z "$proxy" ]; then
    echo "media.sh: the platform named no proxy for its media hosts" >&2
    exit 1
  fi
}

# stop_platform DIR: notes the platform's CPU seconds in DIR/platform.cpu,
# stops it and waits for its request log.
stop_platform() {
  local dir=$1 fields
  fields=$(sed 's/^.*) //' "/proc/$platform_pid/stat" 2>/dev/null || true)
  if [ -n "$fields" ]; then
    awk -v t="$clock_ticks" '{ printf "%.2f\n", ($12 + $13) / t }' <<<"$fields" >"$dir/platform.cpu"
  else
    echo "?" >"$dir/platform.cpu"
  fi
  kill "$platform_pid"
  wait "$platform_pid" || true
  platform_pid=""
  for _ in $(seq 1 100); do
    [ -e "$dir/requests.log" ] && break
    sleep 0.05
  done
  [ -e "$dir/requests.log" ] || { echo "media.sh: no request log in $dir" >&2; exit 1; }
}

# measured DIR COMMAND...: COMMAND under /usr/bin/time (DIR/time: "wall
# user sys maxrss_kb"), then a sync timed into DIR/sync; returns its status.
measured() {
  local dir=$1 status=0 s0 s1
  shift
  sync
  /usr/bin/time -f "%e %U %S %M" -o "$dir/time" "$@" || status=$?
  s0=$(date +%s.%N)
  sync
  s1=$(date +%s.%N)
  awk -v a="$s0" -v b="$s1" 'BEGIN { printf "%.2f\n", b - a }' >"$dir/sync"
  return "$status"
}

# saved_media DIR: "files bytes" of the videos a run saved.
saved_media() {
  find "$1" -type f -name '*.mp4' -printf '%s\n' | awk '{ n++; b += $1 } END { printf "%d %.0f\n", n, b }'
}

# Media requests in a request log (an awk pattern): videos and voice.
# shellcheck disable=SC2016
is_media='$2 ~ /\.mp4(\?|$)/ || $2 ~ /^\/voice\/getvoice/'

# finish_run DIR STATUS NAME: after a side's run, its platform stopped, its
# status and stored media noted, its files gone from the disk.
finish_run() {
  local dir=$1 status=$2 name=$3
  stop_platform "$dir"
  echo "$status" >"$dir/status"
  saved_media "$out/run" >"$dir/saved"
  rm -rf "$out/run"
  sync
  if [ "$status" -ne 0 ]; then
    echo "   $name exited with $status:" >&2
    head -n 5 "$dir/stderr" >&2
  fi
}

run_brenvale() {
  local dir=$1 articles=$2 bytes=$3 status=0
  mkdir -p "$dir"
  rm -rf "$out/run" && mkdir -p "$out/run"
  start_media_platform "$dir" "$articles" "$bytes"
  measured "$dir" env SSL_CERT_FILE="$dir/ca.pem" BRENVALE_PLATFORM_HOST="$host" BRENVALE_PAGE_PAUSE_MS=0 \
    https_proxy="$proxy" no_proxy="" NO_PROXY="" \
    "$brenvale" -O -media -p "$out/run/" "$link" >"$dir/stdout" 2>"$dir/stderr" || status=$?
  finish_run "$dir" "$status" Brenvale
}

# run_curl DIR ARTICLES BYTES LOG: the requests of LOG (Brenvale's run).
run_curl() {
  local dir=$1 articles=$2 bytes=$3 log=$4 status=0
  mkdir -p "$dir"
  rm -rf "$out/run" && mkdir -p "$out/run"
  start_media_platform "$dir" "$articles" "$bytes"
  awk -v base="https://$host" 'NR == 1 || $2 ~ /^\/mp\/profile_ext\?action=getmsg/ {
         printf "url = \"%s%s\"\noutput = \"sequential-%05d\"\n", base, $2, NR }' \
    "$log" >"$dir/sequential.cfg"
  awk -v base="https://$host" 'NR > 1 && $2 !~ /^\/mp\/profile_ext\?action=getmsg/ {
         if ($2 ~ /^\/voice\/getvoice/) { url = "https://res.wx.qq.com" $2; name = sprintf("media-%05d.mp3", NR) }
         else if ($2 ~ /\.mp4(\?|$)/) { url = "https://mpvideo.qpic.cn" $2; name = sprintf("media-%05d.mp4", NR) }
         else { url = base $2; name = sprintf("parallel-%05d", NR) }
         printf "url = \"%s\"\noutput = \"%s\"\n", url, name }' \
    "$log" >"$dir/parallel.cfg"
  # --parallel-immediate: connections opened at once, as Brenvale does (see
  # compare.sh). The media answers are sent as they are, so --compressed
  # changes nothing for them. --retry: while ten videos stream, a connection
  # to the page host can sit idle past the platform's keep-alive time (2 s)
  # and be closed just as curl sends on it ("Send failure: Broken pipe");
  # Brenvale tries a request three times, one second apart, so curl may too.
  cat >"$dir/run.sh" <<EOF
set -e
cd "$out/run"
common=(-sS --no-progress-meter -g --compressed --cacert "$dir/ca.pem" --proxy "$proxy" --noproxy ""
        --retry 2 --retry-all-errors --retry-delay 1)
curl "\${common[@]}" -K "$dir/sequential.cfg"
curl "\${common[@]}" --parallel --parallel-max 10 --parallel-immediate -K "$dir/parallel.cfg"
EOF
  measured "$dir" bash "$dir/run.sh" >"$dir/stdout" 2>"$dir/stderr" || status=$?
  finish_run "$dir" "$status" curl
}

# best SIDE_DIR...: "wall user sys cpu maxrss_kb platform_cpu disk", each
# the smallest over the runs (the run with the smallest wall gives user,
# sys and the platform's CPU).
best() {
  for d in "$@"; do
    echo "$(tail -n 1 "$d/time") $(cat "$d/platform.cpu") $(cat "$d/sync")"
  done | awk '{ cpu = $2 + $3; disk = $1 + $6
                if (NR == 1 || $1 < w) { w = $1; u = $2; s = $3; p = $5 }
                if (NR == 1 || cpu < c) c = cpu
                if (NR == 1 || $4 < m) m = $4
                if (NR == 1 || disk < dk) dk = disk }
              END { printf "%s %s %s %.2f %s %s %.2f\n", w, u, s, c, m, p, dk }'
}

ratio() { awk -v a="$1" -v b="$2" 'BEGIN { if (b > 0) printf "%.2f", a / b; else printf "-" }'; }

side_format='   %-9s %8s %8s %8s %8s %8s %10s %13s\n'
table_format='%8s %10s %7s %7s %5s %7s %7s %5s %7s %7s %5s %7s %7s %5s'
table=()
notes=()

measure() {
  local articles=$1 bytes=$2
  local base="$work/${articles}x${bytes}"
  local a_dirs=() b_dirs=() i

  # Room for one run's files and 1 GiB more; else smaller videos.
  local avail need
  avail=$(df --output=avail -B1 "$out" | tail -n 1)
  need=$((articles * bytes + articles * 200000 + (1 << 30)))
  if [ "$avail" -lt "$need" ]; then
    local fit=$(((avail - (1 << 30)) / articles - 200000))
    if [ "$fit" -lt 1000000 ]; then
      echo "media.sh: $out has $((avail >> 20)) MiB free, too little for $articles videos" >&2
      exit 1
    fi
    notes+=("$articles x $bytes bytes scaled down to $articles x $fit bytes: $out had $((avail >> 20)) MiB free")
    echo "== NOTE: $out has $((avail >> 20)) MiB free; videos of $fit bytes instead of $bytes"
    bytes=$fit
  fi

  echo "== $articles articles, one video of $bytes bytes each, latency ${latency} ms per page answer, best of $repeat"
  for i in $(seq 1 "$repeat"); do
    if [ $((i % 2)) -eq 1 ]; then
      run_brenvale "$base/a$i" "$articles" "$bytes"
      run_curl "$base/b$i" "$articles" "$bytes" "$base/a1/requests.log"
    else
      run_curl "$base/b$i" "$articles" "$bytes" "$base/a1/requests.log"
      run_brenvale "$base/a$i" "$articles" "$bytes"
    fi
    a_dirs+=("$base/a$i")
    b_dirs+=("$base/b$i")
  done

  # Every run's requests and saved videos, which must all agree, and its
  # figures (the spread between runs on a shared machine is worth seeing).
  local same="same" first="" counts d requests media videos video_bytes wall disk cpu
  printf '   %-10s %8s %6s %5s %6s %12s %7s %7s %6s\n' run requests media exit videos "video bytes" wall disk cpu
  for i in $(seq 1 "$repeat"); do
    for d in "$base/a$i" "$base/b$i"; do
      requests=$(wc -l <"$d/requests.log")
      media=$(awk "$is_media" "$d/requests.log" | wc -l)
      read -r videos video_bytes <"$d/saved"
      counts="$requests $media $videos $video_bytes"
      [ -z "$first" ] && first=$counts
      [ "$counts" = "$first" ] || same="DIFFERENT"
      read -r wall disk cpu <<<"$(tail -n 1 "$d/time" | awk -v s="$(cat "$d/sync")" \
        '{ printf "%s %.2f %.2f\n", $1, $1 + s, $2 + $3 }')"
      printf '   %-10s %8d %6d %5d %6d %12d %7s %7s %6s\n' "$([ "$d" = "$base/a$i" ] && echo Brenvale || echo curl)" \
        "$requests" "$media" "$(cat "$d/status")" "$videos" "$video_bytes" "$wall" "$disk" "$cpu"
    done
  done
  echo "   requests and videos: $same"

  local ta tb mb_a mb_b
  read -r -a ta <<<"$(best "${a_dirs[@]}")"
  read -r -a tb <<<"$(best "${b_dirs[@]}")"
  mb_a=$(awk -v k="${ta[4]}" 'BEGIN { printf "%.1f", k / 1024 }')
  mb_b=$(awk -v k="${tb[4]}" 'BEGIN { printf "%.1f", k / 1024 }')
  printf "$side_format" "best of" wall disk user sys cpu "maxRSS MB" "platform cpu"
  printf "$side_format" Brenvale "${ta[0]}" "${ta[6]}" "${ta[1]}" "${ta[2]}" "${ta[3]}" "$mb_a" "${ta[5]}"
  printf "$side_format" curl "${tb[0]}" "${tb[6]}" "${tb[1]}" "${tb[2]}" "${tb[3]}" "$mb_b" "${tb[5]}"
  echo
  [ "$same" = "same" ] || notes+=("$articles x $bytes: the runs' requests or saved videos differ")

  table+=("$(printf "$table_format" "$articles" "$bytes" \
    "${ta[6]}" "${tb[6]}" "$(ratio "${ta[6]}" "${tb[6]}")" \
    "${ta[0]}" "${tb[0]}" "$(ratio "${ta[0]}" "${tb[0]}")" \
    "${ta[3]}" "${tb[3]}" "$(ratio "${ta[3]}" "${tb[3]}")" \
    "$mb_a" "$mb_b" "$(ratio "$mb_a" "$mb_b")")")
}

for entry in $sizes; do
  measure "${entry%%:*}" "${entry#*:}"
done

echo "== Brenvale -media (B) against curl (c), best of $repeat; ratio = B/c;" \
  "targets: disk <= 1.05, cpu <= 1.20, rss <= 2.00"
printf "$table_format\n" videos bytes "disk B" "disk c" ratio "wall B" "wall c" ratio "cpu B" "cpu c" ratio \
  "rss B" "rss c" ratio
for row in "${table[@]}"; do echo "$row"; done
for note in "${notes[@]}"; do echo "NOTE: $note"; done
