# Sourced by the whole-program tests: the program is a window, so each test
# gives it a screen of its own (a virtual X server on a free display), never
# the developer's desktop.
#   start_display DIR [with-wm]  starts Xvfb (and openbox) and exports DISPLAY
#   keys_as_made                 fails unless the screen stamps keys as they are
#                                sent (for tests that send keys with xdotool)
#   stop_display                 ends what start_display started
#   end_window                   for `trap end_window EXIT`: ends the program
#                                started as $pid, the screen and $work

KV_TEST_XVFB_PID=""
KV_TEST_WM_PID=""

start_display() {
  local dir="$1" wm="${2:-}"
  command -v Xvfb >/dev/null || { echo "FAIL: Xvfb missing (scripts/install-deps.sh)"; exit 1; }
  : > "$dir/display"
  # At the highest priority: see keys_as_made.
  nice -n -20 Xvfb -displayfd 9 -screen 0 1440x900x24 -nolisten tcp -noreset 9>"$dir/display" >"$dir/xvfb.log" 2>&1 &
  KV_TEST_XVFB_PID=$!
  for _ in $(seq 1 100); do [ -s "$dir/display" ] && break; sleep 0.1; done
  [ -s "$dir/display" ] || { echo "FAIL: Xvfb did not start"; cat "$dir/xvfb.log"; exit 1; }
  export DISPLAY=":$(head -n 1 "$dir/display")"
  if [ "$wm" = with-wm ]; then
    openbox >"$dir/openbox.log" 2>&1 &
    KV_TEST_WM_PID=$!
    # The manager is in charge once it names itself on the root window.
    for _ in $(seq 1 100); do wmctrl -m >/dev/null 2>&1 && break; sleep 0.1; done
  fi
}

# Xvfb stamps a key when it gets to it, not when xdotool sent it: on busy
# cores it bunches a scanner's keys or stretches a person's, as no keyboard or
# reader does (the kernel stamps theirs as they are made). Run at the highest
# priority, it and xdotool get to each key at once, so its stamps are a
# device's, however late the window then reads them; the rule for a
# scanner's burst is judged by those.
keys_as_made() {
  local ni
  # The niceness is the 19th field of the process's stat line.
  ni=$(awk '{ print $19 }' "/proc/$KV_TEST_XVFB_PID/stat" 2>/dev/null || true)
  [ "$ni" = "-20" ] || { echo "FAIL: the display server runs at priority ${ni:-?}, not -20 (root or CAP_SYS_NICE needed): its key stamps would not be a device's"; exit 1; }
  [ "$(nice -n -20 nice 2>/dev/null)" = "-20" ] || { echo "FAIL: xdotool cannot run at priority -20"; exit 1; }
  xdotool() { nice -n -20 xdotool "$@"; }
}

stop_display() {
  for pid in $KV_TEST_WM_PID $KV_TEST_XVFB_PID; do
    kill "$pid" 2>/dev/null || true
    wait "$pid" 2>/dev/null || true
  done
}

end_window() {
  if [ -n "${pid:-}" ] && kill -0 "$pid" 2>/dev/null; then kill -TERM "$pid"; wait "$pid" || true; fi
  stop_display
  rm -rf "$work"
}
