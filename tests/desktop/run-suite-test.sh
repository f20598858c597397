#!/bin/sh
# The window suites' runner (run-suite.sh) over a stand-in test program: when
# it runs a suite again, that it says so, that it never runs again a
# program that crashed, and that a suite which found no display fails.
runner="$(dirname "$0")/run-suite.sh"
work=$(mktemp -d) || exit 1
trap 'rm -rf "$work"' EXIT

# The stand-in: run N does what the N-th word of FAKE_RUNS says.
cat > "$work/program.sh" <<'EOF'
count=$(($(cat "$WORK/count" 2>/dev/null || echo 0) + 1))
echo "$count" > "$WORK/count"
what=$(echo "$FAKE_RUNS" | cut -d ' ' -f "$count")
case "$what" in
  pass) echo "[  PASSED  ] 3 tests."; exit 0 ;;
  fail) echo "Expected equality of these values"; exit 1 ;;
  web) echo "the web process ended (crashed)"; echo "Unsupported result type"; exit 1 ;;
  asan) echo "the web process ended (terminated)"; echo "==1==ERROR: AddressSanitizer: heap-use-after-free"; exit 1 ;;
  ubsan) echo "the web process ended (terminated)"; echo "shell.cpp:7:3: runtime error: load of null pointer"; exit 1 ;;
  signal) echo "the web process ended (crashed)"; kill -SEGV $$ ;;
  nodisplay) echo "window_fixture.hpp:52: Skipped"; echo "no display"; echo "[  SKIPPED ] 1 test"; exit 0 ;;
esac
EOF

failures=0
# name | runs of the stand-in | status | runs made | a line the output holds | the record's line
check() {
  name=$1 runs=$2 want_status=$3 want_count=$4 want_line=$5 want_record=$6
  rm -f "$work/count" "$work/reruns"
  output=$(WORK="$work" FAKE_RUNS="$runs" TOLVKA_SUITE_RERUNS="$work/reruns" \
    sh "$runner" sh "$work/program.sh" "--gtest_filter=ShellSuite.*" 2>&1)
  status=$?
  count=$(cat "$work/count")
  record=$(cat "$work/reruns" 2>/dev/null)
  problem=""
  [ "$status" = "$want_status" ] || problem="$problem status $status, expected $want_status;"
  [ "$count" = "$want_count" ] || problem="$problem $count runs, expected $want_count;"
  if [ -n "$want_line" ]; then
    printf '%s\n' "$output" | grep -qxF -- "$want_line" || problem="$problem no line '$want_line';"
  fi
  [ "$record" = "$want_record" ] || problem="$problem record '$record', expected '$want_record';"
  if [ -n "$problem" ]; then
    echo "FAIL $name:$problem"
    printf '%s\n' "$output" | sed 's/^/    /'
    failures=$((failures + 1))
  else
    echo "ok   $name"
  fi
}

again="window suite ShellSuite failed and runs once more: the web process ended (crashed)"
check "passes" "pass" 0 1 "" ""
check "a fault of the page" "fail fail" 1 1 "" ""
check "the engine gave way once" "web pass" 0 2 "--- $again" "$again; the second run passed"
check "the engine gave way twice" "web web" 1 2 "--- window suite ShellSuite: the second run failed (1)" \
  "$again; the second run failed (1)"
check "address sanitizer" "asan pass" 1 1 \
  "--- window suite ShellSuite: the test program crashed (a sanitizer reported: ==1==ERROR: AddressSanitizer: heap-use-after-free); it is not run again" ""
check "undefined behaviour" "ubsan pass" 1 1 \
  "--- window suite ShellSuite: the test program crashed (a sanitizer reported: shell.cpp:7:3: runtime error: load of null pointer); it is not run again" ""
check "a signal" "signal pass" 139 1 \
  "--- window suite ShellSuite: the test program crashed (ended by signal 11); it is not run again" ""
check "no display" "nodisplay pass" 1 1 \
  "--- window suite ShellSuite: its tests found no display and did not run" ""

[ "$failures" -eq 0 ]
