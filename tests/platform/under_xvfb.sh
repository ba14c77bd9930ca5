#!/usr/bin/env bash
# Runs a test program under a virtual X server of its own with SDL's X11 video driver: the
# tests that need an X server (child windows inside another program's window, typed into
# through XTest) run there, and skip in the ordinary run. Exit 77 (skipped) without xvfb-run
# or xauth, when the server cannot start, or when the program skipped its tests all the same.
# The program is stopped after LIMIT_SECONDS, and the server with it.
#
#   under_xvfb.sh LIMIT_SECONDS PROGRAM [ARGUMENTS...]
set -u
limit=$1
shift
# xvfb-run refuses to start without xauth, which Debian's xvfb only recommends.
for tool in xvfb-run xauth; do
    if ! command -v "$tool" >/dev/null 2>&1; then
        echo "skipped: $tool is not installed (Debian packages xvfb and xauth: .ci/install-deps test)"
        exit 77
    fi
done
# TALLOW_VIRTUAL_X_SERVER: the display is this script's, where tests may move the pointer
# and type.
export SDL_VIDEODRIVER=x11 SDL_AUDIODRIVER=dummy TALLOW_VIRTUAL_X_SERVER=1
# -noreset: by default the server resets when its last client leaves, and a test that opens
# the display during that reset (the one before it just closed its connections) finds none
# and skips; under load that hid one test run in ten.
out=$(timeout --kill-after=10 "$limit" xvfb-run -a -s "-screen 0 1024x768x24 -noreset" "$@" 2>&1)
status=$?
echo "$out"
if [ "$status" -ne 0 ] && grep -q "Xvfb failed to start" <<<"$out"; then
    echo "skipped: the virtual X server did not start"
    exit 77
fi
if [ "$status" -eq 124 ]; then
    echo "FAILED: the program did not end within $limit s"
fi
if [ "$status" -eq 0 ] && grep -q "^\[  SKIPPED \]" <<<"$out"; then
    echo "skipped: the program skipped its tests"
    exit 77
fi
exit "$status"
