# Helpers that every package's CMakeLists.txt uses.
#
#   holvane_package(<name> SOURCES ... [DEPS ...])
#     The package's static library, target holvane_<name>, alias holvane::<name>.
#     Sources include each other from the package root: #include "base/error.h".
#   holvane_test(<name> SOURCES ... [DEPS ...] [LABELS ...])
#     A GoogleTest executable <name>; every test case becomes a CTest test.
#   holvane_fuzzer(<name> SOURCES ... [DEPS ...])
#     A libFuzzer target, built only in the fuzz build (HOLVANE_FUZZ).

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
  cmake_parse_arguments(T "" "TIMEOUT" "SOURCES;DEPS;LABELS" ${ARGN})
  add_executable(${name} ${T_SOURCES})
  target_include_directories(${name} PRIVATE ${HOLVANE_PKG_ROOT})
  target_link_libraries(${name} PRIVATE ${T_DEPS} GTest::gmock GTest::gtest_main)
  if(NOT T_TIMEOUT)
    set(T_TIMEOUT 300)
  endif()
  set(env "HOLVANE_SOURCE_DIR=${CMAKE_SOURCE_DIR};HOLVANE_BINARY_DIR=${CMAKE_BINARY_DIR};LSAN_OPTIONS=suppressions=${CMAKE_SOURCE_DIR}/cmake/lsan.supp")
  if(HOLVANE_TSAN)
    list(APPEND env "TSAN_OPTIONS=suppressions=${CMAKE_SOURCE_DIR}/cmake/tsan.supp halt_on_error=0")
  endif()
  set(props TIMEOUT ${T_TIMEOUT} ENVIRONMENT "${env}")
  if(T_LABELS)
    list(APPEND props LABELS "${T_LABELS}")
  endif()
  gtest_discover_tests(${name}
    DISCOVERY_MODE PRE_TEST
    DISCOVERY_TIMEOUT 60
    PROPERTIES ${props})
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
