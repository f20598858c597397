# One CTest entry per GoogleTest suite, named "<area>/<Suite>".
#
# A suite's cases run in one process (`--gtest_filter=<Suite>.*`): under the
# sanitizers a test process costs about half a CPU-second to start and end,
# which one process per case paid over a thousand times. The suites still run
# in parallel under `ctest -j`.
#
# The suites are listed when ctest reads the tests, by running the executable
# with `--gtest_list_tests` (through its CROSSCOMPILING_EMULATOR, if any); the
# list is kept beside the executable until the executable changes.

set(TOLVKA_TEST_SUITES_SCRIPT ${CMAKE_CURRENT_LIST_DIR}/test_suites_list.cmake)

# Slots of `ctest -j` per core: the README runs the tests with three times as
# many slots as the machine has cores. A suite takes the three slots of a
# core, unless it mostly waits (for a program it started, a peer's pause, a
# time-out under test); such a suite takes one, so three of them share a core
# and the suites that compute still have the cores to themselves.
set(TOLVKA_TEST_SLOTS_PER_CORE 3)

# add_test_suites(<target> <area> [COST <n>] [TIMEOUT <seconds>]
#                 [SUITE_TIMEOUTS <Suite>=<seconds>...] [SUITE_COSTS <Suite>=<n>...]
#                 [WAITING <Suite>...]
#                 [ENVIRONMENT <var=value>...])
#
# WAITING: the suites of the area that mostly wait; each takes one slot.
#
# COST: how long a suite of the area runs, relatively. Without a record of an
# earlier run (a fresh clone), ctest starts the costliest entries first, so
# that the long window suites do not start last and leave the other cores idle.
# SUITE_COSTS gives a long suite of an area of short ones a cost of its own.
#
# TIMEOUT: how long one suite of the area may run before ctest ends it and
# reports it by name (default 300 s); SUITE_TIMEOUTS gives a suite known to
# run longer a limit of its own. The limits hold on a loaded two-core machine
# under the sanitizers, with room to spare; a hang ends within them instead
# of holding the whole run for ctest's default of 25 minutes.
function(add_test_suites target area)
  cmake_parse_arguments(PARSE_ARGV 2 arg "" "COST;TIMEOUT" "ENVIRONMENT;SUITE_TIMEOUTS;SUITE_COSTS;WAITING")
  if(NOT arg_COST)
    set(arg_COST 0)
  endif()
  if(NOT arg_TIMEOUT)
    set(arg_TIMEOUT 300)
  endif()
  get_property(emulator TARGET ${target} PROPERTY CROSSCOMPILING_EMULATOR)
  set(base ${CMAKE_CURRENT_BINARY_DIR}/${target})
  file(GENERATE OUTPUT ${base}_suites.cmake CONTENT
"set(SUITES_EXECUTABLE [==[$<TARGET_FILE:${target}>]==])
set(SUITES_EMULATOR [==[${emulator}]==])
set(SUITES_AREA [==[${area}]==])
set(SUITES_ENVIRONMENT [==[${arg_ENVIRONMENT}]==])
set(SUITES_COST [==[${arg_COST}]==])
set(SUITES_TIMEOUT [==[${arg_TIMEOUT}]==])
set(SUITES_OWN_TIMEOUTS [==[${arg_SUITE_TIMEOUTS}]==])
set(SUITES_OWN_COSTS [==[${arg_SUITE_COSTS}]==])
set(SUITES_WAITING [==[${arg_WAITING}]==])
set(SUITES_SLOTS [==[${TOLVKA_TEST_SLOTS_PER_CORE}]==])
set(SUITES_WORKING_DIRECTORY [==[${CMAKE_CURRENT_BINARY_DIR}]==])
set(SUITES_LIST_FILE [==[${base}_suite_list.cmake]==])
include([==[${TOLVKA_TEST_SUITES_SCRIPT}]==])
")
  set_property(DIRECTORY APPEND PROPERTY TEST_INCLUDE_FILES ${base}_suites.cmake)
endfunction()
