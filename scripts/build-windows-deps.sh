#!/usr/bin/env bash
# Builds the libraries the Windows program needs (zlib, OpenSSL, SQLite, RE2, simdjson, fmt,
# GoogleTest) for x86_64-w64-mingw32 from Debian's own source packages, as static libraries, into
#   ${QV_WIN_DEPS_ROOT:-~/.cache/quarryvane/win-deps}/<revision>
# and prints that folder as its last line. The revision names this script and the source versions,
# so a folder once complete is reused by every later run; a half-built one is never used.
# Only the libraries are built: no programs, tests or documentation of the dependencies.
# Boost (Asio, Beast) and nlohmann json are headers: the folder links Debian's.
set -euo pipefail
here="$(cd "$(dirname "$0")" && pwd)"
repo="$(dirname "$here")"
jobs="${QV_JOBS:-2}"
triple=x86_64-w64-mingw32
packages=(zlib openssl sqlite3 re2 simdjson fmtlib googletest)

say() { echo "win-deps: $*" >&2; }

# The versions apt would hand out, the recipe and the toolchain file decide the revision.
versions=""
for p in "${packages[@]}"; do
  v="$(apt-cache showsrc "$p" 2>/dev/null | awk '/^Version:/ {print $2}' | sort -V | tail -1)"
  if [ -z "$v" ]; then
    say "no source package $p: add a deb-src line for bookworm (scripts/install-deps.sh does) and run apt-get update"
    exit 1
  fi
  versions+="$p=$v "
done
# Raise the recipe number whenever a change below alters what gets built.
recipe=1
rev="$( (echo "$recipe $versions"; cat "$repo/cmake/mingw-w64-x86_64.cmake") | sha256sum | cut -c1-16)"
root="${QV_WIN_DEPS_ROOT:-$HOME/.cache/quarryvane/win-deps}"
prefix="$root/$rev"
if [ -f "$prefix/.complete" ]; then
  echo "$prefix"
  exit 0
fi
# Only asked whether they are built.
[ -z "${QV_WIN_DEPS_CHECK:-}" ] || exit 1

work="$root/work-$rev"
mkdir -p "$work" "$prefix/include" "$prefix/lib/pkgconfig"
cd "$work"
say "sources: $versions"
# An interrupted run resumes: each library is marked done in the folder once installed.
done_mark() { echo "$prefix/.done-$1"; }
todo() { [ ! -f "$(done_mark "$1")" ]; }
fetched() { find "$work" -maxdepth 1 -mindepth 1 -type d -name "$1-*" | head -1; }
srcdir() {
  local dir
  dir="$(fetched "$1")"
  if [ -z "$dir" ]; then
    apt-get source -qq "$2" >/dev/null 2>&1 || apt-get source "$2" >&2
    dir="$(fetched "$1")"
  fi
  echo "$dir"
}
cmake_lib() {  # cmake_lib <source> <build> [cmake args...]
  local src="$1" build="$2"
  shift 2
  rm -rf "$build"
  cmake -S "$src" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -Wno-dev -Wno-deprecated \
    -DCMAKE_TOOLCHAIN_FILE="$repo/cmake/mingw-w64-x86_64.cmake" -DQV_WIN_DEPS="$prefix" \
    -DCMAKE_INSTALL_PREFIX="$prefix" -DBUILD_SHARED_LIBS=OFF "$@" >/dev/null
}

if todo zlib; then
  say "zlib"
  src="$(srcdir zlib zlib)"
  cmake_lib "$src" "$work/b-zlib"
  ninja -C "$work/b-zlib" -j"$jobs" zlibstatic >/dev/null
  cp "$work/b-zlib/libzlibstatic.a" "$prefix/lib/libz.a"
  cp "$src/zlib.h" "$work/b-zlib/zconf.h" "$prefix/include/"
  touch "$(done_mark zlib)"
fi

if todo openssl; then
  say "openssl (libraries only)"
  src="$(srcdir openssl openssl)"
  (cd "$src" && ./Configure mingw64 no-shared no-tests no-dso --cross-compile-prefix="$triple-" \
    --prefix="$prefix" --libdir=lib --openssldir="$prefix/ssl" >/dev/null)
  make -C "$src" -j"$jobs" build_libs >/dev/null 2>&1
  make -C "$src" install_dev >/dev/null 2>&1
  touch "$(done_mark openssl)"
fi

if todo sqlite; then
  say "sqlite (one amalgamated file, made with the build machine's tools, compiled for Windows)"
  src="$(srcdir sqlite3 sqlite3)"
  mkdir -p "$work/b-sqlite"
  (cd "$work/b-sqlite" && "$src/configure" --disable-tcl >/dev/null && make sqlite3.c >/dev/null 2>&1)
  "$triple-gcc-posix" -O2 -c "$work/b-sqlite/sqlite3.c" -o "$work/b-sqlite/sqlite3.o" \
    -DSQLITE_THREADSAFE=1 -DSQLITE_DQS=0
  "$triple-ar" rcs "$prefix/lib/libsqlite3.a" "$work/b-sqlite/sqlite3.o"
  cp "$work/b-sqlite/sqlite3.h" "$prefix/include/"
  touch "$(done_mark sqlite)"
fi

if todo re2; then
  say "re2"
  src="$(srcdir re2 re2)"
  # The source package leaves the generated tables out; they are made again from the Unicode data,
  # as the package's own build does.
  make -C "$src" REBUILD_TABLES=1 re2/perl_groups.cc re2/unicode_groups.cc re2/unicode_casefold.cc >/dev/null
  cmake_lib "$src" "$work/b-re2" -DRE2_BUILD_TESTING=OFF
  ninja -C "$work/b-re2" -j"$jobs" install >/dev/null
  cat >"$prefix/lib/pkgconfig/re2.pc" <<EOF2
prefix=$prefix
Name: re2
Description: RE2 regular expressions
Version: 0.0.0
Cflags: -I\${prefix}/include
Libs: -L\${prefix}/lib -lre2
EOF2
  touch "$(done_mark re2)"
fi

if todo simdjson; then
  say "simdjson"
  src="$(srcdir simdjson simdjson)"
  cmake_lib "$src" "$work/b-simdjson" -DSIMDJSON_DEVELOPER_MODE=OFF -DSIMDJSON_ENABLE_THREADS=ON
  ninja -C "$work/b-simdjson" -j"$jobs" install >/dev/null
  touch "$(done_mark simdjson)"
fi

if todo fmt; then
  say "fmt"
  src="$(srcdir fmtlib fmtlib)"
  cmake_lib "$src" "$work/b-fmt" -DFMT_DOC=OFF -DFMT_TEST=OFF
  ninja -C "$work/b-fmt" -j"$jobs" install >/dev/null
  touch "$(done_mark fmt)"
fi

if todo googletest; then
  say "googletest"
  src="$(srcdir googletest googletest)"
  cmake_lib "$src" "$work/b-gtest" -DBUILD_GMOCK=ON
  ninja -C "$work/b-gtest" -j"$jobs" install >/dev/null
  touch "$(done_mark googletest)"
fi

say "headers: boost, nlohmann json"
ln -sfn /usr/include/boost "$prefix/include/boost"
ln -sfn /usr/include/nlohmann "$prefix/include/nlohmann"
# nlohmann json's package files find the headers relative to themselves.
mkdir -p "$prefix/share/cmake/nlohmann_json"
cp /usr/share/cmake/nlohmann_json/*.cmake "$prefix/share/cmake/nlohmann_json/"

touch "$prefix/.complete"
rm -rf "$work"
say "done"
echo "$prefix"
