# Compiles misfit_table.cpp as written (it must build) and with MISFIT (the
# build must stop on the row whose member does not fit its presence).
# Arguments: CXX, SOURCE, INCLUDES (a list of folders).
set(flags -std=gnu++23 -fsyntax-only)
foreach(folder IN LISTS INCLUDES)
  list(APPEND flags -I${folder})
endforeach()
execute_process(COMMAND ${CXX} ${flags} ${SOURCE} RESULT_VARIABLE fitting ERROR_VARIABLE fitting_text)
if(NOT fitting EQUAL 0)
  message(FATAL_ERROR "the fitting table does not build:\n${fitting_text}")
endif()
execute_process(COMMAND ${CXX} ${flags} -DMISFIT ${SOURCE} RESULT_VARIABLE misfit ERROR_VARIABLE misfit_text)
if(misfit EQUAL 0)
  message(FATAL_ERROR "a table whose member does not fit its presence was built")
endif()
if(NOT misfit_text MATCHES "member_type_does_not_fit_its_presence")
  message(FATAL_ERROR "the misfit table failed for another reason:\n${misfit_text}")
endif()
