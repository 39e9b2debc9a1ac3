#!/usr/bin/env bash
# Brenvale against curl on the same work, side by side in one invocation.
#
# For every size, a fresh local platform (same account, same injected
# latency) serves, each time,
#   (a) Brenvale -O with no list pause, saving into a temporary folder, or
#   (b) curl making exactly the requests (a) made, taken from the platform's
#       request log of (a): the history page, then the list pages one after
#       another on one connection, then every article page and comment
#       request with --parallel --parallel-max 10, each answer saved to a file.
# Each side runs under /usr/bin/time: wall time, CPU (user+sys) and peak
# memory (max RSS). With BENCH_REPEAT above 1 the two sides take turns going
# first and each figure is the best of its runs. Absolute numbers drift on a
# shared machine; the ratios Brenvale/curl are what to read.
#
# "machine cpu" is what the whole machine spent from a side's start until its
# files were on the disk (a `sync` ends each run), less the platform's own
# CPU. Brenvale flushes every page before it records it, in its own process;
# curl leaves the writing of its files to the kernel's write-back threads,
# which its own CPU figure never sees (and without the `sync` its files would
# be deleted before the kernel wrote them at all). This column counts both.
# A run's files are deleted after that, and the deletion flushed, before the
# next run starts. The CPU figures still move by 10-20% between invocations
# on a shared virtual machine; compare builds within one invocation's
# ratios, and prefer BENCH_REPEAT=3 or more for CPU.
#
# Knobs:
#   BUILD=build                 where Brenvale and brenvale-platform are
#   BENCH_PROGRAM=$BUILD/Brenvale  the program to measure (e.g. a patched build)
#   BENCH_SIZES="200 2000"      article counts, one measurement each; an entry
#                               may be ARTICLES:BYTES to give its own page size
#   BENCH_ARTICLE_BYTES=1000000 page size of entries without their own
#   BENCH_LATENCY_MS=20         delay the platform adds to every answer
#   BENCH_PER_MESSAGE=3         articles per list message
#   BENCH_PAGE_SIZE=10          messages per list page
#   BENCH_REPEAT=2              runs of each side per size (best one counts)
#   BENCH_KEEP=0                1 keeps the work folder (logs, request lists)
#   BENCH_SETTLE=0              seconds to wait after deleting a run's files:
#                               on ext4 without a journal (as on the
#                               project's build machines) creating a file
#                               checks and skips each recently freed inode,
#                               so the run after a deletion of thousands of
#                               files paid 0.02-0.4 ms per file it created;
#                               65 lets the freed inodes age first
#   BENCH_IMAGES=0              images per article; above 0 the platform serves
#                               them (--images), Brenvale runs with -img and
#                               curl fetches the same images in a third phase
#                               running beside the pages, --parallel-max 16
#                               (the program's run-wide bound on image requests)
#   BENCH_RECORD=FILE           an archive record (brenvale-archive.db) copied
#                               into Brenvale's folder before each of its runs,
#                               e.g. one made by bench/synthetic-record.py, to
#                               see what a large record costs a run
#   BENCH_FLAGS="-md"           more options for Brenvale only (what they add
#                               is read against a run without them)
#   BENCH_PLATFORM_MALLOC=...   GLIBC_TUNABLES for the platform process only;
#                               empty runs it with glibc's defaults
#
# Targets (reported, not enforced): wall <= 1.02 x curl, CPU <= 1.2 x curl
# (1.1 x with images), peak memory <= 2 x curl's, and peak memory of each
# size within 10% of the first size's ("rss/1st").
set -euo pipefail
cd "$(dirname "$0")/.."
. scripts/platform.sh

build=${BUILD:-build}
sizes=${BENCH_SIZES:-200 2000}
default_bytes=${BENCH_ARTICLE_BYTES:-1000000}
latency=${BENCH_LATENCY_MS:-20}
per_message=${BENCH_PER_MESSAGE:-3}
page_size=${BENCH_PAGE_SIZE:-10}
repeat=${BENCH_REPEAT:-2}
keep=${BENCH_KEEP:-0}
settle=${BENCH_SETTLE:-0}
images=${BENCH_IMAGES:-0}
image_args=()
img_flag=()
read -r -a extra_flags <<<"${BENCH_FLAGS:-}"
if [ "$images" -gt 0 ]; then
  image_args=(--images --images-per-article "$images")
  img_flag=(-img)
fi
# The platform builds every ~1 MB answer afresh; with glibc's defaults each
# one lands in a fresh mapping or a just-trimmed heap and pays a page fault
# per 4 KB, and on two shared cores that takes from what the two clients
# being compared get. Keeping freed memory in the process halves the
# platform's CPU. Both sides get the same platform; Brenvale and curl run
# with glibc's defaults.
platform_malloc=${BENCH_PLATFORM_MALLOC-glibc.malloc.mmap_threshold=33554432:glibc.malloc.trim_threshold=536870912}

for tool in /usr/bin/time curl; do
  if ! [ -x "$(command -v "$tool")" ]; then
    echo "compare.sh: $tool is missing (scripts/install-deps.sh installs it)" >&2
    exit 2
  fi
done
program=${BENCH_PROGRAM:-$build/Brenvale}
for bin in "$program" "$build/brenvale-platform"; do
  if ! [ -x "$bin" ]; then
    echo "compare.sh: $bin is missing; build it first (make build)" >&2
    exit 2
  fi
done
brenvale=$(realpath "$program")
platform_bin=$(realpath "$build/brenvale-platform")

work=$(mktemp -d "${TMPDIR:-/tmp}/brenvale-bench.XXXXXX")
platform_pid=""
cleanup() {
  if [ -n "$platform_pid" ]; then
    kill "$platform_pid" 2>/dev/null || true
    wait "$platform_pid" 2>/dev/null || true
  fi
  if [ "$keep" = 1 ]; then
    echo "work folder kept: $work"
  else
    rm -rf "$work"
  fi
}
trap cleanup EXIT

clock_ticks=$(getconf CLK_TCK)

# machine_ticks: the CPU ticks the whole machine has been busy (user, nice,
# system, irq, softirq) since boot.
machine_ticks() { awk '/^cpu / { print $2 + $3 + $4 + $7 + $8; exit }' /proc/stat; }

# platform_ticks: the running platform's own CPU ticks so far.
platform_ticks() { sed 's/^.*) //' "/proc/$platform_pid/stat" | awk '{ print $12 + $13 }'; }

# measured DIR COMMAND...: runs COMMAND under /usr/bin/time (DIR/time) and
# writes to DIR/machine.cpu the machine's CPU seconds from its start until
# every file it wrote is on the disk, less the platform's; returns its status.
measured() {
  local dir=$1 m0 p0 m1 p1 status=0
  shift
  sync
  m0=$(machine_ticks)
  p0=$(platform_ticks)
  /usr/bin/time -f "%e %U %S %M" -o "$dir/time" "$@" || status=$?
  sync
  m1=$(machine_ticks)
  p1=$(platform_ticks)
  awk -v t="$clock_ticks" -v m="$((m1 - m0))" -v p="$((p1 - p0))" 'BEGIN { printf "%.2f\n", (m - p) / t }' \
    >"$dir/machine.cpu"
  return "$status"
}

# remove_output DIR: deletes a run's saved files, with the deletion itself
# on the disk before the next run starts, and waits BENCH_SETTLE seconds.
remove_output() {
  [ "$keep" = 1 ] && return
  rm -rf "$1/out"
  sync
  sleep "$settle"
}

# start_bench_platform DIR ARTICLES BYTES: a fresh platform whose request
# log goes to DIR/requests.log when it stops; sets host, link, platform_pid.
start_bench_platform() {
  local dir=$1 articles=$2 bytes=$3
  platform_env=(${platform_malloc:+GLIBC_TUNABLES="$platform_malloc"})
  start_platform "$platform_bin" "$dir" --articles "$articles" --per-message "$per_message" \
    --page-size "$page_size" --article-bytes "$bytes" --latency-ms "$latency" \
    --requests-log "$dir/requests.log" "${image_args[@]}"
}

# stop_platform DIR: notes the platform's own CPU seconds in DIR/platform.cpu,
# stops it and waits for its request log.
stop_platform() {
  local dir=$1 fields
  fields=$(sed 's/^.*) //' "/proc/$platform_pid/stat" 2>/dev/null || true)
  if [ -n "$fields" ]; then
    # After "pid (comm) ": utime and stime are fields 12 and 13.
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
  [ -e "$dir/requests.log" ] || { echo "compare.sh: no request log in $dir" >&2; exit 1; }
}

# count_kinds LOG: "total history list pages comments images" of a request log.
count_kinds() {
  awk '{ n++
         if ($2 ~ /^\/mp\/profile_ext\?action=home/) h++
         else if ($2 ~ /^\/mp\/profile_ext\?action=getmsg/) l++
         else if ($2 ~ /^\/mp\/appmsg_comment/) c++
         else if ($2 ~ /^\/s[?\/]/) p++
         else if ($2 ~ /^\/(mmbiz_|mmopen\/)/) i++ }
       END { printf "%d %d %d %d %d %d\n", n, h, l, p, c, i }' "$1"
}

# Both write into DIR: time ("wall user sys maxrss_kb"), status, saved,
# requests.log, platform.cpu.

# run_brenvale DIR ARTICLES BYTES
run_brenvale() {
  local dir=$1 articles=$2 bytes=$3 status=0
  mkdir -p "$dir/out"
  if [ -n "${BENCH_RECORD:-}" ]; then cp "$BENCH_RECORD" "$dir/out/brenvale-archive.db"; fi
  start_bench_platform "$dir" "$articles" "$bytes"
  measured "$dir" env SSL_CERT_FILE="$dir/ca.pem" BRENVALE_PLATFORM_HOST="$host" BRENVALE_PAGE_PAUSE_MS=0 \
    "$brenvale" -O "${img_flag[@]}" "${extra_flags[@]}" -p "$dir/out/" "$link" >"$dir/stdout" 2>"$dir/stderr" || status=$?
  stop_platform "$dir"
  echo "$status" >"$dir/status"
  find "$dir/out" -maxdepth 1 -name '*.html' | wc -l >"$dir/saved"
  remove_output "$dir"
  if [ "$status" -ne 0 ]; then
    echo "   Brenvale exited with $status:" >&2
    head -n 5 "$dir/stderr" >&2
  fi
}

# run_curl DIR ARTICLES BYTES LOG: the requests in LOG (a request log of
# Brenvale's run: path?query in arrival order), in the same phases. A 302 and
# the page it points to are both in the log, so curl follows no redirects and
# makes each of them itself.
run_curl() {
  local dir=$1 articles=$2 bytes=$3 log=$4 status=0
  mkdir -p "$dir/out"
  if [ -n "${BENCH_RECORD:-}" ]; then cp "$BENCH_RECORD" "$dir/out/brenvale-archive.db"; fi
  start_bench_platform "$dir" "$articles" "$bytes"
  awk -v base="https://$host" 'NR == 1 || $2 ~ /^\/mp\/profile_ext\?action=getmsg/ {
         printf "url = \"%s%s\"\noutput = \"sequential-%05d\"\n", base, $2, NR }' \
    "$log" >"$dir/sequential.cfg"
  awk -v base="https://$host" 'NR > 1 && $2 !~ /^\/mp\/profile_ext\?action=getmsg/ &&
                                $2 !~ /^\/(mmbiz_|mmopen\/)/ {
         printf "url = \"%s%s\"\noutput = \"parallel-%05d\"\n", base, $2, NR }' \
    "$log" >"$dir/parallel.cfg"
  awk -v base="https://$host" '$2 ~ /^\/(mmbiz_|mmopen\/)/ {
         printf "url = \"%s%s\"\noutput = \"image-%05d\"\n", base, $2, NR }' \
    "$log" >"$dir/images.cfg"
  # --parallel-immediate: without it curl holds new transfers back until its
  # first connection shows whether it can multiplex them (HTTP/2); the
  # platform speaks HTTP/1.1, and that wait cost curl about 40% in wall time
  # here. Brenvale opens its connections at once, so the reference does too.
  cat >"$dir/run.sh" <<EOF
set -e
cd "$dir/out"
curl -sS --no-progress-meter -g --compressed --cacert "$dir/ca.pem" -K "$dir/sequential.cfg"
curl -sS --no-progress-meter -g --compressed --cacert "$dir/ca.pem" \\
  --parallel --parallel-max 10 --parallel-immediate -K "$dir/parallel.cfg" &
pages=\$!
images=""
if [ -s "$dir/images.cfg" ]; then
  curl -sS --no-progress-meter -g --compressed --cacert "$dir/ca.pem" \\
    --parallel --parallel-max 16 --parallel-immediate -K "$dir/images.cfg" &
  images=\$!
fi
wait \$pages
[ -z "\$images" ] || wait \$images
EOF
  measured "$dir" bash "$dir/run.sh" >"$dir/stdout" 2>"$dir/stderr" || status=$?
  stop_platform "$dir"
  echo "$status" >"$dir/status"
  find "$dir/out" -maxdepth 1 -type f | wc -l >"$dir/saved"
  remove_output "$dir"
  if [ "$status" -ne 0 ]; then
    echo "   curl exited with $status:" >&2
    head -n 5 "$dir/stderr" >&2
  fi
}

# best SIDE_DIR...: "wall user sys cpu maxrss_kb platform_cpu machine_cpu",
# each the smallest over the runs (the run with the smallest wall gives user,
# sys and the platform's CPU, so they stay one run's figures).
best() {
  for d in "$@"; do
    echo "$(tail -n 1 "$d/time") $(cat "$d/platform.cpu") $(cat "$d/machine.cpu")"
  done | awk '{ cpu = $2 + $3
                if (NR == 1 || $1 < w) { w = $1; u = $2; s = $3; p = $5 }
                if (NR == 1 || cpu < c) c = cpu
                if (NR == 1 || $4 < m) m = $4
                if (NR == 1 || $6 < mc) mc = $6 }
              END { printf "%s %s %s %.2f %s %s %.2f\n", w, u, s, c, m, p, mc }'
}

# Columns of each size's two-side table, and of the summary table.
side_format='   %-9s %8s %8s %8s %8s %10s %13s %12s\n'
table_format='%8s %9s %6s %6s %7s %7s %5s %7s %7s %5s %7s %7s %5s %7s %7s %5s %8s'

ratio() { awk -v a="$1" -v b="$2" 'BEGIN { if (b > 0) printf "%.2f", a / b; else printf "-" }'; }

table=()
first_mb=""  # Brenvale's peak memory at the first size

measure() {
  local articles=$1 bytes=$2
  local base="$work/${articles}x${bytes}"
  local a_dirs=() b_dirs=() i

  echo "== $articles articles of ~$bytes bytes, latency ${latency} ms per request, best of $repeat"
  for i in $(seq 1 "$repeat"); do
    # Take turns going first, so neither side always meets a warmer machine.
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

  # Every run's request counts, by kind; all must agree.
  local same="same" first="" counts d
  printf '   requests      total  history  list  pages  comments  images   exit  saved\n'
  for i in $(seq 1 "$repeat"); do
    for d in "$base/a$i" "$base/b$i"; do
      counts=$(count_kinds "$d/requests.log")
      [ -z "$first" ] && first=$counts
      [ "$counts" = "$first" ] || same="DIFFERENT"
      # shellcheck disable=SC2086
      printf '   %-10s %8d %8d %5d %6d %9d %7d %6d %6d\n' \
        "$([ "$d" = "$base/a$i" ] && echo "Brenvale" || echo "curl")" $counts \
        "$(cat "$d/status")" "$(cat "$d/saved")"
    done
  done
  echo "   request counts: $same"

  local ta tb
  read -r -a ta <<<"$(best "${a_dirs[@]}")"
  read -r -a tb <<<"$(best "${b_dirs[@]}")"
  local mb_a mb_b
  mb_a=$(awk -v k="${ta[4]}" 'BEGIN { printf "%.1f", k / 1024 }')
  mb_b=$(awk -v k="${tb[4]}" 'BEGIN { printf "%.1f", k / 1024 }')
  [ -n "$first_mb" ] || first_mb=$mb_a

  printf "$side_format" "best of" wall user sys cpu "maxRSS MB" "platform cpu" \
    "machine cpu"
  printf "$side_format" Brenvale "${ta[0]}" "${ta[1]}" "${ta[2]}" "${ta[3]}" \
    "$mb_a" "${ta[5]}" "${ta[6]}"
  printf "$side_format" curl "${tb[0]}" "${tb[1]}" "${tb[2]}" "${tb[3]}" \
    "$mb_b" "${tb[5]}" "${tb[6]}"
  echo

  local n_a n_b
  n_a=$(count_kinds "$base/a1/requests.log" | cut -d' ' -f1)
  n_b=$(count_kinds "$base/b1/requests.log" | cut -d' ' -f1)
  [ "$same" = "same" ] || n_b="$n_b!"
  table+=("$(printf "$table_format" \
    "$articles" "$bytes" "$n_a" "$n_b" \
    "${ta[0]}" "${tb[0]}" "$(ratio "${ta[0]}" "${tb[0]}")" \
    "${ta[3]}" "${tb[3]}" "$(ratio "${ta[3]}" "${tb[3]}")" \
    "${ta[6]}" "${tb[6]}" "$(ratio "${ta[6]}" "${tb[6]}")" \
    "$mb_a" "$mb_b" "$(ratio "$mb_a" "$mb_b")" "$(ratio "$mb_a" "$first_mb")")")
}

for entry in $sizes; do
  articles=${entry%%:*}
  bytes=$default_bytes
  [ "$entry" != "$articles" ] && bytes=${entry#*:}
  measure "$articles" "$bytes"
done

echo "== Brenvale (B) against curl (c), best of $repeat; ratio = B/c;" \
  "targets: wall <= 1.02, cpu <= 1.20 (1.10 with images), rss <= 2.00, rss/1st <= 1.10"
printf "$table_format\n" \
  articles bytes "req B" "req c" "wall B" "wall c" ratio "cpu B" "cpu c" ratio "mcpu B" "mcpu c" ratio \
  "rss B" "rss c" ratio rss/1st
for row in "${table[@]}"; do echo "$row"; done
