#!/usr/bin/env bash
# Runs a test program under a virtual X server with SDL's X11 video driver: the tests that
# need an X server (child windows inside another program's window) run there, and skip in
# the ordinary run. Exit 77 (skipped) without xvfb-run, when the server cannot start, or when
# the program skipped its tests all the same.
#
#   under_xvfb.sh PROGRAM [ARGUMENTS...]
set -u
if ! command -v xvfb-run >/dev/null 2>&1; then
    echo "skipped: xvfb-run is not installed (Debian package xvfb)"
    exit 77
fi
export SDL_VIDEODRIVER=x11 SDL_AUDIODRIVER=dummy
# -noreset: by default the server resets when its last client leaves, and a test that opens
# the display during that reset (the one before it just closed its connections) finds none
# and skips; under load that hid one test run in ten.
out=$(timeout --kill-after=10 100 xvfb-run -a -s "-screen 0 1024x768x24 -noreset" "$@" 2>&1)
status=$?
echo "$out"
if [ "$status" -ne 0 ] && grep -q "Xvfb failed to start" <<<"$out"; then
    echo "skipped: the virtual X server did not start"
    exit 77
fi
if [ "$status" -eq 0 ] && grep -q "^\[  SKIPPED \]" <<<"$out"; then
    echo "skipped: the program skipped its tests"
    exit 77
fi
exit "$status"
