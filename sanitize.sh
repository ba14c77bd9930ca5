#!/usr/bin/env bash
# Every sanitizer pass over the whole suite and over the sample on both Direct3D backends,
# with one summary line per pass (tests run and passed, sanitizer reports, the sample runs).
#   ./sanitize.sh                          address, undefined and thread, in that order
#   ./sanitize.sh thread                   the passes named
# TALLOW_JOBS caps the parallel jobs (builds and ctest); the logs stay in build/<kind>/.
# A pass's build is a full build of its own (build/asan, build/ubsan, build/tsan).
set -uo pipefail
cd "$(dirname "$0")"

kinds=("$@")
[ ${#kinds[@]} -gt 0 ] || kinds=(address undefined thread)
reports='ERROR: AddressSanitizer|ERROR: LeakSanitizer|runtime error:|WARNING: ThreadSanitizer'
summary=()
status=0
for kind in "${kinds[@]}"; do
    case "$kind" in
        address) dir=build/asan ;;
        undefined) dir=build/ubsan ;;
        thread) dir=build/tsan ;;
        *) echo "sanitize.sh: no sanitizer '$kind' (address, undefined or thread)" >&2; exit 2 ;;
    esac
    mkdir -p "$dir"
    suite_log="$dir/sanitize-suite.log"
    ./test.sh --sanitize="$kind" >"$suite_log" 2>&1
    suite_status=$?
    line=$(grep -E '^[0-9]+% tests passed, [0-9]+ tests failed out of [0-9]+' "$suite_log" | tail -1)
    total=$(sed -E 's/.* out of ([0-9]+).*/\1/' <<<"$line")
    failed=$(sed -E 's/.*passed, ([0-9]+) tests failed.*/\1/' <<<"$line")
    suite_reports=$(grep -cE "$reports" "$suite_log")
    [ "$suite_status" -eq 0 ] && [ "$suite_reports" -eq 0 ] || status=1
    text="$kind: ${total:-?} tests run, $(( ${total:-0} - ${failed:-0} )) passed, $suite_reports reports"
    for backend in headless gl; do
        sample_log="$dir/sanitize-sample-$backend.log"
        TALLOW_D3D11_BACKEND=$backend ./run.sh --sanitize="$kind" >"$sample_log" 2>&1
        sample_status=$?
        sample_reports=$(grep -cE "$reports" "$sample_log")
        [ "$sample_status" -eq 0 ] && [ "$sample_reports" -eq 0 ] || status=1
        text+="; sample ($backend) exit $sample_status, $sample_reports reports"
    done
    summary+=("$text")
    echo "$text"
done
echo "---"
printf '%s\n' "${summary[@]}"
exit $status
