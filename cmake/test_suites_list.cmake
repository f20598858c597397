# Run by ctest while it reads the tests of one executable (see
# test_suites.cmake): adds a test per suite, listing the suites first when the
# executable is newer than the kept list.

if(NOT EXISTS "${SUITES_EXECUTABLE}")
  # Not built: one entry that fails and says so.
  add_test("${SUITES_AREA}/NOT_BUILT" "${SUITES_EXECUTABLE}")
  set_tests_properties("${SUITES_AREA}/NOT_BUILT" PROPERTIES TIMEOUT 60)
  return()
endif()

if(NOT EXISTS "${SUITES_LIST_FILE}" OR "${SUITES_EXECUTABLE}" IS_NEWER_THAN "${SUITES_LIST_FILE}")
  execute_process(
    COMMAND ${SUITES_EMULATOR} "${SUITES_EXECUTABLE}" --gtest_list_tests
    WORKING_DIRECTORY "${SUITES_WORKING_DIRECTORY}"
    OUTPUT_VARIABLE listing
    ERROR_VARIABLE listing_errors
    RESULT_VARIABLE listing_result
    TIMEOUT 120)
  if(NOT listing_result EQUAL 0)
    message(FATAL_ERROR
      "Listing the tests of ${SUITES_EXECUTABLE} failed (${listing_result}):\n${listing}${listing_errors}")
  endif()
  # A suite is a line without indentation that ends its name with a dot,
  # optionally followed by a comment (typed and parameterised suites).
  set(suites "")
  string(REPLACE "\n" ";" lines "${listing}")
  foreach(line IN LISTS lines)
    if(line MATCHES "^([A-Za-z_][A-Za-z0-9_/]*)\\.( .*)?$")
      list(APPEND suites "${CMAKE_MATCH_1}")
    endif()
  endforeach()
  if(NOT suites)
    message(FATAL_ERROR "${SUITES_EXECUTABLE} lists no tests:\n${listing}")
  endif()
  file(WRITE "${SUITES_LIST_FILE}" "set(SUITES [==[${suites}]==])\n")
endif()

include("${SUITES_LIST_FILE}")
# (ctest reads this without the project's policies: no if(IN_LIST).)
foreach(suite IN LISTS SUITES_WAITING)
  list(FIND SUITES "${suite}" found)
  if(found EQUAL -1)
    message(FATAL_ERROR "${SUITES_AREA}: the waiting suite ${suite} is no suite of ${SUITES_EXECUTABLE}")
  endif()
endforeach()
foreach(suite IN LISTS SUITES)
  set(name "${SUITES_AREA}/${suite}")
  set(timeout "${SUITES_TIMEOUT}")
  foreach(own IN LISTS SUITES_OWN_TIMEOUTS)
    if(own MATCHES "^${suite}=([0-9]+)$")
      set(timeout "${CMAKE_MATCH_1}")
    endif()
  endforeach()
  set(cost "${SUITES_COST}")
  foreach(own IN LISTS SUITES_OWN_COSTS)
    if(own MATCHES "^${suite}=([0-9]+)$")
      set(cost "${CMAKE_MATCH_1}")
    endif()
  endforeach()
  set(slots "${SUITES_SLOTS}")
  list(FIND SUITES_WAITING "${suite}" waiting)
  if(NOT waiting EQUAL -1)
    set(slots 1)
  endif()
  add_test("${name}" ${SUITES_EMULATOR} "${SUITES_EXECUTABLE}" "--gtest_filter=${suite}.*")
  set_tests_properties("${name}" PROPERTIES
    WORKING_DIRECTORY "${SUITES_WORKING_DIRECTORY}"
    ENVIRONMENT "${SUITES_ENVIRONMENT}"
    COST "${cost}"
    PROCESSORS "${slots}"
    TIMEOUT "${timeout}")
endforeach()
