#!/usr/bin/env bash
# What `make run` installs names no test tool; `make test` adds them; each
# package is named once across the two lists.
set -euo pipefail
repo="$(cd "$(dirname "$0")/../.." && pwd)"
fail() { echo "FAIL: $*"; exit 1; }
lists="$repo/scripts/install-deps.sh"

run_list=$(bash "$lists" --list run) || fail "no run list"
test_list=$(bash "$lists" --list test) || fail "no test list"
[ -n "$run_list" ] && [ -n "$test_list" ] || fail "an empty list"

# Tools that only the tests use: each belongs to the test list, never the run list.
for tool in chromium xvfb xauth libgtest-dev googletest libcpp-httplib-dev openbox imagemagick xdotool wmctrl \
            x11-utils python3-openpyxl libreoffice-calc-nogui desktop-file-utils curl; do
  grep -qx -- "$tool" <<<"$run_list" && fail "the run list names the test tool $tool"
  grep -qx -- "$tool" <<<"$test_list" || fail "the test list misses $tool"
done
# What the program links and runs stays in the run list.
for needed in postgresql-15 libwebkit2gtk-4.1-dev libgtk-3-dev libpqxx-dev cmake build-essential; do
  grep -qx -- "$needed" <<<"$run_list" || fail "the run list misses $needed"
done

twice=$(printf '%s\n%s\n' "$run_list" "$test_list" | sort | uniq -d)
[ -z "$twice" ] || fail "named more than once: $twice"

# make run installs the run list only; make test both.
run_steps=$(make -n -C "$repo" run 2>/dev/null | grep install-deps) || fail "make run installs nothing"
[ "$run_steps" = "./scripts/install-deps.sh run" ] || fail "make run installs with: $run_steps"
test_steps=$(make -n -C "$repo" test 2>/dev/null | grep install-deps) || fail "make test installs nothing"
[ "$test_steps" = "./scripts/install-deps.sh test" ] || fail "make test installs with: $test_steps"
echo "install lists: $(wc -l <<<"$run_list") to run, $(wc -l <<<"$test_list") more to test"
