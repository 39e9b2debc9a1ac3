#!/usr/bin/env bash
# -md's speed, from build/micro_bench: the converter on a page shaped like
# the platform's (an article of about 100 KB among 1 MB of scripts) and on
# the same article alone, as MB/s of content converted (the article region
# that Page_markdown parses; 1 MB = 10^6 bytes) and ms per page, both of
# CPU time. Beside them, gumbo's parse alone of the 100 KB page, the part
# of a conversion that is the parser's: the ratio to it holds where
# absolute times drift on a shared machine. Each figure is the median of
# BENCH_MD_REPEAT runs.
#
# Knobs: BUILD=build, BENCH_MD_REPEAT=5.
set -euo pipefail
cd "$(dirname "$0")/.."

build=${BUILD:-build}
repeat=${BENCH_MD_REPEAT:-5}
if ! [ -x "$build/micro_bench" ]; then
  echo "markdown.sh: $build/micro_bench is missing; build it first (make build)" >&2
  exit 2
fi

json=$(mktemp "${TMPDIR:-/tmp}/brenvale-md-bench.XXXXXX")
trap 'rm -f "$json"' EXIT
"$build/micro_bench" --benchmark_filter='^BM_(Markdown|MarkdownScriptHeavyPage|GumboParseOnly)$' \
  --benchmark_repetitions="$repeat" --benchmark_report_aggregates_only=true \
  --benchmark_format=json >"$json" 2>/dev/null

echo "== -md: the Markdown converter, median of $repeat runs (build/micro_bench)"
python3 - "$json" <<'PY'
import json
import sys

# The medians; a single run has none, only itself.
runs = {b["run_name"]: b for b in json.load(open(sys.argv[1]))["benchmarks"]
        if b.get("aggregate_name", "median") == "median"}
parse_ms = runs["BM_GumboParseOnly"]["cpu_time"]
rows = [
    ("platform-shaped page: 100 KB article in 1 MB", "BM_MarkdownScriptHeavyPage"),
    ("the 100 KB article alone", "BM_Markdown"),
    ("gumbo's parse alone, 100 KB article", "BM_GumboParseOnly"),
]
fmt = "   {:<46} {:>8} {:>10} {:>9} {:>12} {:>8}"
print(fmt.format("", "page KB", "content KB", "ms/page", "content MB/s", "vs parse"))
for label, name in rows:
    b = runs[name]
    ms = b["cpu_time"]
    assert b["time_unit"] == "ms", b["time_unit"]
    mb_per_s = b["content_bytes"] / 1e6 / (ms / 1e3)
    print(fmt.format(label, f'{b["page_bytes"] / 1e3:.0f}', f'{b["content_bytes"] / 1e3:.0f}', f"{ms:.2f}",
                     f"{mb_per_s:.1f}", f"{ms / parse_ms:.2f}"))
PY
