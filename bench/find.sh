#!/usr/bin/env bash
# What -find costs on a large archive: BENCH_ARTICLES (5,000) saved pages of
# the local platform's size and shape (about 20 KB, the text in the content
# element among scripts, styles and images) with a record of the version
# before the search table, so the first -find indexes them all. Then each
# query (one, two and three or more Chinese characters, Latin letters in
# another case) is timed over BENCH_RUNS runs (5), median printed, beside
# grep -rlF over the same pages as the reference a user would reach for.
#
# Knobs: BUILD=build, BENCH_ARTICLES=5000, BENCH_RUNS=5, BENCH_KEEP=0.
set -euo pipefail
cd "$(dirname "$0")/.."

build=${BUILD:-build}
articles=${BENCH_ARTICLES:-5000}
runs=${BENCH_RUNS:-5}
work=$(mktemp -d "${TMPDIR:-/tmp}/brenvale-find.XXXXXX")
trap '[ "${BENCH_KEEP:-0}" = 1 ] && echo "kept: $work" || rm -rf "$work"' EXIT

python3 bench/synthetic-record.py "$work/brenvale-archive.db" "$articles" 0
python3 - "$work" <<'EOF'
import random
import sqlite3
import sys

work = sys.argv[1]
rng = random.Random(7)
sentences = [
    "清晨的街道还很安静，只有早点铺的蒸笼冒着白气。",
    "我们常常在匆忙中忘记抬头看看天空。",
    "读一本好书，就像和一位老朋友长谈了一个下午。",
    "那年夏天，雨水格外多，河水漫过了石阶。",
    "母亲做的红烧肉，总是带着一点点焦糖的香味。",
    "图书馆三楼靠窗的位置，是我最喜欢的地方。",
    "好的习惯需要时间 &amp; 耐心，坏的习惯只需要一次放纵。",
    "He wrote his first Python script on a rainy afternoon.",
]
common = "的一是不了人我在有他这中大来上个国到说们为子和你地出道也时年得就那要下以生会自着去之过家学对可她里后小么心多天而能好都然没日于起还发成事只作当想看文无开手十用主行方又如前所本见经头面公同三已老从动两长知民样现分将外但身些与高意进把法此实回二理美点月明其种声全工己话儿者向情部正名定女问力机给等几很业最间新什打便位因重被走电四第门相次东政海口使教西再平真听世气信北少关并内加化由却代军产入先山五太水万市眼体别处总才场师书比住员九笑性通目华报立马命张活难神数件安表原车白应路期叫死常提感金何更反合放做系计或司利受光王果亲界及今京务制解各任至清物台象记边共风战干接它许八特觉望直服毛林题建南度统色字请交爱让认算论百吃义科怎元社术结六功指思非流每青管夫连远资队跟带花快条院变联言权往展该领传近留红治决周保达办运武半候七必城父强步完革深区即求品士转量空甚众技轻程告江语英基派满式李息写呢识极令黄德收脸钱党倒未持音"

def paragraph():
    # Real articles: a few known sentences among text of every kind.
    body = "".join(rng.choice(common) for _ in range(rng.randint(30, 90)))
    return f'<p style="margin-bottom: 16px;"><span style="font-size: 15px;">{rng.choice(sentences)}{body}{rng.choice(["PYTHON", "python", "Python", "。"])}</span></p>\n'

head = """<!DOCTYPE html>
<html><head><meta charset="utf-8"><meta property="og:title" content="{title}" /><title>{title}</title>
<style>.rich_media_content{{overflow:hidden;color:#333;font-size:17px;text-align:justify}}</style>
<script type="text/javascript">var msg_title = '{title}'.html(false); var ct = "{ct}";</script>
</head><body id="activity-detail"><div id="js_article" class="rich_media"><h1 class="rich_media_title" id="activity-name">{title}</h1>
<a href="https://mp.weixin.qq.com/s?__biz=U3ludGhldGlj&amp;mid={mid}&amp;idx=1" id="js_name">晨读札记</a>
<div class="rich_media_content" id="js_content" style="visibility: visible;">
"""
tail = """</div><div class="pay__gift" id="js_reward_area">喜欢作者</div></div>
<script type="text/javascript">var comment_id = "0"; !function(){var o=document.getElementById("publish_time");o&&(o.innerHTML=1*ct)}();</script>
</body></html>
"""
db = sqlite3.connect(f"{work}/brenvale-archive.db")
for n, (title, file) in enumerate(db.execute("SELECT title, file FROM articles")):
    page = head.format(title=title, ct=1400000000 + n, mid=1000000 + n)
    p = 0
    while len(page.encode()) < 20000:
        page += paragraph() if p % 4 != 1 else f'<section><img data-src="https://mmbiz.qpic.cn/mmbiz_jpg/{n:08x}{p:04x}/640?wx_fmt=jpeg" style="width: 100%;"></section>\n'
        p += 1
    with open(f"{work}/{file}", "w", encoding="utf-8") as f:
        f.write(page + tail)
db.close()
EOF

now() { date +%s.%N; }
start=$(now)
"$build/Brenvale" -find 雨 -p "$work/" >/dev/null
end=$(now)
printf '%d pages of about 20 KB, first -find (indexes them all): %.2f s; record %s MB\n' "$articles" \
  "$(echo "$end - $start" | bc)" "$(du -m "$work/brenvale-archive.db" | cut -f1)"

# median RUNS COMMAND...: the median wall time of RUNS runs, in seconds.
median() {
  local n=$1
  shift
  local times=()
  for ((i = 0; i < n; i++)); do
    local s e
    s=$(now)
    "$@" >/dev/null 2>&1 || true
    e=$(now)
    times+=("$(echo "$e - $s" | bc)")
  done
  printf '%s\n' "${times[@]}" | sort -n | sed -n "$(((n + 1) / 2))p"
}

printf '%-14s %8s %10s %10s %8s\n' query matches "-find s" "grep s" ratio
for q in 雨 好书 红烧肉 图书馆三楼 python 不存在的词; do
  matches=$("$build/Brenvale" -find "$q" -p "$work/" | grep -c '^[0-9]' || true)
  ours=$(median "$runs" "$build/Brenvale" -find "$q" -p "$work/")
  theirs=$(median "$runs" grep -rliF --include='*.html' "$q" "$work/")
  printf '%-14s %8s %10.3f %10.3f %8.2f\n' "$q" "$matches" "$ours" "$theirs" "$(echo "$ours / $theirs" | bc -l)"
done
