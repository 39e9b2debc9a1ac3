#!/usr/bin/env bash
# What -epub costs on a large archive: for 1,000, 5,000 and 20,000
# (BENCH_SIZES) saved pages of the local platform's size (about 20 KB) with
# 20 stored pictures each (small PNG files of 3 KB, every one its own file),
# the book is made and its speed (articles a second) and peak memory
# printed, beside `zip -r` of the same pages and pictures as the reference.
# What memory grows by from one size to the next, divided by the pictures
# added, is printed as bytes a picture: minizip's central directory and
# the book's list of pictures, under 150 bytes.
#
# Past about 3,000 articles of 20 pictures a book needs more entries than a
# zip without ZIP64 holds, and -epub refuses it; the benchmark moves that
# limit (BRENVALE_EPUB_MAX_ENTRIES) to measure what larger books would cost.
#
# Knobs: BUILD=build, BENCH_SIZES="1000 5000 20000", BENCH_KEEP=0.
set -euo pipefail
cd "$(dirname "$0")/.."

build=${BUILD:-build}
sizes=${BENCH_SIZES:-1000 5000 20000}
export BRENVALE_EPUB_MAX_ENTRIES=100000000
work=$(mktemp -d "${TMPDIR:-/tmp}/brenvale-epub.XXXXXX")
trap '[ "${BENCH_KEEP:-0}" = 1 ] && echo "kept: $work" || rm -rf "$work"' EXIT

# archive DIR ARTICLES: a record, pages and pictures as -img leaves them.
archive() {
  local dir=$1 n=$2
  mkdir -p "$dir/images"
  python3 bench/synthetic-record.py "$dir/brenvale-archive.db" "$n" 20
  python3 - "$dir" <<'PY'
import random, sqlite3, sys
d = sys.argv[1]
rng = random.Random(7)
common = "的一是不了人我在有他这中大来上个国到说们为子和你地出道也时年得就那要下以生会自着去之过家学对可她里后小么心多天而能好都然没日于起还发成事只作当想看文无开手十用主行方又如前所本见经头面公同三已老从动两长知民样现分将外但身些与高意进把法此实回二理美点月明其种声全工己话儿者向情部正名定女问力机给等几很业最间新什打便位因重被走电四第门相次东政海口使教西再平真听世气信北少关并内加化由却代军产入先山五太水万市眼体别处总才场师书比住员九笑性通目华报立马命张活难神数件安表原车白应路期叫死常提感金何更反合放做系计或司利受光王果亲界及今京务制解各任至清物台象记边共风战干接它许八特觉望直服毛林题建南度统色字请交爱让认算论百吃义科怎元社术结六功指思非流每青管夫连远资队跟带花快条院变联言权往展该领传近留红治决周保达办运武半候七必城父强步完革深区即求品士转量空甚众技轻程告江语英基派满式李息写呢识极令黄德收脸钱党倒未持音"
import struct, zlib
def png(w, h):
    # A real picture (noise, so it does not compress away): what a reader decodes.
    def chunk(kind, data):
        return struct.pack(">I", len(data)) + kind + data + struct.pack(">I", zlib.crc32(kind + data))
    raw = b"".join(b"\0" + bytes(rng.getrandbits(8) for _ in range(w * 3)) for _ in range(h))
    return (b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", struct.pack(">IIBBBBB", w, h, 8, 2, 0, 0, 0)) +
            chunk(b"IDAT", zlib.compress(raw)) + chunk(b"IEND", b""))
picture = png(32, 32)
head = """<!DOCTYPE html>
<html><head><meta charset="utf-8"><meta property="og:title" content="{title}" /><meta name="author" content="作者" /><title>{title}</title>
<style>.rich_media_content{{overflow:hidden;color:#333;font-size:17px}}</style>
<script type="text/javascript">var msg_title = '{title}'.html(false);</script>
</head><body id="activity-detail"><div id="js_article" class="rich_media"><h1 class="rich_media_title" id="activity-name">{title}</h1>
<a href="javascript:void(0);" id="js_name">晨读札记</a>
<div class="rich_media_content" id="js_content" style="visibility: visible;">
"""
db = sqlite3.connect(f"{d}/brenvale-archive.db")
rows = db.execute("SELECT key, title, file FROM articles").fetchall()
pics = {}
for key, f in db.execute("SELECT key, file FROM images"):
    pics.setdefault(key, []).append(f)
for n, (key, title, file) in enumerate(rows):
    parts = [head.format(title=title)]
    for p in pics.get(key, []):
        p = p[:-4] + ".png"
        body = "".join(rng.choice(common) for _ in range(rng.randint(200, 300)))
        parts.append(f'<p style="margin-bottom: 16px;"><span style="font-size: 15px;">{body}</span></p>\n')
        parts.append(f'<section><img src="{p}" data-original-src="https://mmbiz.qpic.cn/{n}/640" style="width: 100%;"></section>\n')
        with open(f"{d}/{p}", "wb") as out:
            out.write(picture)
    parts.append('</div></div></body></html>\n')
    with open(f"{d}/{file}", "w", encoding="utf-8") as out:
        out.write("".join(parts))
db.close()
PY
}

# measure LABEL COMMAND...: wall seconds and peak RSS (KB) of one run.
measure() {
  local log
  log=$(mktemp)
  /usr/bin/time -f '%e %M' -o "$log" "$@" >/dev/null
  cat "$log"
  rm -f "$log"
}

printf '%8s %10s %12s %12s %10s %10s\n' articles "-epub s" "articles/s" "peak RSS MB" "zip -r s" "book MB"
declare -A rss
for n in $sizes; do
  dir="$work/a$n"
  archive "$dir" "$n"
  read -r secs kb < <(measure "$build/Brenvale" -epub -p "$dir/")
  read -r zsecs _ < <(measure zip -qr -1 "$work/ref$n.zip" "$dir" -x '*.epub')
  rss[$n]=$kb
  book=$(ls "$dir"/*.epub)
  printf '%8d %10.2f %12.0f %12.1f %10.2f %10.1f\n' "$n" "$secs" "$(echo "$n / $secs" | bc -l)" \
    "$(echo "$kb / 1024" | bc -l)" "$zsecs" "$(echo "$(stat -c %s "$book") / 1048576" | bc -l)"
  # Debian's epubcheck is an executable jar: run through java.
  if [ "$n" = 1000 ] && [ -f /usr/share/java/epubcheck.jar ] && command -v java >/dev/null; then
    if problems=$(java -jar /usr/share/java/epubcheck.jar -q "$book" 2>&1) && [ -z "$problems" ]; then
      echo "epubcheck: the book of $n articles has no error and no warning"
    else
      echo "epubcheck: the book of $n articles: $(echo "$problems" | head -3)"
    fi
  fi
  rm -rf "$dir" "$work/ref$n.zip"
done
prev=""
for n in $sizes; do
  if [ -n "$prev" ]; then
    printf 'peak RSS %d vs %d articles: %.2fx, %.0f bytes a picture added\n' "$n" "$prev" \
      "$(echo "${rss[$n]} / ${rss[$prev]}" | bc -l)" "$(echo "(${rss[$n]} - ${rss[$prev]}) * 1024 / (($n - $prev) * 20)" | bc -l)"
  fi
  prev=$n
done
