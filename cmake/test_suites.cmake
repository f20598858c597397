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

# add_test_suites(<target> <area> [COST <n>] [ENVIRONMENT <var=value>...])
#
# COST: how long a suite of the area runs, relatively. Without a record of an
# earlier run (a fresh clone), ctest starts the costliest entries first, so
# that the long window suites do not start last and leave the other cores idle.
function(add_test_suites target area)
  cmake_parse_arguments(PARSE_ARGV 2 arg "" "COST" "ENVIRONMENT")
  if(NOT arg_COST)
    set(arg_COST 0)
  endif()
  get_property(emulator TARGET ${target} PROPERTY CROSSCOMPILING_EMULATOR)
  set(base ${CMAKE_CURRENT_BINARY_DIR}/${target})
  file(GENERATE OUTPUT ${base}_suites.cmake CONTENT
"set(SUITES_EXECUTABLE [==[$<TARGET_FILE:${target}>]==])
set(SUITES_EMULATOR [==[${emulator}]==])
set(SUITES_AREA [==[${area}]==])
set(SUITES_ENVIRONMENT [==[${arg_ENVIRONMENT}]==])
set(SUITES_COST [==[${arg_COST}]==])
set(SUITES_WORKING_DIRECTORY [==[${CMAKE_CURRENT_BINARY_DIR}]==])
set(SUITES_LIST_FILE [==[${base}_suite_list.cmake]==])
include([==[${TOLVKA_TEST_SUITES_SCRIPT}]==])
")
  set_property(DIRECTORY APPEND PROPERTY TEST_INCLUDE_FILES ${base}_suites.cmake)
endfunction()
