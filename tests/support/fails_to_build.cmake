# Compiles SOURCE as written (it must build) and once with each name of
# MISFITS defined (each build must stop, and its messages must match EXPECT,
# so that it stopped for the reason the test is about). Arguments: CXX,
# SOURCE, INCLUDES (a list of folders), MISFITS (a list of names), EXPECT (a
# regular expression). A check without a misfit would pass by building only
# what fits, so an empty MISFITS fails it.
if(NOT MISFITS)
  message(FATAL_ERROR "no misfit named (MISFITS is empty): a check that builds only the fitting source cannot fail")
endif()
set(flags -std=gnu++23 -fsyntax-only)
foreach(folder IN LISTS INCLUDES)
  list(APPEND flags -I${folder})
endforeach()
execute_process(COMMAND ${CXX} ${flags} ${SOURCE} RESULT_VARIABLE fitting ERROR_VARIABLE fitting_text)
if(NOT fitting EQUAL 0)
  message(FATAL_ERROR "the source as written does not build:\n${fitting_text}")
endif()
foreach(name IN LISTS MISFITS)
  execute_process(COMMAND ${CXX} ${flags} -D${name} ${SOURCE} RESULT_VARIABLE misfit ERROR_VARIABLE misfit_text)
  if(misfit EQUAL 0)
    message(FATAL_ERROR "the source with ${name} was built")
  endif()
  if(NOT misfit_text MATCHES "${EXPECT}")
    message(FATAL_ERROR "the source with ${name} failed for another reason:\n${misfit_text}")
  endif()
endforeach()
