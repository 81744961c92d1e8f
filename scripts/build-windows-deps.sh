#!/usr/bin/env bash
# Builds the libraries the Windows build links, for x86_64-w64-mingw32, from what Debian ships:
#   libsodium    from Debian's source package (a deb-src entry for the same mirror, suites and
#                signing key as the binary entries), built with the cross compiler;
#   libzip       from Debian's source package the same way, over Debian's zlib for mingw;
#   googletest   from the sources of Debian's googletest package (/usr/src/googletest);
#   nlohmann-json the headers and CMake files of Debian's nlohmann-json3-dev (header-only);
#   the web engine's SDK (Microsoft.Web.WebView2, the version pinned in
#                packaging/windows/webview2-sdk.csproj) restored from NuGet by `dotnet restore`:
#                its WebView2.h and the x64 WebView2Loader.dll. Nothing of it is committed.
# Each goes into its own folder outside the source tree,
#   ${XDG_CACHE_HOME:-~/.cache}/kestia-lumetra/mingw/<name>-<version>,
# and is built again only when its version changes. The last line of the output is the list of
# those folders, separated by ';', for the toolchain file's KL_MINGW_DEPS.
set -euo pipefail
cd "$(dirname "$0")/.."
source_dir="$(pwd)"

host=x86_64-w64-mingw32
cache="${XDG_CACHE_HOME:-$HOME/.cache}/kestia-lumetra/mingw"
mkdir -p "$cache"
jobs="${KL_BUILD_JOBS:-2}"
SUDO=""
[ "$(id -u)" -eq 0 ] || SUDO="sudo"

# apt may be locked by another installer: wait and try again rather than fail or interfere.
apt_retry() {
  local tries=0
  until "$@"; do
    tries=$((tries + 1))
    [ $tries -lt 30 ] || return 1
    echo "apt is busy; trying again in 10 s" >&2
    sleep 10
  done
}

# ---- libsodium ----
sources_file=/etc/apt/sources.list.d/debian.sources
src_entry=/etc/apt/sources.list.d/debian-src.sources
sodium_versions() { apt-cache showsrc libsodium 2>/dev/null | sed -n 's/^Version: //p' | sort -V; }
if [ -z "$(sodium_versions)" ]; then
  if [ ! -f "$src_entry" ]; then
    # The same stanzas as the binary entries, with deb-src instead of deb.
    sed 's/^Types: deb$/Types: deb-src/' "$sources_file" | $SUDO tee "$src_entry" >/dev/null
  fi
  apt_retry $SUDO apt-get update -q >&2
fi
sodium_version="$(sodium_versions | tail -1)"
sodium_upstream="${sodium_version%-*}"
sodium_prefix="$cache/libsodium-$sodium_version"
if [ ! -f "$sodium_prefix/.built" ]; then
  work="$(mktemp -d "$cache/libsodium-build.XXXXXX")"
  trap 'rm -rf "$work"' EXIT
  (
    cd "$work"
    apt_retry apt-get source --download-only -q "libsodium=$sodium_version" >&2
    dpkg-source -x --no-check ./libsodium_*.dsc src >&2
    cd src
    # Debian's upstream tarball is the release tag without a generated configure. Generated here
    # with the installed autotools, as Debian's own build does (dh_autoreconf); not with the
    # tarball's autogen.sh, which would fetch config.guess and config.sub from the network.
    [ -x configure ] || autoreconf -fi >&2
    rm -rf "$sodium_prefix"
    ./configure --host=$host --prefix="$sodium_prefix" --disable-shared --enable-static \
      CC=$host-gcc-posix CFLAGS="-O2" >&2
    make -j"$jobs" >&2
    make install >&2
  )
  echo "$sodium_upstream" >"$sodium_prefix/.built"
  rm -rf "$work"
  trap - EXIT
fi

# ---- libzip ----
# From Debian's source package like libsodium, over Debian's zlib for mingw (libz-mingw-w64-dev,
# linked statically); only what reading an archive needs: no tools, no encryption, no bzip2, xz
# or zstd.
zip_version="$(apt-cache showsrc libzip 2>/dev/null | sed -n 's/^Version: //p' | sort -V | tail -1)"
zip_prefix="$cache/libzip-$zip_version"
if [ ! -f "$zip_prefix/.built" ]; then
  work="$(mktemp -d "$cache/libzip-build.XXXXXX")"
  trap 'rm -rf "$work"' EXIT
  (
    cd "$work"
    apt_retry apt-get source --download-only -q "libzip=$zip_version" >&2
    dpkg-source -x --no-check ./libzip_*.dsc src >&2
    rm -rf "$zip_prefix"
    cmake -S src -B build -DCMAKE_TOOLCHAIN_FILE="$source_dir/cmake/toolchains/mingw-w64.cmake" \
      -DCMAKE_BUILD_TYPE=Release -DCMAKE_INSTALL_PREFIX="$zip_prefix" -DBUILD_SHARED_LIBS=OFF \
      -DZLIB_INCLUDE_DIR=/usr/$host/include -DZLIB_LIBRARY=/usr/$host/lib/libz.a \
      -DENABLE_COMMONCRYPTO=OFF -DENABLE_GNUTLS=OFF -DENABLE_MBEDTLS=OFF -DENABLE_OPENSSL=OFF \
      -DENABLE_WINDOWS_CRYPTO=OFF -DENABLE_BZIP2=OFF -DENABLE_LZMA=OFF -DENABLE_ZSTD=OFF \
      -DBUILD_TOOLS=OFF -DBUILD_REGRESS=OFF -DBUILD_EXAMPLES=OFF -DBUILD_DOC=OFF >&2
    cmake --build build -j"$jobs" >&2
    cmake --install build >&2
  )
  touch "$zip_prefix/.built"
  rm -rf "$work"
  trap - EXIT
fi

# ---- googletest ----
gtest_version="$(dpkg-query -W -f='${Version}' googletest)"
gtest_prefix="$cache/googletest-$gtest_version"
if [ ! -f "$gtest_prefix/.built" ]; then
  work="$(mktemp -d "$cache/googletest-build.XXXXXX")"
  trap 'rm -rf "$work"' EXIT
  rm -rf "$gtest_prefix"
  cmake -S /usr/src/googletest -B "$work" \
    -DCMAKE_TOOLCHAIN_FILE="$source_dir/cmake/toolchains/mingw-w64.cmake" \
    -DCMAKE_BUILD_TYPE=Release -DCMAKE_INSTALL_PREFIX="$gtest_prefix" \
    -DBUILD_GMOCK=OFF -Dgtest_disable_pthreads=OFF >&2
  cmake --build "$work" -j"$jobs" >&2
  cmake --install "$work" >&2
  touch "$gtest_prefix/.built"
  rm -rf "$work"
  trap - EXIT
fi

# ---- nlohmann-json ----
json_version="$(dpkg-query -W -f='${Version}' nlohmann-json3-dev)"
json_prefix="$cache/nlohmann-json-$json_version"
if [ ! -f "$json_prefix/.built" ]; then
  rm -rf "$json_prefix"
  mkdir -p "$json_prefix/include" "$json_prefix/share/cmake"
  cp -r /usr/include/nlohmann "$json_prefix/include/"
  cp -r /usr/share/cmake/nlohmann_json "$json_prefix/share/cmake/"
  touch "$json_prefix/.built"
fi

# ---- the web engine's SDK ----
# The ordinary NuGet client restores the pinned package into a folder of its own; the Windows
# build takes build/native/include/WebView2.h and build/native/x64/WebView2Loader.dll from it.
# Without it the Windows program would have no engine, so a failed restore fails the step.
sdk_project="$source_dir/packaging/windows/webview2-sdk.csproj"
sdk_version="$(sed -n 's/.*Include="Microsoft.Web.WebView2" Version="\([^"]*\)".*/\1/p' "$sdk_project")"
sdk_packages="$cache/webview2-sdk"
sdk_prefix="$sdk_packages/microsoft.web.webview2/$sdk_version"
if [ ! -f "$sdk_prefix/build/native/include/WebView2.h" ] ||
  [ ! -f "$sdk_prefix/build/native/x64/WebView2Loader.dll" ]; then
  if ! command -v dotnet >/dev/null; then
    echo "the web engine's SDK Microsoft.Web.WebView2 $sdk_version cannot be restored: no dotnet on the PATH" >&2
    exit 1
  fi
  work="$(mktemp -d "$cache/webview2-sdk-restore.XXXXXX")"
  trap 'rm -rf "$work"' EXIT
  cp "$sdk_project" "$work/"
  # The client sends nothing but the restore itself.
  if ! DOTNET_CLI_TELEMETRY_OPTOUT=1 DOTNET_NOLOGO=1 DOTNET_SKIP_FIRST_TIME_EXPERIENCE=1 \
      dotnet restore "$work/webview2-sdk.csproj" --packages "$sdk_packages" \
      >"$cache/webview2-sdk-restore.log" 2>&1 ||
    [ ! -f "$sdk_prefix/build/native/include/WebView2.h" ]; then
    echo "the web engine's SDK Microsoft.Web.WebView2 $sdk_version could not be restored from NuGet (the client's words: $cache/webview2-sdk-restore.log)" >&2
    exit 1
  fi
  rm -rf "$work"
  trap - EXIT
fi

echo "$sodium_prefix;$zip_prefix;$gtest_prefix;$json_prefix;$sdk_prefix"
