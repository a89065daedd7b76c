# One precompiled header per kind of target, built once and reused by every target of that kind:
# a header per target cost a compile of GoogleTest (or the standard headers) each, about a
# twentieth of the dev build, and 100-200 MB of disk apiece. GCC takes a reused header only when
# the flags that shape code match, so the owners below get exactly the flags of their users
# (orbel_warnings, and -Og and ORBEL_TEST_CODE_FLAGS for tests); macros a user defines on top do
# not matter, since the headers read none of ours.
set(ORBEL_PCH_SOURCE ${CMAKE_BINARY_DIR}/orbel_pch_owner.cpp)
if(NOT EXISTS ${ORBEL_PCH_SOURCE})
  file(WRITE ${ORBEL_PCH_SOURCE} "// Owner of a shared precompiled header; compiles to nothing.\n")
endif()

add_library(orbel-pch-lib OBJECT ${ORBEL_PCH_SOURCE})
orbel_warnings(orbel-pch-lib)
target_precompile_headers(orbel-pch-lib PRIVATE
  <string> <string_view> <vector> <optional> <expected> <cstdint> <memory> <span> <mutex>)

if(ORBEL_BUILD_TESTS)
  add_library(orbel-pch-test OBJECT ${ORBEL_PCH_SOURCE})
  orbel_warnings(orbel-pch-test)
  target_compile_options(orbel-pch-test PRIVATE $<$<CONFIG:Debug>:-Og> ${ORBEL_TEST_CODE_FLAGS})
  target_link_libraries(orbel-pch-test PRIVATE GTest::gtest GTest::gmock)
  target_precompile_headers(orbel-pch-test PRIVATE
    <gtest/gtest.h> <gmock/gmock.h> <string> <string_view> <vector> <optional> <expected>)
endif()

function(orbel_reuse_pch target owner)
  target_precompile_headers(${target} REUSE_FROM ${owner})
endfunction()
