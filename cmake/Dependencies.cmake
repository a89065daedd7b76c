find_package(Threads REQUIRED)
find_package(OpenSSL 3 REQUIRED)
# Optional: md2blocks takes libcrypto in statically when the archive exists (libssl-dev has it).
find_library(ORBEL_LIBCRYPTO_STATIC NAMES libcrypto.a)
find_package(fmt REQUIRED)
# 3.37 or later: STRICT tables; FTS5 with the trigram tokenizer is checked by the storage tests.
find_package(SQLite3 3.37 REQUIRED)
find_package(PkgConfig REQUIRED)
# The one HTTP client of the application.
find_package(CURL REQUIRED)
# International domain names in URLs (UTS #46).
find_package(ICU REQUIRED COMPONENTS uc)
# Document pictures are proved valid by decoding them: PNG through libpng, JPEG through libjpeg.
find_package(PNG REQUIRED)
find_package(JPEG REQUIRED)
# The embedded front end is stored Brotli-compressed.
pkg_check_modules(BROTLIDEC REQUIRED IMPORTED_TARGET libbrotlidec)
# Knowledge sources: DOCX and PPTX are ZIP archives of XML (libzip, pugixml); PDF text comes from
# poppler's text device (its private headers), inside the isolated PDF worker process only.
pkg_check_modules(LIBZIP REQUIRED IMPORTED_TARGET libzip)
find_package(pugixml REQUIRED)
pkg_check_modules(POPPLER REQUIRED IMPORTED_TARGET poppler)
# The public copy of a shared document is read back as its readers read it: Markdown with
# cmark-gfm (its tables and strikethrough). cmark-gfm is also the Markdown event parser tests'
# structure oracle.
find_path(ORBEL_CMARK_GFM_INCLUDE cmark-gfm.h)
find_library(ORBEL_CMARK_GFM_LIB cmark-gfm)
find_library(ORBEL_CMARK_GFM_EXT_LIB cmark-gfm-extensions)
if(NOT ORBEL_CMARK_GFM_INCLUDE OR NOT ORBEL_CMARK_GFM_LIB OR NOT ORBEL_CMARK_GFM_EXT_LIB)
  message(FATAL_ERROR "cmark-gfm not found; install libcmark-gfm-dev and "
                      "libcmark-gfm-extensions-dev (scripts/install-deps)")
endif()
add_library(orbel_cmark_gfm INTERFACE)
target_include_directories(orbel_cmark_gfm SYSTEM INTERFACE ${ORBEL_CMARK_GFM_INCLUDE})
target_link_libraries(orbel_cmark_gfm INTERFACE ${ORBEL_CMARK_GFM_EXT_LIB} ${ORBEL_CMARK_GFM_LIB})
if(ORBEL_BUILD_TESTS)
  find_package(GTest REQUIRED)
  # The public copy's tests read its page with a tree builder the check does not use.
  pkg_check_modules(GUMBO REQUIRED IMPORTED_TARGET gumbo)
endif()
if(ORBEL_BUILD_TESTS OR ORBEL_BUILD_BENCH)
  # The loopback fakes of libs/orbel-testing stand on cpp-httplib, which Debian ships compiled:
  # its pkg-config flags must match that build.
  pkg_check_modules(CPP_HTTPLIB REQUIRED IMPORTED_TARGET GLOBAL cpp-httplib)
endif()
if(ORBEL_BUILD_BENCH)
  find_package(benchmark REQUIRED)
endif()

# BLAKE3: the reference C implementation that Debian's librust-blake3-dev ships as sources.
file(GLOB ORBEL_BLAKE3_DIRS LIST_DIRECTORIES true /usr/share/cargo/registry/blake3-*/c)
list(SORT ORBEL_BLAKE3_DIRS)
list(POP_BACK ORBEL_BLAKE3_DIRS ORBEL_BLAKE3_DIR)
if(NOT ORBEL_BLAKE3_DIR OR NOT EXISTS "${ORBEL_BLAKE3_DIR}/blake3.c")
  message(FATAL_ERROR "BLAKE3 C sources not found; install librust-blake3-dev (scripts/install-deps)")
endif()
set(ORBEL_BLAKE3_SOURCES
  ${ORBEL_BLAKE3_DIR}/blake3.c
  ${ORBEL_BLAKE3_DIR}/blake3_dispatch.c
  ${ORBEL_BLAKE3_DIR}/blake3_portable.c)
if(CMAKE_SYSTEM_PROCESSOR MATCHES "x86_64|AMD64")
  list(APPEND ORBEL_BLAKE3_SOURCES
    ${ORBEL_BLAKE3_DIR}/blake3_sse2_x86-64_unix.S
    ${ORBEL_BLAKE3_DIR}/blake3_sse41_x86-64_unix.S
    ${ORBEL_BLAKE3_DIR}/blake3_avx2_x86-64_unix.S
    ${ORBEL_BLAKE3_DIR}/blake3_avx512_x86-64_unix.S)
else()
  set(ORBEL_BLAKE3_DEFS BLAKE3_NO_SSE2 BLAKE3_NO_SSE41 BLAKE3_NO_AVX2 BLAKE3_NO_AVX512)
endif()
add_library(orbel_blake3 STATIC ${ORBEL_BLAKE3_SOURCES})
target_include_directories(orbel_blake3 SYSTEM PUBLIC ${ORBEL_BLAKE3_DIR})
target_compile_definitions(orbel_blake3 PRIVATE ${ORBEL_BLAKE3_DEFS})
set_target_properties(orbel_blake3 PROPERTIES POSITION_INDEPENDENT_CODE ON)
