#!/usr/bin/env bash
# Checks soak_test.sh itself: its memory bound covers the play only, however late a reading
# comes. A stand-in program holds 40 MB through its play, reports three times (the warm-up)
# and plays until the fourth reading of its memory has begun; then it prints its quitting
# line, gives the memory back and shuts down. That reading, begun during the play, ends after
# it, as one does on a loaded machine: soak_test.sh must not count it.
#
#   soak_readings_test.sh SOAK_TEST_SCRIPT
set -u
soak_test=$1

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
mkdir "$work/bin"
real_awk=$(command -v awk)

# Every wait is bounded, so a fault fails the run instead of hanging it.
cat >"$work/program" <<EOF
#!/usr/bin/env bash
held=\$(head -c 40000000 /dev/zero | tr '\\0' x)
for s in 10 20 30; do echo "soak: \$s s, frame \$((s * 60)): frame step 16.67 ms"; done
touch "$work/playing"
for _ in \$(seq 1200); do [ -e "$work/end_play" ] && break; sleep 0.05; done
echo "soak: 60 s played, quitting"
unset held
touch "$work/given_back"
sleep 2
echo "soak: done after 60 s"
EOF

# Stands in for the awk that reads the program's memory.
cat >"$work/bin/awk" <<EOF
#!/usr/bin/env bash
for _ in \$(seq 1200); do [ -e "$work/playing" ] && break; sleep 0.05; done
n=\$(( \$(cat "$work/readings" 2>/dev/null || echo 0) + 1 ))
echo "\$n" >"$work/readings"
if [ "\$n" -eq 4 ]; then
    touch "$work/end_play"
    for _ in \$(seq 1200); do [ -e "$work/given_back" ] && break; sleep 0.05; done
fi
exec "$real_awk" "\$@"
EOF
chmod +x "$work/program" "$work/bin/awk"

output=$(PATH="$work/bin:$PATH" "$soak_test" "$work/program" "$work" 60 2>&1)
code=$?
echo "$output"
if [ "$code" -ne 0 ] || ! grep -q "soak_test: passed" <<<"$output"; then
    echo "soak_readings_test: FAILED: soak_test.sh counted a reading taken after the play"
    exit 1
fi
readings=$(cat "$work/readings" 2>/dev/null || echo 0)
if [ "$readings" -lt 4 ]; then
    echo "soak_readings_test: FAILED: only $readings readings were taken, the play never ended by one"
    exit 1
fi
echo "soak_readings_test: passed"
