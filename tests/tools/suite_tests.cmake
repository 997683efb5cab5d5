# Writes one CTest entry per GoogleTest suite of a test program, run after it links:
#   cmake -DEXE=... -DOUT=... -DTIMEOUT=... -DLONG=A,B -P suite_tests.cmake
# A suite's cases run in one process, in order, as the program runs them on its own: a
# process per case added some 70 ms of start-up and page faults to each, about what most cost.
# LONG names suites that take far longer than their case count says: they start first.
cmake_minimum_required(VERSION 3.25)
string(REPLACE "," ";" LONG "${LONG}")
execute_process(COMMAND ${EXE} --gtest_list_tests
                OUTPUT_VARIABLE listing RESULT_VARIABLE status TIMEOUT 60)
if(NOT status EQUAL 0)
  message(FATAL_ERROR "${EXE} --gtest_list_tests failed (${status}):\n${listing}")
endif()
string(REPLACE ";" "\\;" listing "${listing}")
string(REPLACE "\n" ";" lines "${listing}")
set(suites)
foreach(line IN LISTS lines)
  string(REGEX REPLACE " *#.*" "" line "${line}")
  if(line MATCHES "^([^ ].*)\\.$")
    set(suite ${CMAKE_MATCH_1})
    list(APPEND suites ${suite})
    set(count_${suite} 0)
  elseif(line MATCHES "^  [^ ]")
    math(EXPR count_${suite} "${count_${suite}} + 1")
  endif()
endforeach()
set(script "")
foreach(suite IN LISTS suites)
  set(cost ${count_${suite}})
  if(suite IN_LIST LONG)
    set(cost 1000)
  endif()
  string(APPEND script
    "add_test([=[${suite}]=] [=[${EXE}]=] [=[--gtest_filter=${suite}.*]=])\n"
    "set_tests_properties([=[${suite}]=] PROPERTIES TIMEOUT ${TIMEOUT} COST ${cost} LABELS headless)\n")
endforeach()
file(WRITE ${OUT} "${script}")
