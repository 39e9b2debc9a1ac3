#!/usr/bin/env bash
# Builds the libraries the Windows program links statically, from Debian's own
# source packages at the versions Debian 12 ships, with mingw-w64:
#   nghttp2 (HTTP/2), libcurl (Schannel TLS, zlib, nghttp2), RE2, SQLite
#   (with FTS5, the options Debian's Linux build has), utf8proc, gumbo,
#   minizip (zlib's contrib/minizip), OpenSSL (libcrypto and libssl: the
#   TLS of -capture's local proxy only; libcurl keeps Schannel), GoogleTest.
# zlib comes from libz-mingw-w64-dev; fmt and nlohmann/json are used
# header-only from the Linux packages' headers.
#
# Everything lands in a cache outside the build folder, so a second build
# (or a fresh clone on the same machine) reuses it:
#   ${BRENVALE_WIN_CACHE:-$HOME/.cache/brenvale-win}/prefix
# Prints the prefix on its last line.
set -euo pipefail
cd "$(dirname "$0")/.."

bash scripts/install-deps.sh g++-mingw-w64-x86-64-posix mingw-w64-tools libz-mingw-w64-dev \
  wine64 dpkg-dev perl python3 python3-six unicode-data libgtest-dev libgmock-dev \
  libfmt-dev nlohmann-json3-dev tcl autoconf automake libtool make >&2

cache=${BRENVALE_WIN_CACHE:-$HOME/.cache/brenvale-win}
prefix=$cache/prefix
src=$cache/src
host=x86_64-w64-mingw32
export CC=$host-gcc-posix CXX=$host-g++-posix AR=$host-ar RANLIB=$host-ranlib
jobs=$(nproc)
mkdir -p "$prefix/include" "$prefix/lib" "$src"
toolchain=$PWD/cmake/mingw-w64.cmake

# One build of the cache at a time: a second run (another clone, another
# developer's make) waits here and then finds the libraries built.
exec 9>"$cache/.lock"
if ! flock -n 9; then
  echo "windows-deps: another build of $cache is running; waiting for it" >&2
  flock 9
fi

# A deb-src list for the same archive and suites as the system's binary
# lines, kept beside the cache so the system's own lists stay untouched.
apt_dir=$cache/apt
apt_opts=(-o "Dir::Etc::SourceList=$apt_dir/sources.list" -o "Dir::Etc::SourceParts=$apt_dir/parts"
  -o "Dir::State::Lists=$apt_dir/lists" -o "Dir::Cache=$apt_dir/cache")
apt_ready=""
apt_source() {  # apt_source NAME: unpacks NAME's Debian source under $src
  if [ -z "$apt_ready" ]; then
    mkdir -p "$apt_dir/parts" "$apt_dir/lists/partial" "$apt_dir/cache/archives/partial"
    : >"$apt_dir/sources.list"
    if [ -f /etc/apt/sources.list ]; then
      sed -n 's/^deb \(.*\)/deb-src \1/p' /etc/apt/sources.list >>"$apt_dir/sources.list"
    fi
    for f in /etc/apt/sources.list.d/*.sources; do
      [ -f "$f" ] || continue
      grep -q '^URIs:.*debian' "$f" || continue
      sed 's/^Types: deb$/Types: deb-src/' "$f" >"$apt_dir/parts/$(basename "$f")"
    done
    for f in /etc/apt/sources.list.d/*.list; do
      [ -f "$f" ] || continue
      sed -n 's/^deb \(.*debian.*\)/deb-src \1/p' "$f" >>"$apt_dir/sources.list"
    done
    apt-get "${apt_opts[@]}" update -qq >&2
    apt_ready=1
  fi
  (cd "$src" && apt-get "${apt_opts[@]}" source -qq "$1" >&2) && return 0
  # The newest version's files may be missing on a mirror (a security
  # update listed before its files arrive): the next versions listed, newest first.
  local v
  for v in $(apt-cache "${apt_opts[@]}" showsrc "$1" | sed -n 's/^Version: //p' | sort -Vr | tail -n +2); do
    echo "windows-deps: trying $1 $v" >&2
    (cd "$src" && apt-get "${apt_opts[@]}" source -qq "$1=$v" >&2) && return 0
  done
  return 1
}
# The unpacked source folder of package NAME (apt names it NAME-VERSION).
source_dir() { find "$src" -maxdepth 1 -type d -name "$1-[0-9]*" | sort | tail -n 1; }
need_source() {
  [ -n "$(source_dir "$1")" ] || apt_source "$1" || return 1
  local dir
  dir=$(source_dir "$1")
  [ -n "$dir" ] && echo "$dir"
}

# Header-only libraries, from the Linux packages.
for h in fmt nlohmann; do
  [ -d "$prefix/include/$h" ] || cp -r "/usr/include/$h" "$prefix/include/"
done

if [ ! -f "$prefix/lib/libnghttp2.a" ]; then
  dir=$(need_source nghttp2)
  echo "windows-deps: building $(basename "$dir")" >&2
  rm -rf "$dir/build-win" && mkdir "$dir/build-win"
  # mingw-w64 has both clock_gettime (winpthreads) and GetTickCount64, and
  # with both this version leaves a helper undefined: use GetTickCount64.
  (cd "$dir/build-win" &&
    cmake .. -G Ninja -DCMAKE_TOOLCHAIN_FILE="$toolchain" -DCMAKE_BUILD_TYPE=Release \
      -DCMAKE_INSTALL_PREFIX="$prefix" -DENABLE_LIB_ONLY=ON -DENABLE_STATIC_LIB=ON \
      -DENABLE_SHARED_LIB=OFF -DENABLE_DOC=OFF -DHAVE_CLOCK_GETTIME=OFF >&2 &&
    ninja -j"$jobs" >&2 && ninja install >&2)
fi

if [ ! -f "$prefix/lib/libcurl.a" ]; then
  dir=$(need_source curl)
  echo "windows-deps: building $(basename "$dir") (Schannel, nghttp2, zlib)" >&2
  (cd "$dir" && { [ -x configure ] || autoreconf -fi >&2; } &&
    rm -rf build-win && mkdir build-win && cd build-win &&
    PKG_CONFIG_LIBDIR="$prefix/lib/pkgconfig" CPPFLAGS="-DNGHTTP2_STATICLIB" \
      ../configure --host=$host --prefix="$prefix" --disable-shared --enable-static \
      --with-schannel --with-zlib=/usr/$host --with-nghttp2="$prefix" \
      --without-libpsl --without-brotli --without-zstd --without-libidn2 --without-librtmp \
      --without-libssh2 --without-ngtcp2 --without-nghttp3 --without-quiche \
      --disable-ldap --disable-ldaps --disable-manual --disable-docs --disable-rtsp \
      --disable-dict --disable-telnet --disable-tftp --disable-pop3 --disable-imap \
      --disable-smtp --disable-gopher --disable-mqtt --disable-smb --disable-ftp --disable-file \
      >&2 &&
    make -j"$jobs" -C lib >&2 && make -C lib install >&2 && make -C include install >&2 &&
    make install-pkgconfigDATA >&2)
  if ! grep -q 'supported_features=.*HTTP2' "$prefix/lib/pkgconfig/libcurl.pc"; then
    echo "windows-deps: libcurl was built without HTTP/2" >&2
    rm -f "$prefix/lib/libcurl.a"
    exit 1
  fi
fi

if [ ! -f "$prefix/lib/libre2.a" ]; then
  dir=$(need_source re2)
  echo "windows-deps: building $(basename "$dir")" >&2
  # Debian's tarball leaves out three generated tables; its patch points
  # the generators at the unicode-data package.
  (cd "$dir" && make REBUILD_TABLES=1 re2/perl_groups.cc re2/unicode_casefold.cc \
    re2/unicode_groups.cc >&2)
  rm -rf "$dir/build-win" && mkdir "$dir/build-win"
  (cd "$dir/build-win" &&
    cmake .. -G Ninja -DCMAKE_TOOLCHAIN_FILE="$toolchain" -DCMAKE_BUILD_TYPE=Release \
      -DCMAKE_INSTALL_PREFIX="$prefix" -DRE2_BUILD_TESTING=OFF -DBUILD_SHARED_LIBS=OFF >&2 &&
    ninja -j"$jobs" >&2 && ninja install >&2)
fi

# SQLite: Debian's source package is the canonical tree, not the single-file
# amalgamation. The amalgamation is generated on this machine (configure for
# the build host, make sqlite3.c: needs tclsh), then that one file is
# compiled with mingw-w64. The options are those of Debian's Linux build
# (debian/rules of the same package) plus FTS4/FTS5 and math functions
# (its configure switches), so the record behaves the same on both systems.
sqlite_options=(-DSQLITE_SECURE_DELETE -DSQLITE_ENABLE_COLUMN_METADATA
  -DSQLITE_ENABLE_FTS3 -DSQLITE_ENABLE_FTS3_PARENTHESIS -DSQLITE_ENABLE_FTS4 -DSQLITE_ENABLE_FTS5
  -DSQLITE_ENABLE_RTREE=1 -DSQLITE_SOUNDEX=1 -DSQLITE_ENABLE_UNLOCK_NOTIFY
  -DSQLITE_OMIT_LOOKASIDE=1 -DSQLITE_ENABLE_DBSTAT_VTAB -DSQLITE_ALLOW_ROWID_IN_VIEW
  -DSQLITE_ENABLE_UPDATE_DELETE_LIMIT=1 -DSQLITE_ENABLE_LOAD_EXTENSION -DSQLITE_ENABLE_JSON1
  -DSQLITE_LIKE_DOESNT_MATCH_BLOBS -DSQLITE_THREADSAFE=1 -DSQLITE_ENABLE_FTS3_TOKENIZER=1
  -DSQLITE_USE_URI=1 -DSQLITE_MAX_SCHEMA_RETRY=25 -DSQLITE_ENABLE_PREUPDATE_HOOK
  -DSQLITE_ENABLE_SESSION -DSQLITE_ENABLE_STMTVTAB -DSQLITE_MAX_VARIABLE_NUMBER=250000
  -DSQLITE_ENABLE_MATH_FUNCTIONS)
if [ ! -f "$prefix/lib/libsqlite3.a" ]; then
  dir=$(need_source sqlite3)
  echo "windows-deps: building $(basename "$dir") (amalgamation, FTS5)" >&2
  # Debian's patches change configure.ac; the feature options given to
  # configure also shape the generated parser (UPDATE ... LIMIT).
  (cd "$dir" && { [ -f .autoreconf-done ] || { autoreconf -fi >&2 && touch .autoreconf-done; }; } &&
    rm -rf build-amalgamation && mkdir build-amalgamation && cd build-amalgamation &&
    CC=gcc AR=ar RANLIB=ranlib CFLAGS="-O2 ${sqlite_options[*]}" \
      ../configure --enable-fts4 --enable-fts5 --enable-threadsafe --enable-load-extension \
        --disable-tcl >&2 &&
    CC=gcc make sqlite3.c >&2 &&
    $CC -O2 -fno-strict-aliasing "${sqlite_options[@]}" -c sqlite3.c -o sqlite3-win.o &&
    rm -f libsqlite3.a && $AR rcs libsqlite3.a sqlite3-win.o &&
    cp sqlite3.h "$dir/src/sqlite3ext.h" "$prefix/include/" && cp libsqlite3.a "$prefix/lib/")
fi

# utf8proc: one C file (its Unicode tables are part of the source); used
# statically, as UTF8PROC_STATIC tells its header.
if [ ! -f "$prefix/lib/libutf8proc.a" ]; then
  dir=$(need_source utf8proc)
  echo "windows-deps: building $(basename "$dir")" >&2
  (cd "$dir" && rm -rf build-win && mkdir build-win &&
    $CC -O2 -std=c99 -DUTF8PROC_STATIC -c utf8proc.c -o build-win/utf8proc.o &&
    $AR rcs build-win/libutf8proc.a build-win/utf8proc.o &&
    cp utf8proc.h "$prefix/include/" && cp build-win/libutf8proc.a "$prefix/lib/")
fi

# gumbo: plain C99 files under src/; its public headers are gumbo.h and
# tag_enum.h, as Debian's libgumbo-dev installs them. The same pinned
# source as the Linux build's (scripts/gumbo-source.sh), so both builds
# write the same Markdown; its tree and tarball go beside the other sources
# for the release's notices.
if [ ! -f "$prefix/lib/libgumbo.a" ]; then
  gumbo=$(bash scripts/gumbo-source.sh | tail -n 1)
  dir=$src/$(basename "$gumbo")
  echo "windows-deps: building $(basename "$dir")" >&2
  rm -rf "$dir" && cp -r "$gumbo" "$dir" && cp "$(dirname "$gumbo")"/gumbo-parser_*.orig.tar.xz "$src/"
  (cd "$dir" && rm -rf build-win && mkdir build-win &&
    for c in src/*.c; do
      $CC -O2 -std=gnu99 -Isrc -c "$c" -o "build-win/$(basename "${c%.c}").o" || exit 1
    done &&
    $AR rcs build-win/libgumbo.a build-win/*.o &&
    cp src/gumbo.h src/tag_enum.h "$prefix/include/" && cp build-win/libgumbo.a "$prefix/lib/")
fi

# minizip: the books of -epub. zlib's contrib/minizip, from the source
# package Debian builds libminizip-dev from (so the exe's books are the
# Linux build's, byte for byte): its writer only, zip.c and ioapi.c (the
# program gives it its own file functions, so iowin32.c is not needed).
# Headers under include/minizip/, as Debian installs them.
if [ ! -f "$prefix/lib/libminizip.a" ]; then
  dir=$(need_source minizip)
  echo "windows-deps: building $(basename "$dir")" >&2
  (cd "$dir" && rm -rf build-win && mkdir build-win &&
    for c in ioapi.c zip.c; do
      $CC -O2 -c "$c" -o "build-win/$(basename "${c%.c}").o" || exit 1
    done &&
    $AR rcs build-win/libminizip.a build-win/*.o &&
    mkdir -p "$prefix/include/minizip" && cp zip.h ioapi.h "$prefix/include/minizip/" &&
    cp build-win/libminizip.a "$prefix/lib/")
fi

# OpenSSL: the capture proxy's CA, its certificates and the TLS of its
# server side (libcurl keeps Schannel for every request the program makes).
# The two static libraries and their headers only (build_libs, install_dev:
# no programs, tests or manuals), without engines, loadable providers or the
# protocols the proxy never speaks, and without reading a configuration file
# at start. Its own Configure (target mingw64) with the compilers exported
# above; the configuration folder stays at its Windows default, which only
# an administrator can write. Its randomness comes from BCryptGenRandom
# (USE_BCRYPTGENRANDOM, which it sets by itself for MSVC only): otherwise it
# asks the old CryptoAPI providers, which a wine prefix may not register.
if [ ! -f "$prefix/lib/libssl.a" ]; then
  dir=$(need_source openssl)
  echo "windows-deps: building $(basename "$dir") (static, libraries only)" >&2
  (cd "$dir" && rm -rf build-win && mkdir build-win && cd build-win &&
    RC=$host-windres perl ../Configure mingw64 --prefix="$prefix" --libdir=lib \
      no-shared no-tests no-engine no-module no-legacy no-dso no-comp no-dtls no-ssl3 no-srp \
      no-weak-ssl-ciphers no-autoload-config no-ui-console no-uplink no-ct no-ocsp no-cms no-ts \
      no-cmp no-srtp no-sctp no-psk no-gost no-sm2 no-sm3 no-sm4 no-aria no-camellia no-idea \
      no-seed no-bf no-cast no-rc2 no-rc4 no-md4 no-mdc2 no-whirlpool no-siphash no-ec2m \
      -DUSE_BCRYPTGENRANDOM >&2 &&
    make -j"$jobs" build_libs >&2 && make install_dev >&2)
fi

if [ ! -f "$prefix/lib/libgtest.a" ]; then
  echo "windows-deps: building GoogleTest from /usr/src/googletest" >&2
  rm -rf "$cache/gtest-build" && mkdir -p "$cache/gtest-build"
  (cd "$cache/gtest-build" &&
    cmake /usr/src/googletest -G Ninja -DCMAKE_TOOLCHAIN_FILE="$toolchain" \
      -DCMAKE_BUILD_TYPE=Release -DCMAKE_INSTALL_PREFIX="$prefix" -Dgtest_disable_pthreads=OFF >&2 &&
    ninja -j"$jobs" >&2 && ninja install >&2)
fi

echo "$prefix"
