# The CTest tests of one GoogleTest program (holvane_test in Holvane.cmake),
# read by ctest when it starts: the program lists its cases itself
# (--gtest_list_tests, kept beside the program until it is built again),
# and each suite becomes one CTest test that runs the suite's cases in one
# start of the program. A program whose cases each take long (the namespace
# labs, HOLVANE_TEST_PER_CASE) gets one CTest test per case instead, so that
# they run side by side. Every test writes its cases' results as GoogleTest
# XML under HOLVANE_TEST_REPORTS (scripts/tests.d/10-cpp.sh counts them).
#
# Set by the including file: HOLVANE_TEST_TARGET, HOLVANE_TEST_PROGRAM,
# HOLVANE_TEST_WORKDIR, HOLVANE_TEST_PER_CASE, HOLVANE_TEST_TIMEOUT (per
# case), HOLVANE_TEST_LABELS, HOLVANE_TEST_ENVIRONMENT, HOLVANE_TEST_COST,
# HOLVANE_TEST_SERIAL (suites whose cases share one CTest resource lock),
# HOLVANE_TEST_REPORTS.

set(_list "${HOLVANE_TEST_PROGRAM}.ctest.cmake")
if(NOT EXISTS "${HOLVANE_TEST_PROGRAM}")
  # Not built: a test that fails saying so.
  add_test("${HOLVANE_TEST_TARGET}:NOT_BUILT" "${HOLVANE_TEST_PROGRAM}")
  return()
endif()

if(NOT EXISTS "${_list}" OR "${HOLVANE_TEST_PROGRAM}" IS_NEWER_THAN "${_list}")
  execute_process(
    COMMAND "${HOLVANE_TEST_PROGRAM}" --gtest_list_tests
    WORKING_DIRECTORY "${HOLVANE_TEST_WORKDIR}"
    OUTPUT_VARIABLE _out
    ERROR_VARIABLE _err
    RESULT_VARIABLE _rc
    TIMEOUT 120)
  set(_text "")
  if(NOT _rc EQUAL 0)
    # A program that cannot list its cases fails as one test, with the
    # listing's own output.
    string(APPEND _text "add_test([==[${HOLVANE_TEST_TARGET}:LIST]==] [==[${HOLVANE_TEST_PROGRAM}]==] --gtest_list_tests)\n")
  else()
    # "Suite." lines, then "  Case" lines; a parameter's value follows as
    # a comment ("  # GetParam() = ..."), which may hold anything.
    string(REGEX REPLACE "[ ]+#[^\n]*" "" _out "${_out}")
    string(REPLACE "\n" ";" _lines "${_out}")
    set(_suite "")
    set(_suites "")
    foreach(_line IN LISTS _lines)
      if(_line MATCHES "^([A-Za-z0-9_/]+)\\.$")
        set(_suite "${CMAKE_MATCH_1}")
        if(_suite MATCHES "^DISABLED_")
          set(_suite "")
        else()
          list(APPEND _suites "${_suite}")
          set(_cases_${_suite} "")
        endif()
      elseif(_line MATCHES "^  ([A-Za-z0-9_/]+)$")
        set(_case "${CMAKE_MATCH_1}")
        if(NOT _suite STREQUAL "" AND NOT _case MATCHES "^DISABLED_")
          list(APPEND _cases_${_suite} "${_case}")
        endif()
      endif()
    endforeach()
    set(_env "${HOLVANE_TEST_ENVIRONMENT}")
    foreach(_suite IN LISTS _suites)
      list(LENGTH _cases_${_suite} _n)
      if(_n EQUAL 0)
        continue()
      endif()
      string(REPLACE "/" "_" _file "${_suite}")
      set(_lock "")
      # (list(FIND), not IN_LIST: ctest reads this file without the policy.)
      list(FIND HOLVANE_TEST_SERIAL "${_suite}" _serial)
      if(_serial GREATER -1)
        set(_lock " RESOURCE_LOCK [==[${HOLVANE_TEST_TARGET}:${_suite}]==]")
      endif()
      if(HOLVANE_TEST_PER_CASE)
        foreach(_case IN LISTS _cases_${_suite})
          string(REPLACE "/" "_" _case_file "${_case}")
          set(_name "${_suite}.${_case}")
          string(APPEND _text
            "add_test([==[${_name}]==] [==[${HOLVANE_TEST_PROGRAM}]==] [==[--gtest_filter=${_suite}.${_case}]==] "
            "[==[--gtest_output=xml:${HOLVANE_TEST_REPORTS}/${HOLVANE_TEST_TARGET}/${_file}.${_case_file}.xml]==])\n"
            "set_tests_properties([==[${_name}]==] PROPERTIES WORKING_DIRECTORY [==[${HOLVANE_TEST_WORKDIR}]==] "
            "TIMEOUT ${HOLVANE_TEST_TIMEOUT} ENVIRONMENT [==[${_env}]==] LABELS [==[${HOLVANE_TEST_LABELS}]==] "
            "COST ${HOLVANE_TEST_COST}${_lock} SKIP_REGULAR_EXPRESSION [==[\\[  SKIPPED \\]]==])\n")
        endforeach()
      else()
        # The suite's time limit: its cases' limits together, at most 20
        # minutes (no suite takes a fraction of that; a hung one is ended).
        math(EXPR _timeout "${HOLVANE_TEST_TIMEOUT} * ${_n}")
        if(_timeout GREATER 1200)
          set(_timeout 1200)
        endif()
        set(_name "${HOLVANE_TEST_TARGET}:${_suite}")
        string(APPEND _text
          "add_test([==[${_name}]==] [==[${HOLVANE_TEST_PROGRAM}]==] [==[--gtest_filter=${_suite}.*]==] "
          "[==[--gtest_output=xml:${HOLVANE_TEST_REPORTS}/${HOLVANE_TEST_TARGET}/${_file}.xml]==])\n"
          "set_tests_properties([==[${_name}]==] PROPERTIES WORKING_DIRECTORY [==[${HOLVANE_TEST_WORKDIR}]==] "
          "TIMEOUT ${_timeout} ENVIRONMENT [==[${_env}]==] LABELS [==[${HOLVANE_TEST_LABELS}]==] "
          "COST ${HOLVANE_TEST_COST}${_lock})\n")
      endif()
    endforeach()
  endif()
  file(WRITE "${_list}" "${_text}")
endif()
include("${_list}")
