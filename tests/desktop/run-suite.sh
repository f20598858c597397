#!/bin/sh
# Runs a window test suite, and once more when the first run failed because
# the web view's own process ended or stopped answering under it: that is
# the engine giving way on a loaded machine, and a fault of the page fails
# the second run as well.
#
# A second run is never silent: it is announced in the output with the suite
# and the reason, and a line naming both is appended to the file named by
# TOLVKA_SUITE_RERUNS (when set), which CI prints after the tests. A crash of
# the test program itself (a sanitizer's report, or an end by a signal) is
# never run again, whatever else the output says. A suite whose tests were
# skipped for want of a display fails.
out=$(mktemp) || exit 1
trap 'rm -f "$out"' EXIT
"$@" > "$out" 2>&1
status=$?
cat "$out"

suite=unknown
for arg in "$@"; do
  case "$arg" in --gtest_filter=*) suite=${arg#--gtest_filter=}; suite=${suite%.\*} ;; esac
done

# The runner always gives the suite a display: a test that found none did not
# run, and the suite has not passed.
if grep -qx "no display" "$out"; then
  echo "--- window suite $suite: its tests found no display and did not run"
  [ "$status" -eq 0 ] && status=1
  exit "$status"
fi
[ "$status" -eq 0 ] && exit 0

crash=""
if [ "$status" -gt 128 ]; then
  crash="ended by signal $((status - 128))"
elif grep -q -e "ERROR: AddressSanitizer" -e "ERROR: LeakSanitizer" -e "runtime error:" \
    -e "Sanitizer:DEADLYSIGNAL" "$out"; then
  crash="a sanitizer reported: $(grep -m 1 -e "ERROR: .*Sanitizer" -e "runtime error:" "$out")"
fi
if [ -n "$crash" ]; then
  echo "--- window suite $suite: the test program crashed ($crash); it is not run again"
  exit "$status"
fi

if grep -q -e "the web process ended" -e "Unsupported result type" "$out"; then
  reason=$(grep -m 1 -o -e "the web process ended ([a-z ]*)" -e "Unsupported result type" "$out")
  note="window suite $suite failed and runs once more: $reason"
  echo "--- $note"
  "$@"
  status=$?
  if [ "$status" -eq 0 ]; then outcome="passed"; else outcome="failed ($status)"; fi
  echo "--- window suite $suite: the second run $outcome"
  if [ -n "${TOLVKA_SUITE_RERUNS:-}" ]; then
    echo "$note; the second run $outcome" >> "$TOLVKA_SUITE_RERUNS"
  fi
fi
exit "$status"
