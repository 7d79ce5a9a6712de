#!/bin/sh
# The outcome of the shell test's voice-frame check, as CTest counts it: passed when the capture
# module's frames were checked in the real window, skipped (77) with the reason when the window's
# audio context did not run, failed when the shell test left no outcome.
#   voice_frames_result.sh <file the shell test wrote>
result="$(cat "$1" 2>/dev/null)" || { echo "FAIL: the shell test left no voice-frame outcome in $1"; exit 1; }
case "$result" in
  checked) echo "ok: the capture module's frames were checked in the window"; exit 0 ;;
  skipped:*) echo "SKIPPED: ${result#skipped: }"; exit 77 ;;
  *) echo "FAIL: unexpected outcome: $result"; exit 1 ;;
esac
