# Project-wide warning set; applied per target so third-party C sources keep their own.
function(orbel_warnings target)
  target_compile_options(${target} PRIVATE
    $<$<COMPILE_LANGUAGE:CXX>:-Wall -Wextra -Wpedantic -Wshadow -Wnon-virtual-dtor
      -Wold-style-cast -Wcast-align -Woverloaded-virtual -Wnull-dereference -Wimplicit-fallthrough>
    $<$<COMPILE_LANGUAGE:C>:-Wall -Wextra>)
  # GCC 12 at -O2 reports copies inside libstdc++'s std::string (operator+ of a string and a
  # literal) as out of bounds, oversized or overlapping, depending on what got inlined (the
  # precompiled header changes it): a false positive of that release. Out-of-bounds accesses are
  # what the dev build's AddressSanitizer checks at run time.
  if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU" AND CMAKE_CXX_COMPILER_VERSION VERSION_LESS 13)
    target_compile_options(${target} PRIVATE
      $<$<AND:$<COMPILE_LANGUAGE:CXX>,$<NOT:$<CONFIG:Debug>>>:-Wno-array-bounds -Wno-stringop-overflow
        -Wno-stringop-overread -Wno-restrict>)
  endif()
  if(ORBEL_WERROR)
    target_compile_options(${target} PRIVATE -Werror)
  endif()
endfunction()

# A test executable: ctest runs it whole, in SHARDS processes (default 4) that GoogleTest splits
# the tests between, all labelled `label` (the subsystem). One process per test case would spend
# most of the run starting sanitized executables.
function(orbel_test target label)
  cmake_parse_arguments(T "" "SHARDS" "SOURCES;LIBS" ${ARGN})
  if(NOT T_SHARDS)
    set(T_SHARDS 4)
  endif()
  add_executable(${target} ${T_SOURCES})
  orbel_warnings(${target})
  # Test code is built with -Og in Debug (the dev preset builds everything so):
  # GoogleTest's macros make large functions that cost much more to compile at -O1. -O0 would
  # cost less still, but its stack frames overflow the tests of deeply nested records.
  target_compile_options(${target} PRIVATE $<$<CONFIG:Debug>:-Og> ${ORBEL_TEST_CODE_FLAGS})
  target_link_libraries(${target} PRIVATE ${T_LIBS} GTest::gtest GTest::gmock GTest::gtest_main)
  orbel_reuse_pch(${target} orbel-pch-test)
  math(EXPR last "${T_SHARDS} - 1")
  foreach(shard RANGE ${last})
    add_test(NAME ${target}.${shard} COMMAND ${target} --gtest_color=no)
    set_tests_properties(${target}.${shard} PROPERTIES
      LABELS ${label}
      TIMEOUT 1800
      ENVIRONMENT "GTEST_TOTAL_SHARDS=${T_SHARDS};GTEST_SHARD_INDEX=${shard}")
  endforeach()
endfunction()
