#!/usr/bin/env bash
# Black-box test of kestodesk under Xvfb with its own D-Bus session and a window manager.
#   kestodesk_test.sh <bin folder holding kestodesk and kesto-sidecar>
# Proves: the window "main" appears titled "KESTO" at 1280x840 with a 900x600 minimum; the
# backend runs as the shell's child with KESTO_PARENT_PID; the page got the port through the
# bridge and reached the backend from its kesto://localhost origin, and an unknown command is
# rejected; a crashed page process is replaced and the page loaded again; a second launch while
# the window is minimised restores and focuses it and leaves one
# window and one backend; closing the window ends the shell, which sends SIGTERM to the backend,
# and the backend stops. A screenshot of the window goes to $KESTO_ARTIFACTS (or artifacts/).
set -euo pipefail

here="$(cd "$(dirname "$0")" && pwd)"
root="$(cd "$here/../.." && pwd)"

if [ "${KESTO_SHELL_TEST_INNER:-}" != "1" ]; then
  bin="$(cd "${1:?usage: kestodesk_test.sh <bin folder>}" && pwd)"
  for tool in xvfb-run dbus-run-session xdotool xwininfo xprop wmctrl openbox import strace python3; do
    command -v "$tool" >/dev/null || { echo "FAIL: $tool is missing (scripts/install-deps)"; exit 1; }
  done
  export KESTO_SHELL_TEST_INNER=1 KESTO_SHELL_TEST_BIN="$bin"
  exec xvfb-run -a -s "-screen 0 1600x1000x24 -nolisten tcp" dbus-run-session -- "$0"
fi

bin="$KESTO_SHELL_TEST_BIN"
# Where the voice-frame check leaves its outcome ("checked", or "skipped: <why>").
voice_result="${KESTO_SHELL_VOICE_RESULT:-/dev/null}"
[ "$voice_result" = /dev/null ] || rm -f "$voice_result"
artifacts="${KESTO_ARTIFACTS:-$root/artifacts}"
mkdir -p "$artifacts"
work="$(mktemp -d /tmp/kestodesk-test-XXXXXX)"
home="$work/home"
mkdir -p "$home"

# Test-only environment: a fresh HOME (so a fresh data folder), software GL (no GPU here), the
# probe file, no leak checker (GTK, WebKit and fontconfig keep memory until exit; the backend runs
# under ptrace here, where the leak checker cannot work).
export HOME="$home" XDG_CONFIG_HOME="$home/.config" XDG_DATA_HOME="$home/.local/share" \
  XDG_CACHE_HOME="$home/.cache" XDG_RUNTIME_DIR="$work/run"
mkdir -p "$XDG_RUNTIME_DIR" && chmod 700 "$XDG_RUNTIME_DIR"
export LIBGL_ALWAYS_SOFTWARE=1 NO_AT_BRIDGE=1
export ASAN_OPTIONS="detect_leaks=0:abort_on_error=1" UBSAN_OPTIONS="print_stacktrace=1"
export KESTO_DESK_TEST_PROBE="$work/probe.jsonl"
unset KESTO_PARENT_PID KESTO_OLLAMA_LIB

shell_pid=""
sidecar_pid=""
wm_pid=""
strace_pid=""
cleanup() {
  for pid in "$strace_pid" "$shell_pid" "$sidecar_pid" "$wm_pid"; do
    [ -n "$pid" ] && kill "$pid" 2>/dev/null || true
  done
  # The web engine's helper processes can still be writing their caches for a moment after the
  # shell has gone: try again briefly, and never fail the test over its temporary folder.
  for _ in 1 2 3 4 5 6 7 8 9 10; do rm -rf "$work" 2>/dev/null && break; sleep 0.2; done
  true
}
trap cleanup EXIT

fail() {
  echo "FAIL: $*"
  echo "--- kestodesk stderr (last lines)"
  tail -n 80 "$work/shell.err" 2>/dev/null || true
  echo "--- probe"
  cat "$KESTO_DESK_TEST_PROBE" 2>/dev/null || true
  exit 1
}
pass() { echo "ok: $*"; }

# shellcheck source=wait.sh
source "$here/wait.sh"

visible_windows() { xdotool search --onlyvisible --name '^KESTO$' 2>/dev/null || true; }
has_window() { [ -n "$(visible_windows)" ]; }
has_sidecar_child() { pgrep -P "$shell_pid" -x kesto-sidecar >/dev/null; }
# Backends started for this test: kesto-sidecar processes whose HOME is the test's home.
our_sidecars() {
  for p in /proc/[0-9]*; do
    [ "$(cat "$p/comm" 2>/dev/null)" = "kesto-sidecar" ] || continue
    tr '\0' '\n' <"$p/environ" 2>/dev/null | grep -qx "HOME=$home" && basename "$p"
  done
  return 0
}
env_of() { tr '\0' '\n' <"/proc/$1/environ" | sed -n "s/^$2=//p"; }
json() { python3 -c "import json,sys; d=json.loads(sys.argv[1]); print(eval(sys.argv[2]))" "$1" "$2"; }

# --- a window manager, so that minimising, restoring, focus and the close request are real -------
openbox --sm-disable >"$work/wm.log" 2>&1 &
wm_pid=$!
wait_for 20 wmctrl -m || fail "the window manager did not start"

# --- start ----------------------------------------------------------------------------------------
"$bin/kestodesk" >"$work/shell.out" 2>"$work/shell.err" &
shell_pid=$!
wait_for 60 has_window || fail "no visible window titled KESTO"
wid="$(visible_windows | head -n 1)"
[ "$(visible_windows | wc -l)" -eq 1 ] || fail "more than one KESTO window"
pass "window titled KESTO appeared"

xprop -id "$wid" WM_WINDOW_ROLE | grep -q '"main"' || fail "the window's role is not \"main\""
geometry="$(xwininfo -id "$wid")"
width="$(sed -n 's/^ *Width: //p' <<<"$geometry")"
height="$(sed -n 's/^ *Height: //p' <<<"$geometry")"
[ "$width" = 1280 ] && [ "$height" = 840 ] || fail "window is ${width}x${height}, want 1280x840"
xprop -id "$wid" WM_NORMAL_HINTS | grep -q 'minimum size: 900 by 600' ||
  fail "the window does not ask for a 900x600 minimum: $(xprop -id "$wid" WM_NORMAL_HINTS)"
pass "window \"main\" is 1280x840 with a minimum of 900x600"

# --- the backend is the shell's child -------------------------------------------------------------
wait_for 30 has_sidecar_child || fail "no kesto-sidecar child"
sidecar_pid="$(pgrep -P "$shell_pid" -x kesto-sidecar)"
[ "$(readlink "/proc/$sidecar_pid/exe")" = "$(readlink -f "$bin/kesto-sidecar")" ] ||
  fail "the backend is not the kesto-sidecar beside kestodesk"
[ "$(env_of "$sidecar_pid" KESTO_PARENT_PID)" = "$shell_pid" ] ||
  fail "KESTO_PARENT_PID is '$(env_of "$sidecar_pid" KESTO_PARENT_PID)', want $shell_pid"
[ -z "$(env_of "$sidecar_pid" KESTO_OLLAMA_LIB)" ] || fail "KESTO_OLLAMA_LIB set without lib/ollama"
pass "kesto-sidecar runs as the shell's child with KESTO_PARENT_PID=$shell_pid"

# --- the page walked the road to the backend -------------------------------------------------------
wait_for 60 grep -q '"event":"page"' "$KESTO_DESK_TEST_PROBE" || fail "the page did not report"
page="$(grep '"event":"page"' "$KESTO_DESK_TEST_PROBE" | head -n 1)"
[ "$(json "$page" "d.get('origin')")" = "kesto://localhost" ] || fail "page origin: $page"
[ "$(json "$page" "d.get('bridge')")" = "object" ] || fail "no bridge in the page: $page"
port="$(json "$page" "d.get('port')")"
[[ "$port" =~ ^[0-9]+$ ]] || fail "the page got no port: $page"
[ "$(json "$page" "d.get('health_status')")" = 200 ] || fail "the page did not reach /health: $page"
[ "$(json "$page" "d.get('media_devices')")" = function ] || fail "media streams are off: $page"
[ "$(json "$page" "d.get('microphone')")" = granted ] || fail "the microphone was refused: $page"
[ "$(json "$page" "d.get('camera')")" = NotAllowedError ] || fail "the camera was not refused: $page"
[ "$(json "$page" "d.get('voice_worklet')")" = loaded ] || fail "the voice capture module did not load: $page"
# The frames need a running audio context. Where the window's context does not run, the check is
# reported as skipped, with the reason, by the test kestodesk_shell_voice_frames.
if [ "$(json "$page" "d.get('voice_frames') or 0")" -gt 0 ]; then
  pass "the capture module turns a tone into frames in the window"
  echo "checked" >"$voice_result"
else
  echo "skipped: the page's audio context stays $(json "$page" "d.get('audio_state')") in this window (no sound device, no user gesture under Xvfb), so the capture module's frames were not checked" >"$voice_result"
  echo "note: $(cat "$voice_result")"
fi
pass "voice input: media streams on, the page's microphone allowed and its camera refused, capture module loads"
[ "$(json "$page" "d['health'].get('ok')")" = True ] || fail "unexpected /health answer: $page"
[[ "$(json "$page" "d.get('unknown_command')")" == rejected:* ]] ||
  fail "an unknown command was not rejected: $page"
# The port the page used is the one our backend listens on.
inode="$(python3 - "$port" <<'PY'
import sys
port = int(sys.argv[1])
for line in open('/proc/net/tcp').read().splitlines()[1:]:
    f = line.split()
    if int(f[1].split(':')[1], 16) == port and f[3] == '0A':
        print(f[9])
PY
)"
[ -n "$inode" ] && ls -l "/proc/$sidecar_pid/fd" 2>/dev/null | grep -q "socket:\[$inode\]" ||
  fail "port $port is not the backend's listening socket"
pass "the page got port $port through the bridge and /health answered from kesto://localhost"

# With the UI build embedded (anything but the placeholder page, which prints the /health answer),
# its start screen shows and has reached the backend on its own: the status strip shows the model
# that /summary reported, and a fresh HOME (no genome) is offered the import.
page_text="$(json "$page" "d.get('text', '')")"
if grep -q "^/health " <<<"$page_text"; then
  pass "the placeholder page is embedded (no ui/build)"
else
  grep -q "Talk to your" <<<"$page_text" && grep -q "model · qwen2.5:7b" <<<"$page_text" &&
    grep -q "Upload your genome" <<<"$page_text" ||
    fail "the start screen did not show or did not reach the backend: $(head -c 600 <<<"$page_text")"
  pass "the embedded UI's start screen shows and reached the backend"
fi

# --- screenshot -------------------------------------------------------------------------------------
sleep 1
import -window "$wid" "$artifacts/kestodesk-window.png" || fail "screenshot failed"
pass "screenshot in $artifacts/kestodesk-window.png"

# --- a crashed page process is replaced and the page loaded again ----------------------------------
web_pid="$(pgrep -P "$shell_pid" -f WebKitWebProcess | head -n 1 || true)"
[ -n "$web_pid" ] || fail "no WebKitWebProcess child of the shell"
kill -KILL "$web_pid"
wait_for 30 grep -q '"event":"web-process-terminated","reason":"crashed"' "$KESTO_DESK_TEST_PROBE" ||
  fail "the shell did not notice the page's process ending"
wait_for 60 sh -c "[ \$(grep -c '\"event\":\"page\"' '$KESTO_DESK_TEST_PROBE') -ge 2 ]" ||
  fail "the page was not loaded again after its process crashed"
again="$(grep '"event":"page"' "$KESTO_DESK_TEST_PROBE" | tail -n 1)"
[ "$(json "$again" "d.get('health_status')")" = 200 ] || fail "the reloaded page did not reach /health: $again"
alive "$sidecar_pid" || fail "the backend stopped when the page's process crashed"
pass "a crashed page process is replaced and the page reaches the backend again"

# --- the window cannot be made smaller than its minimum -------------------------------------------
# Each step waits until the window manager has applied the new size, so the check below sees the
# answer to the small resize and not the size from before it.
window_size() { xwininfo -id "$wid" | awk '/^ *Width:/ { w = $2 } /^ *Height:/ { h = $2 } END { print w "x" h }'; }
size_is() { [ "$(window_size)" = "$1" ]; }
size_is_not() { [ "$(window_size)" != "$1" ]; }
xdotool windowsize "$wid" 1000 700
wait_for 10 size_is 1000x700 || fail "a resize to 1000x700 was not applied: $(window_size)"
xdotool windowsize "$wid" 500 300
wait_for 10 size_is_not 1000x700 || fail "a resize to 500x300 was not applied: $(window_size)"
width="$(window_size | cut -dx -f1)"
height="$(window_size | cut -dx -f2)"
[ "$width" -ge 900 ] && [ "$height" -ge 600 ] || fail "the window shrank to ${width}x${height}"
pass "a resize to 500x300 stops at ${width}x${height}"

# --- a second launch hands over to the running instance ----------------------------------------------
xdotool windowminimize "$wid"
wait_for 10 sh -c "xprop -id $wid _NET_WM_STATE | grep -q _NET_WM_STATE_HIDDEN" ||
  fail "the window did not minimise"
timeout 60 "$bin/kestodesk" >"$work/second.out" 2>"$work/second.err" ||
  fail "the second launch failed: $(cat "$work/second.err")"
wait_for 20 grep -q '"event":"activate"' "$KESTO_DESK_TEST_PROBE" ||
  fail "the running instance was not activated"
wait_for 10 sh -c "! xprop -id $wid _NET_WM_STATE | grep -q _NET_WM_STATE_HIDDEN" ||
  fail "the window is still minimised"
wait_for 10 sh -c "[ \"\$(xdotool getactivewindow)\" = $wid ]" || fail "the window has no focus"
[ "$(visible_windows | wc -l)" -eq 1 ] || fail "a second window appeared"
sleep 1
[ "$(our_sidecars | wc -l)" -eq 1 ] || fail "backends running: $(our_sidecars | tr '\n' ' ')"
alive "$shell_pid" || fail "the first instance ended"
pass "second launch: restored and focused the window; one window, one backend"

# --- closing the window ends the shell, which sends SIGTERM to the backend -----------------------------
strace -f -qq -e trace=rt_sigtimedwait -e signal=none -p "$sidecar_pid" -o "$work/sidecar.strace" &
strace_pid=$!
wait_for 10 sh -c "grep -q '^TracerPid:[[:space:]]*[1-9]' /proc/$sidecar_pid/status" ||
  fail "cannot watch the backend's signals"
sleep 0.5
wmctrl -i -c "$wid"
status=0
wait_for 30 gone "$shell_pid" || fail "the shell did not end after its window was closed"
wait "$shell_pid" || status=$?
[ "$status" -eq 0 ] || fail "the shell ended with status $status"
wait_for 20 gone "$sidecar_pid" || fail "the backend is still running"
wait "$strace_pid" 2>/dev/null || true
strace_pid=""
grep -q "si_signo=SIGTERM, si_code=SI_USER, si_pid=$shell_pid," "$work/sidecar.strace" ||
  fail "the backend got no SIGTERM from the shell: $(cat "$work/sidecar.strace")"
[ -z "$(our_sidecars)" ] || fail "a backend outlived the shell"
shell_pid=""
sidecar_pid=""
pass "closing the window ended the shell; the backend got SIGTERM from it and stopped"

# --- without its backend the shell does not start ----------------------------------------------------
mkdir -p "$work/alone"
cp "$bin/kestodesk" "$work/alone/"
status=0
timeout 60 "$work/alone/kestodesk" >"$work/alone.out" 2>"$work/alone.err" || status=$?
[ "$status" -ne 0 ] && [ "$status" -ne 124 ] || fail "kestodesk without kesto-sidecar: status $status"
grep -q "cannot start the backend: .*$work/alone/kesto-sidecar" "$work/alone.err" ||
  fail "no error text on standard error: $(cat "$work/alone.err")"
! has_window || fail "a window stayed open"
pass "without kesto-sidecar beside it the shell ends with the error text and no window"
echo "PASS"
