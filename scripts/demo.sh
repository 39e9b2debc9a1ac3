#!/usr/bin/env bash
# The main job on the bundled local platform: start it with a sample account
# (some of its articles show a video, some have a voice message), run
# Brenvale -img -media on the account's history link exactly as a user would,
# run it again with -u (which skips what the first run saved), stop the
# platform, and say where the saved pages, their images, videos and voice
# messages and their index are. The platform's media hosts are reached
# through its forward proxy (https_proxy), as the program would reach the
# real ones through a user's proxy.
#
# Knobs (for the test that runs this same path on a small account):
#   BUILD=build  DEMO_OUT=demo-output  DEMO_ARTICLES=36  DEMO_ARTICLE_BYTES=150000
set -euo pipefail
cd "$(dirname "$0")/.."
. scripts/platform.sh

build=${BUILD:-build}
out=${DEMO_OUT:-demo-output}
articles=${DEMO_ARTICLES:-36}
article_bytes=${DEMO_ARTICLE_BYTES:-150000}

work=$(mktemp -d)
platform_pid=""
cleanup() {
  if [ -n "$platform_pid" ]; then
    kill "$platform_pid" 2>/dev/null || true
    wait "$platform_pid" 2>/dev/null || true
  fi
  rm -rf "$work"
}
trap cleanup EXIT

rm -rf "$out"
mkdir -p "$out"

echo "== 启动本地平台（示例公众号：${articles} 篇文章）"
start_platform "$build/brenvale-platform" "$work" --articles "$articles" --per-message 3 --page-size 4 \
  --article-bytes "$article_bytes" --images --videos-every 6 --voices-every 4

echo "== 运行：Brenvale -img -media -p \"$out/\" \"<示例公众号的历史消息链接>\""
echo
status=0
SSL_CERT_FILE="$work/ca.pem" BRENVALE_PLATFORM_HOST="$host" BRENVALE_PAGE_PAUSE_MS=300 \
  https_proxy="$proxy" no_proxy="" NO_PROXY="" \
  "$build/Brenvale" -img -media -p "$out/" "$link" || status=$?
echo

echo "== 再次运行，加上 -u：存档记录中已保存的文章不再下载"
echo
SSL_CERT_FILE="$work/ca.pem" BRENVALE_PLATFORM_HOST="$host" BRENVALE_PAGE_PAUSE_MS=300 \
  https_proxy="$proxy" no_proxy="" NO_PROXY="" \
  "$build/Brenvale" -img -media -u -p "$out/" "$link" || status=$?
echo

kill "$platform_pid" 2>/dev/null || true
wait "$platform_pid" 2>/dev/null || true
platform_pid=""

count=$(find "$out" -maxdepth 1 -name '*.html' ! -name index.html | wc -l)
images=$(find "$out/images" -maxdepth 1 -type f 2>/dev/null | wc -l)
media=$(find "$out/media" -maxdepth 1 -type f 2>/dev/null | wc -l)
echo "== 完成：$count 个页面保存在 $out/，$images 张图片保存在 $out/images/，$media 个视频和语音保存在 $out/media/（退出状态 $status）"
if [ -f "$out/index.html" ]; then
  echo "   目录 $out/index.html 列出全部文章（articles.csv 可用表格软件打开），用浏览器打开即可离线阅读："
  echo "   xdg-open \"$out/index.html\"    （Windows：start \"\" \"$out/index.html\"）"
fi
exit "$status"
