#!/usr/bin/env bash
# Installs the Debian packages the build, the tests, the demo and the
# benchmarks need. Only missing packages are installed, so a second run is
# quick and needs no network.
set -euo pipefail

pkgs=(
  g++ cmake ninja-build pkg-config make
  libcurl4-openssl-dev libre2-dev nlohmann-json3-dev libfmt-dev
  libgtest-dev libgmock-dev libbenchmark-dev
  libcpp-httplib-dev libssl-dev zlib1g-dev libbrotli-dev
  curl openssl ca-certificates time
  nginx tinyproxy chromium fonts-noto-cjk tmux
  libjpeg62-turbo-dev libwebp-dev
  libsqlite3-dev libutf8proc-dev sqlite3 cmark-gfm xz-utils
  libminizip-dev epubcheck unzip
)
pkgs+=("$@")

missing=()
for p in "${pkgs[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed'; then
    missing+=("$p")
  fi
done
[ ${#missing[@]} -eq 0 ] && exit 0

echo "install-deps: installing ${missing[*]}"
sudo=""
[ "$(id -u)" -ne 0 ] && sudo="sudo"
export DEBIAN_FRONTEND=noninteractive
$sudo apt-get update -qq
$sudo apt-get install -y -qq --no-install-recommends "${missing[@]}"
