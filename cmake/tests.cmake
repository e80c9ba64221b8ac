# SPDX-License-Identifier: GPL-2.0-or-later
# How the test programs run under CTest.
#
# Every test program uses the same fixed socket paths in /tmp (the modules' own, which tests cannot move), so
# two of them must never share one /tmp. Where this machine lets a test have namespaces of its own (root, as
# in CI), each runs through app/tests/support/run-private.sh: its own /tmp, loopback, HOME and X display, and
# CTest runs them side by side. Elsewhere they run as they are and take a lock for each group of socket paths
# they use, so that CTest runs the tests of one group one after another.
#
# MORVASK_PRIVATE_TESTS: AUTO (try the namespaces at configure time), ON or OFF.
set(MORVASK_PRIVATE_TESTS AUTO CACHE STRING "Run each test in namespaces of its own (AUTO, ON, OFF)")
set_property(CACHE MORVASK_PRIVATE_TESTS PROPERTY STRINGS AUTO ON OFF)

set(morvask_test_launcher "${PROJECT_SOURCE_DIR}/app/tests/support/run-private.sh")
if(MORVASK_PRIVATE_TESTS STREQUAL "AUTO")
  execute_process(COMMAND "${morvask_test_launcher}" --probe RESULT_VARIABLE _probe OUTPUT_QUIET ERROR_QUIET
                  TIMEOUT 30)
  if(_probe EQUAL 0)
    set(morvask_private_tests ON)
  else()
    set(morvask_private_tests OFF)
  endif()
else()
  set(morvask_private_tests ${MORVASK_PRIVATE_TESTS})
endif()
if(morvask_private_tests)
  message(STATUS "Tests: each in namespaces of its own, side by side")
else()
  message(STATUS "Tests: the ones that share socket paths one after another (no namespaces here)")
endif()

# morvask_add_test(NAME name COMMAND program [args...] [SOCKETS lock...] [PROPERTIES property value...])
#   program: an executable target or a file. SOCKETS: the groups of fixed socket paths the test uses, taken
#   as CTest resource locks when the test cannot have a /tmp of its own. PROPERTIES: set_tests_properties'.
function(morvask_add_test)
  cmake_parse_arguments(PARSE_ARGV 0 arg "" "NAME" "COMMAND;SOCKETS;PROPERTIES")
  list(POP_FRONT arg_COMMAND program)
  if(TARGET ${program})
    set(program "$<TARGET_FILE:${program}>")
  endif()
  if(morvask_private_tests)
    add_test(NAME ${arg_NAME} COMMAND "${morvask_test_launcher}" "${program}" ${arg_COMMAND})
  else()
    add_test(NAME ${arg_NAME} COMMAND "${program}" ${arg_COMMAND})
  endif()
  if(arg_PROPERTIES)
    set_tests_properties(${arg_NAME} PROPERTIES ${arg_PROPERTIES})
  endif()
  if(arg_SOCKETS AND NOT morvask_private_tests)
    set_property(TEST ${arg_NAME} APPEND PROPERTY RESOURCE_LOCK ${arg_SOCKETS})
  endif()
endfunction()

# morvask_add_seam_check(NAME name OBJECTS object_library SYMBOLS symbol...)
#   A test that each of SYMBOLS, wrapped with -Wl,--wrap= around the objects of object_library, still sees the
#   calls it is there for: a wrapped function of the modules' own code must be defined in another object file
#   than every call of it (app/tests/support/check-seams.sh; docs/developing.md, "The link-time seams").
function(morvask_add_seam_check)
  cmake_parse_arguments(PARSE_ARGV 0 arg "" "NAME;OBJECTS" "SYMBOLS")
  list(JOIN arg_SYMBOLS "," symbols)
  add_test(NAME ${arg_NAME} COMMAND "${PROJECT_SOURCE_DIR}/app/tests/support/check-seams.sh" "${symbols}"
                                    "$<TARGET_OBJECTS:${arg_OBJECTS}>")
endfunction()
