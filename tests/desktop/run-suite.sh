#!/bin/sh
# Runs a window test suite, and once more when the first run failed because
# the web view's own process ended or stopped answering under it: that is
# the engine giving way on a loaded machine, and a fault of the page fails
# the second run as well.
out=$(mktemp) || exit 1
trap 'rm -f "$out"' EXIT
"$@" > "$out" 2>&1
status=$?
cat "$out"
if [ "$status" -ne 0 ] && grep -q -e "the web process ended" -e "Unsupported result type" "$out"; then
  echo "--- the web process gave way during the run; the suite runs once more"
  "$@"
  status=$?
fi
exit "$status"
