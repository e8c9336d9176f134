# pxk_library(<name> [DEPS ...]): a static library from every .cc in the
# current folder. New files are picked up without touching CMake.
function(pxk_library name)
  cmake_parse_arguments(ARG "" "" "DEPS" ${ARGN})
  file(GLOB srcs CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*.cc)
  if(NOT srcs)
    set(srcs ${PROJECT_SOURCE_DIR}/cmake/empty.cc)
  endif()
  add_library(${name} STATIC ${srcs})
  target_include_directories(${name} PUBLIC ${PROJECT_SOURCE_DIR})
  target_link_libraries(${name} PUBLIC ${ARG_DEPS})
endfunction()

# Public test vectors kept in the repository with their licences.
set(PXK_TESTVECTORS_DIR "${PROJECT_SOURCE_DIR}/tests/crypto/vectors")

# A test's time-out is there to end a hang, not to time the test. The run
# tests that start the program a few hundred times take minutes when
# sanitized on a loaded machine, so sanitized builds give every test longer.
if(PXK_SANITIZE)
  set(PXK_TEST_TIMEOUT 1200)
else()
  set(PXK_TEST_TIMEOUT 300)
endif()

# The test code itself is built for a quick build, the code under test as
# its build type says: in an optimised build the tests and their fixtures
# take -Og in place of -O3 (the libraries and programs they test keep -O3),
# and every test target precompiles GoogleTest with the standard headers
# its files share.
option(PXK_TEST_PCH "Precompile GoogleTest and the common standard headers of the test targets" ON)
function(pxk_test_compile_options target)
  if(CMAKE_BUILD_TYPE STREQUAL "Release")
    target_compile_options(${target} PRIVATE -Og)
  endif()
  if(PXK_TEST_PCH)
    target_precompile_headers(${target} PRIVATE <gtest/gtest.h> <string> <vector> <map> <set> <memory>
                              <functional> <fstream> <sstream> <thread> <chrono> <algorithm> <cstdint> <cstring>)
  endif()
endfunction()

# pxk_test_suite(<name> DEPS ...): one GoogleTest executable from every
# .cc in the current folder.
function(pxk_test_suite name)
  cmake_parse_arguments(ARG "" "" "DEPS" ${ARGN})
  file(GLOB srcs CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*.cc)
  if(NOT srcs)
    return()
  endif()
  add_executable(${name} ${srcs})
  pxk_test_compile_options(${name})
  target_include_directories(${name} PRIVATE ${PROJECT_SOURCE_DIR} ${PROJECT_SOURCE_DIR}/tests)
  target_link_libraries(${name} PRIVATE ${ARG_DEPS} pxk_testsupport GTest::gtest GTest::gtest_main
                        OpenSSL::Crypto ZLIB::ZLIB Threads::Threads)
  target_compile_definitions(${name} PRIVATE
    PXK_TESTVECTORS_DIR="${PXK_TESTVECTORS_DIR}"
    PXK_SOURCE_DIR="${PROJECT_SOURCE_DIR}"
    PXK_BINARY_DIR="${PROJECT_BINARY_DIR}")
  # Test names without the parameter's printed value: ctest's cost file
  # splits its lines at blanks, so a name with a blank in it never gets its
  # time back, and a long parameterized test would start last.
  gtest_discover_tests(${name} DISCOVERY_TIMEOUT 60 NO_PRETTY_VALUES PROPERTIES TIMEOUT ${PXK_TEST_TIMEOUT})
endfunction()
