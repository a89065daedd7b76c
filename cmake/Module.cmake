# orbel_module(): one static library of the project and, when tests are built, its test
# executable, registered with ctest under one label.
#
#   orbel_module(<target>
#     SOURCE_DIR <dir>          every *.cpp below it (recursively) forms the library
#     [INCLUDE_DIRS <dir>...]   public include directories
#     [PRIVATE_INCLUDE_DIRS <dir>...]
#     [DEPS <target>...]        public link dependencies
#     [PRIVATE_DEPS <target>...]
#     [TEST_DIR <dir>]          every *_test.cpp below it (recursively) forms <target>-tests
#     [TEST_SOURCES <file>...]  further sources of the test executable (support code)
#     [TEST_DEPS <target>...]   further link dependencies of the test executable
#     [LABEL <label>])          the ctest label of its tests (the subsystem)
#
# Every library gets the project's warnings and the shared precompiled header set; its tests
# link GoogleTest (see orbel_test).
function(orbel_module target)
  cmake_parse_arguments(M ""
    "SOURCE_DIR;TEST_DIR;LABEL"
    "INCLUDE_DIRS;PRIVATE_INCLUDE_DIRS;DEPS;PRIVATE_DEPS;TEST_SOURCES;TEST_DEPS" ${ARGN})
  file(GLOB_RECURSE sources CONFIGURE_DEPENDS ${M_SOURCE_DIR}/*.cpp)
  add_library(${target} STATIC ${sources})
  if(M_INCLUDE_DIRS)
    target_include_directories(${target} PUBLIC ${M_INCLUDE_DIRS})
  endif()
  if(M_PRIVATE_INCLUDE_DIRS)
    target_include_directories(${target} PRIVATE ${M_PRIVATE_INCLUDE_DIRS})
  endif()
  target_link_libraries(${target} PUBLIC ${M_DEPS} PRIVATE ${M_PRIVATE_DEPS})
  orbel_warnings(${target})
  orbel_reuse_pch(${target} orbel-pch-lib)
  if(ORBEL_BUILD_TESTS AND M_TEST_DIR)
    file(GLOB_RECURSE tests CONFIGURE_DEPENDS ${M_TEST_DIR}/*_test.cpp)
    if(tests)
      orbel_test(${target}-tests ${M_LABEL} SOURCES ${tests} ${M_TEST_SOURCES}
        LIBS ${target} ${M_TEST_DEPS})
    endif()
  endif()
endfunction()
