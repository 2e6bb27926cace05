# Helpers that every package's CMakeLists.txt uses.
#
#   holvane_package(<name> SOURCES ... [DEPS ...])
#     The package's static library, target holvane_<name>, alias holvane::<name>.
#     Sources include each other from the package root: #include "base/error.h".
#   holvane_test(<name> SOURCES ... [DEPS ...] [LABELS ...] [TIMEOUT <seconds per case>]
#                [SERIAL <suite> ...])
#     A GoogleTest executable <name>. When ctest starts, each of its suites
#     becomes a CTest test "<name>:<Suite>" that runs the suite's cases in
#     one start of the program; with the label "netns" each case is a CTest
#     test "<Suite>.<Case>" of its own (HolvaneTestList.cmake). The cases of
#     a SERIAL suite never run beside each other (a suite whose cases each
#     load the machine on purpose, and assume it is theirs). A new test
#     case needs no CMake change; a new test program is one holvane_test.
#   holvane_fuzzer(<name> SOURCES ... [DEPS ...])
#     A libFuzzer target, built only in the fuzz build (HOLVANE_FUZZ).
#   holvane_keep_own_symbols(<program>)
#     The program exports no symbol of our static libraries (those it links
#     directly or through another): they stay inside it.

set(HOLVANE_PKG_ROOT ${CMAKE_SOURCE_DIR}/daemon/pkg)

function(holvane_add_folders)
  set(found)
  foreach(pattern IN LISTS ARGN)
    file(GLOB lists CONFIGURE_DEPENDS ${CMAKE_SOURCE_DIR}/${pattern})
    list(APPEND found ${lists})
  endforeach()
  list(SORT found)
  foreach(list_file IN LISTS found)
    get_filename_component(dir ${list_file} DIRECTORY)
    add_subdirectory(${dir})
  endforeach()
endfunction()

function(holvane_package name)
  cmake_parse_arguments(P "" "" "SOURCES;DEPS;PUBLIC_INCLUDES" ${ARGN})
  add_library(holvane_${name} STATIC ${P_SOURCES})
  add_library(holvane::${name} ALIAS holvane_${name})
  target_include_directories(holvane_${name} PUBLIC ${HOLVANE_PKG_ROOT} ${P_PUBLIC_INCLUDES})
  target_link_libraries(holvane_${name} PUBLIC ${P_DEPS})
endfunction()

function(holvane_test name)
  if(NOT HOLVANE_TESTS)
    return()
  endif()
  cmake_parse_arguments(T "" "TIMEOUT" "SOURCES;DEPS;LABELS;SERIAL" ${ARGN})
  add_executable(${name} ${T_SOURCES})
  target_include_directories(${name} PRIVATE ${HOLVANE_PKG_ROOT})
  target_link_libraries(${name} PRIVATE ${T_DEPS} GTest::gmock GTest::gtest_main)
  if(NOT T_TIMEOUT)
    set(T_TIMEOUT 300)
  endif()
  set(env "HOLVANE_SOURCE_DIR=${CMAKE_SOURCE_DIR};HOLVANE_BINARY_DIR=${CMAKE_BINARY_DIR};LSAN_OPTIONS=suppressions=${CMAKE_SOURCE_DIR}/cmake/lsan.supp")
  if(HOLVANE_TSAN)
    # Every process of a test (the daemons and bridges it starts too, which
    # inherit the environment) writes its reports to a file of its own in
    # tsan-reports as it makes them, so that those of a program ended by a
    # signal or whose exit status no test reads are found as well
    # (scripts/tsan.sh).
    list(APPEND env "TSAN_OPTIONS=suppressions=${CMAKE_SOURCE_DIR}/cmake/tsan.supp halt_on_error=0 log_path=${CMAKE_BINARY_DIR}/tsan-reports/report")
  endif()
  # The namespace labs' cases each take long, mostly waiting: one CTest
  # test per case, so that they run side by side. Every other program runs
  # one suite per start (see HolvaneTestList.cmake).
  # They also start first (a higher CTest cost): the longest of them takes
  # nearly as long as all the others together on eight cores, so one that
  # starts late ends the phase late.
  set(per_case 0)
  set(cost 0)
  if("netns" IN_LIST T_LABELS)
    set(per_case 1)
    set(cost 100)
  endif()
  set(include_file "${CMAKE_CURRENT_BINARY_DIR}/${name}_include.cmake")
  file(GENERATE OUTPUT "${include_file}" CONTENT
"set(HOLVANE_TEST_TARGET [==[${name}]==])
set(HOLVANE_TEST_PROGRAM [==[$<TARGET_FILE:${name}>]==])
set(HOLVANE_TEST_WORKDIR [==[${CMAKE_CURRENT_BINARY_DIR}]==])
set(HOLVANE_TEST_PER_CASE ${per_case})
set(HOLVANE_TEST_TIMEOUT ${T_TIMEOUT})
set(HOLVANE_TEST_LABELS [==[${T_LABELS}]==])
set(HOLVANE_TEST_ENVIRONMENT [==[${env}]==])
set(HOLVANE_TEST_COST ${cost})
set(HOLVANE_TEST_SERIAL [==[${T_SERIAL}]==])
set(HOLVANE_TEST_REPORTS [==[${CMAKE_BINARY_DIR}/test-reports]==])
include([==[${CMAKE_SOURCE_DIR}/cmake/HolvaneTestList.cmake]==])
")
  set_property(DIRECTORY APPEND PROPERTY TEST_INCLUDE_FILES "${include_file}")
endfunction()

function(holvane_fuzzer name)
  if(NOT HOLVANE_FUZZ)
    return()
  endif()
  cmake_parse_arguments(F "" "" "SOURCES;DEPS" ${ARGN})
  add_executable(${name} ${F_SOURCES})
  target_include_directories(${name} PRIVATE ${HOLVANE_PKG_ROOT})
  target_compile_options(${name} PRIVATE -fsanitize=fuzzer)
  target_link_options(${name} PRIVATE -fsanitize=fuzzer)
  target_link_libraries(${name} PRIVATE ${F_DEPS})
  set_property(GLOBAL APPEND PROPERTY HOLVANE_FUZZERS ${name})
endfunction()

# Our static libraries that `target` links, directly or through another,
# appended to the list named `out`.
function(_holvane_own_static_libraries target out)
  set(found ${${out}})
  get_target_property(aliased ${target} ALIASED_TARGET)
  if(aliased)
    set(target ${aliased})
  endif()
  get_target_property(deps ${target} INTERFACE_LINK_LIBRARIES)
  foreach(dep IN LISTS deps)
    if(NOT TARGET ${dep})
      continue()
    endif()
    get_target_property(real ${dep} ALIASED_TARGET)
    if(NOT real)
      set(real ${dep})
    endif()
    get_target_property(type ${real} TYPE)
    if(real MATCHES "^holvane_" AND type STREQUAL "STATIC_LIBRARY" AND NOT real IN_LIST found)
      list(APPEND found ${real})
      _holvane_own_static_libraries(${real} found)
    endif()
  endforeach()
  set(${out} ${found} PARENT_SCOPE)
endfunction()

# Named archive by archive rather than with --exclude-libs ALL, which would
# hide the sanitizer runtimes too: clang links them statically, and the
# shared libraries would then allocate with the C library's malloc what the
# program frees with the sanitizer's.
function(holvane_keep_own_symbols program)
  get_target_property(deps ${program} LINK_LIBRARIES)
  set(own)
  foreach(dep IN LISTS deps)
    if(TARGET ${dep})
      get_target_property(real ${dep} ALIASED_TARGET)
      if(NOT real)
        set(real ${dep})
      endif()
      if(real MATCHES "^holvane_" AND NOT real IN_LIST own)
        list(APPEND own ${real})
        _holvane_own_static_libraries(${real} own)
      endif()
    endif()
  endforeach()
  foreach(lib IN LISTS own)
    target_link_options(${program} PRIVATE "LINKER:--exclude-libs,$<TARGET_FILE_NAME:${lib}>")
  endforeach()
endfunction()
