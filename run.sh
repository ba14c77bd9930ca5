#!/usr/bin/env bash
# Builds the engine and runs it on the sample data in data/, without a window by default.
#   ./run.sh                 offscreen run (at most TALLOW_RUN_SECONDS; default 30, more on a loaded machine)
#   ./run.sh --window        opens a real window (needs a display)
#   ./run.sh -- ARGS...      extra engine options
#   ./run.sh --sanitize=KIND offscreen run of the sanitizer build (address, thread or
#                            undefined: build/asan, build/tsan, build/ubsan, as ./test.sh
#                            makes them); the sanitizer's report makes the exit code non-zero
# The Direct3D layer draws through OpenGL on Mesa: offscreen through EGL without a display
# server, or into the window with --window. TALLOW_D3D11_BACKEND (headless, gl, gl-window)
# overrides the choice; without a usable OpenGL 4.5 context the layer says so in one line and
# falls back to its headless backend.
set -euo pipefail
cd "$(dirname "$0")"

window=0
sanitize=""
engine_args=()
while [ $# -gt 0 ]; do
    case "$1" in
        --window) window=1 ;;
        --sanitize=*) sanitize="${1#--sanitize=}" ;;
        --) shift; engine_args+=("$@"); break ;;
        *) engine_args+=("$1") ;;
    esac
    shift
done

# A signal while the build runs ends the script before the engine starts: say so.
trap 'echo "run.sh: stopped by a signal while building; the engine was not started" >&2; exit 143' TERM
trap 'echo "run.sh: stopped by Ctrl-C while building; the engine was not started" >&2; exit 130' INT
.ci/install-deps
jobs=${TALLOW_JOBS:-$(nproc)}
case "$sanitize" in
    "")
        dir=build/release
        cmake -S . -B "$dir" -G Ninja -DCMAKE_BUILD_TYPE=Release -DTALLOW_BUILD_TESTS=OFF >/dev/null
        cmake --build "$dir" -j "$jobs"
        ;;
    address|thread|undefined)
        case "$sanitize" in address) dir=build/asan ;; thread) dir=build/tsan ;; *) dir=build/ubsan ;; esac
        [ "$window" -eq 0 ] || { echo "run.sh: --sanitize runs offscreen only" >&2; exit 2; }
        cmake -S . -B "$dir" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DTALLOW_SANITIZE="$sanitize" >/dev/null
        cmake --build "$dir" -j "$jobs" --target tallow tallow_data
        export ASAN_OPTIONS="${ASAN_OPTIONS:-detect_leaks=1:abort_on_error=0}"
        export LSAN_OPTIONS="${LSAN_OPTIONS:-suppressions=$PWD/tests/lsan.supp}"
        export TSAN_OPTIONS="${TSAN_OPTIONS:-halt_on_error=1:second_deadlock_stack=1:suppressions=$PWD/tests/tsan.supp}"
        export UBSAN_OPTIONS="${UBSAN_OPTIONS:-print_stacktrace=1}"
        # Sanitized code runs several times slower: more time before the safety net.
        export TALLOW_RUN_SECONDS="${TALLOW_RUN_SECONDS:-180}"
        ;;
    *) echo "run.sh: --sanitize must be address, thread or undefined" >&2; exit 2 ;;
esac

if [ ! -x "$dir/tallow" ]; then
    echo "run.sh: the engine program is not built yet; nothing to run."
    exit 0
fi
# The compiled sample data; the source folder until the data compiler has filled it.
data_dir="$dir/data"
[ -f "$data_dir/settings.ini" ] || data_dir=data
trap - TERM INT
if [ "$window" -eq 0 ]; then
    export TALLOW_D3D11_BACKEND="${TALLOW_D3D11_BACKEND:-gl}"
    export SDL_VIDEODRIVER="${SDL_VIDEODRIVER:-dummy}"
    export SDL_AUDIODRIVER="${SDL_AUDIODRIVER:-dummy}"
    # A headless run ends by itself when the game quits (the sample after about 10 s of game
    # time). The safety net: after TALLOW_RUN_SECONDS a SIGTERM asks it to close, which the
    # engine treats like closing the window (it logs the signal, shuts down in order and
    # exits 0). The default, 30 s, grows with the machine's load (30 s for each load of one
    # per processor), so a busy machine does not end the sample mid-game.
    seconds="${TALLOW_RUN_SECONDS:-}"
    if [ -z "$seconds" ]; then
        load=$(cut -d' ' -f1 /proc/loadavg 2>/dev/null || echo 0)
        seconds=$(awk -v load="$load" -v cpus="$(nproc)" 'BEGIN { f = int(load / cpus) + 1; print 30 * f }')
    fi
    exec timeout --foreground --preserve-status --verbose -s TERM "$seconds" \
        "$dir/tallow" -data-dir "$data_dir" ${engine_args[@]+"${engine_args[@]}"}
fi
if [ -z "${DISPLAY:-}${WAYLAND_DISPLAY:-}" ] && [ -z "${SDL_VIDEODRIVER:-}" ]; then
    # SDL would quietly fall back to its offscreen driver: the run would show nothing.
    echo "run.sh: no window could be opened (no display: DISPLAY and WAYLAND_DISPLAY are unset); running without one"
fi
export TALLOW_D3D11_BACKEND="${TALLOW_D3D11_BACKEND:-gl-window}"
exec "$dir/tallow" -data-dir "$data_dir" ${engine_args[@]+"${engine_args[@]}"}
