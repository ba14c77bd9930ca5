#!/usr/bin/env bash
# Runs a test program on a virtual X server of its own with SDL's X11 video driver: the tests
# that need an X server (child windows inside another program's window, typed into through
# XTest) run there, and skip in the ordinary run. Exit 77 (skipped) only when Xvfb is not
# installed; a server that does not start, or a program that skips its tests on it, fails.
# The program is stopped after LIMIT_SECONDS, and the server with it.
#
#   under_xvfb.sh LIMIT_SECONDS PROGRAM [ARGUMENTS...]
#
# The server picks its own display number (-displayfd), taking the first free one under its
# lock files: runs side by side never share a server, and none waits for another. (xvfb-run
# -a guesses a number from the lock files and tries ten times; with a dozen runs starting at
# once it ran out of tries and then ran the program with no server.)
set -u
limit=$1
shift
if ! command -v Xvfb >/dev/null 2>&1; then
    echo "skipped: Xvfb is not installed (Debian package xvfb: .ci/install-deps test)"
    exit 77
fi

work=$(mktemp -d)
server=""
cleanup() {
    if [ -n "$server" ]; then
        kill "$server" 2>/dev/null
        wait "$server" 2>/dev/null
    fi
    rm -rf "$work"
}
trap cleanup EXIT

# The server writes its display number to the pipe once it takes connections, or closes the
# pipe as it fails. -noreset: by default the server resets when its last client leaves, and a
# test that opens the display during that reset (the one before it just closed its
# connections) finds none.
mkfifo "$work/display"
Xvfb -displayfd 3 -screen 0 1024x768x24 -noreset -nolisten tcp 3>"$work/display" >"$work/server.log" 2>&1 &
server=$!
display=""
read -r -t "$limit" display <"$work/display"
if [ -z "$display" ]; then
    echo "FAILED: the virtual X server did not start; its log:"
    cat "$work/server.log"
    exit 1
fi

# The server takes local connections without a cookie: an authority file of the user's must
# not offer one for a display of the same number. TALLOW_VIRTUAL_X_SERVER tells the tests
# that the display is theirs, where they may move the pointer and type.
: >"$work/authority"
export DISPLAY=":$display" XAUTHORITY="$work/authority" SDL_VIDEODRIVER=x11 SDL_AUDIODRIVER=dummy \
    TALLOW_VIRTUAL_X_SERVER=1
out=$(timeout --kill-after=10 "$limit" "$@" 2>&1)
status=$?
echo "$out"
if [ "$status" -eq 124 ] || [ "$status" -eq 137 ]; then
    echo "FAILED: the program did not end within $limit s"
    exit 1
fi
if [ "$status" -eq 0 ] && grep -q "^\[  SKIPPED \]" <<<"$out"; then
    echo "FAILED: the program skipped tests on the virtual X server (display :$display)"
    exit 1
fi
exit "$status"
