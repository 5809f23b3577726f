# Sourced by the window tests of the till: a work folder the server can
# reach, their failure report (`fail`, with a screenshot named by
# `shot_name` when screenshots are asked for), the tools they need, a
# port, and a business with two products made through the test host and
# stopped (its owner in `owner`). Then the display is theirs to start.
# shellcheck shell=bash
work=$(mktemp -d)
chmod 711 "$work"  # as root the server runs as postgres, which must reach the data
. "$(dirname "${BASH_SOURCE[0]}")/display.sh"
fail() {
  echo "FAIL: $*"
  [ -f "$work/trace" ] && tail -n 8 "$work/trace"
  [ -n "${KV_SCREENSHOT_DIR:-}" ] && [ -n "${DISPLAY:-}" ] && import -window root "$KV_SCREENSHOT_DIR/window-$shot_name-failed.png" 2>/dev/null
  exit 1
}
for tool in openbox wmctrl xdotool node psql; do
  command -v "$tool" >/dev/null || fail "$tool missing (scripts/install-deps.sh)"
done
[ -n "${KV_TESTHOST:-}" ] || fail "KV_TESTHOST is not set (the test host makes the business)"

data="$work/datos"
. "$(dirname "${BASH_SOURCE[0]}")/../../support/port.sh"
kv_claim_port
port=$KV_CLAIMED_PORT
pid=""
trap end_window EXIT

mapfile -t owner < <(node "$(dirname "${BASH_SOURCE[0]}")/till_business.mjs" "$data" 2>"$work/business.log") ||
  fail "no business: $(tail -n 5 "$work/business.log")"
[ "${#owner[@]}" = 2 ] || fail "no owner printed: $(tail -n 5 "$work/business.log")"
