#!/usr/bin/env bash
# `make run` on a machine that has only the run list: the Makefile's own
# configure of the program's tree must pass with GoogleTest and cpp-httplib
# unfindable, and must not look for any test tool (Chromium, Node); `make test`
# still configures everything.
set -euo pipefail
repo="$(cd "$(dirname "$0")/../.." && pwd)"
fail() { echo "FAIL: $*"; exit 1; }
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

# pkg-config's own folders, less cpp-httplib.
mkdir "$work/pkgconfig"
IFS=: read -ra pc_dirs <<<"$(pkg-config --variable pc_path pkg-config)"
for dir in "${pc_dirs[@]}"; do
  for pc in "$dir"/*.pc; do
    [ -e "$pc" ] || continue
    name=$(basename "$pc")
    [ "$name" = cpp-httplib.pc ] || [ -e "$work/pkgconfig/$name" ] || ln -s "$pc" "$work/pkgconfig/$name"
  done
done

# As a newcomer's own `make run`, whatever make (CI's `make test`) runs this.
unset MAKEFLAGS MFLAGS MAKELEVEL
hidden="-DCMAKE_DISABLE_FIND_PACKAGE_GTest=ON"
configure=$(make -n -s -C "$repo" build BUILD="$work/build" CMAKE_FLAGS="$hidden" | grep '^cmake -S') ||
  fail "make run configures nothing"
grep -q -- "-DKV_BUILD_TESTS=OFF" <<<"$configure" || fail "make run configures the tests: $configure"
(cd "$repo" && export PKG_CONFIG_LIBDIR="$work/pkgconfig" && eval "$configure") >"$work/configure.log" 2>&1 ||
  { cat "$work/configure.log"; fail "the run tree does not configure without the test list"; }

cache="$work/build/CMakeCache.txt"
looked_for=$(grep -E '^(CHROMIUM|NODE|GTEST_[A-Z_]*|GTest_DIR|HTTPLIB_[A-Z_]*)(:|=)' "$cache" || true)
[ -z "$looked_for" ] || fail "the run tree looked for test tools: $looked_for"
tests=$(cd "$work/build" && ctest -N | sed -n 's/^Total Tests: //p')
[ "${tests:-0}" = 0 ] || fail "the run tree holds $tests tests"

test_configure=$(make -n -s -C "$repo" test | grep '^cmake -S') || fail "make test configures nothing"
grep -q -- "-DKV_BUILD_TESTS=ON" <<<"$test_configure" || fail "make test leaves the tests out: $test_configure"
echo "run configure: passes without GoogleTest, cpp-httplib, Chromium or Node"
