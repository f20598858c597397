#!/bin/sh
# The virtual display runner (with-display.sh): runs started at the same
# moment each reach a display of their own, one that takes their cookie; a
# display that cannot start fails the run with the server's words; the
# command's status is the run's, and its server ends with it.
#
# Usage: with-display-test.sh PROBE   (PROBE: display_probe, which exits 0
#                                      only when the server lets it in)
runner="$(dirname "$0")/with-display.sh"
probe=$1
work=$(mktemp -d) || exit 1
trap 'rm -rf "$work"' EXIT
failures=0
fail() { echo "FAILED: $*"; failures=$((failures + 1)); }

# The probe itself must be refused with another cookie, or the rest proves nothing.
sh "$runner" 640x480x24 sh -c "XAUTHORITY=/dev/null '$probe'" 2>/dev/null && fail "the probe got in without the display's cookie"

# Many runs at once, each holding its display a moment so that they overlap.
runs=24
i=0
while [ "$i" -lt "$runs" ]; do
  (sh "$runner" 640x480x24 sh -c "'$probe' && sleep 1" >"$work/run$i" 2>&1; echo $? >"$work/status$i") &
  i=$((i + 1))
done
wait
i=0
while [ "$i" -lt "$runs" ]; do
  status=$(cat "$work/status$i")
  [ "$status" = 0 ] || fail "run $i of $runs at once ended with $status: $(cat "$work/run$i")"
  i=$((i + 1))
done

sh "$runner" 640x480x24 sh -c 'echo "${DISPLAY#:}" >"$0"; exit 7' "$work/number"
status=$?
[ "$status" = 7 ] || fail "the command's status 7 came back as $status"
# The server ends with the run: its socket is gone once the runner returns.
number=$(cat "$work/number")
[ -n "$number" ] && [ -e "/tmp/.X11-unix/X$number" ] && fail "the server of display :$number still runs after its run"

output=$(sh "$runner" notasize true 2>&1)
status=$?
[ "$status" = 1 ] || fail "a display that cannot start ended with $status"
printf '%s\n' "$output" | grep -q "the virtual display did not start" || fail "no word of the display that did not start: $output"
printf '%s\n' "$output" | grep -q "notasize" || fail "the server's own words are not shown: $output"

sh "$runner" 640x480x24 2>/dev/null
[ "$?" = 2 ] || fail "a call without a command is not refused"

[ "$failures" -eq 0 ] && echo "with-display: all checks passed"
[ "$failures" -eq 0 ]
