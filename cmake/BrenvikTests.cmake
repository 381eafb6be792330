# Test executables. Every test source includes GoogleTest and most include
# nlohmann/json and a good part of the standard library; under the sanitizers
# most of a test file's compile time goes into those headers and into code
# generation for the templates they instantiate again in every file. So the
# test executables share one precompiled header, and each is compiled as a unity
# build in batches of 32 (configure with -DBRENVIK_TEST_UNITY=OFF to compile
# test files one by one). The headers under test (the core's, the engine's)
# are parsed once per batch: measured on one core, a batch of 32 protocol
# tests took 65 % of the processor time of its two halves compiled apart, and
# a batch of 32 engine tests about 70 %; CI builds on two cores, which the larger
# batches still keep busy.
#
# Test sources are compiled without optimisation (BRENVIK_TEST_OPT): the code
# under test is the libraries', which keep the preset's level, and the
# optimiser's time on assertion macros and fixtures was a third of the suite's
# build under the sanitizers, for no gain in what the tests find.

option(BRENVIK_TEST_UNITY "Compile each test executable as a unity build" ON)
set(BRENVIK_TEST_UNITY_BATCH 32 CACHE STRING "Test sources per unity translation unit")
set(BRENVIK_TEST_OPT -O0 CACHE STRING "Optimisation flag of the test sources")

# Test sources carry no debug information (BRENVIK_TEST_DEBUG): a failed
# expectation reports its own file and line, and a sanitizer's stack trace
# still names every function, test or library. Line tables cost a test batch
# about a seventh of its compile time under the sanitizers, and make every
# test executable larger to link and to start; the sanitizer presets leave
# them out of the libraries as well.
set(BRENVIK_TEST_DEBUG -g0 CACHE STRING "Debug-information flag of the test sources")

# Under the sanitizers the test sources leave out three of UBSan's checks:
# null, alignment and vptr. Unoptimised, those put a check and its static
# descriptor on nearly every member access of the test code, which was two
# thirds of a test batch's compile time beside ASan and 90 % of each test
# executable's initialised data, paged in and scanned for leaks by every one
# of the suite's short-lived processes. The libraries under test keep every
# check; a null dereference in test code still stops the test under ASan.
set(BRENVIK_TEST_FLAGS ${BRENVIK_TEST_OPT} ${BRENVIK_TEST_DEBUG})
if(BRENVIK_SANITIZE)
  list(APPEND BRENVIK_TEST_FLAGS -fno-sanitize=null,alignment,vptr)
endif()

# Test executables compiled file by file, and test files compiled alone: they
# define helpers of the same name as another file of their executable, which one
# translation unit cannot hold. A test file keeps its helpers, fixtures and
# tests in a namespace named after the file, so that it can share a batch; a
# file compiled alone costs its own parse of GoogleTest and the headers under
# test, so this list is for files that cannot follow that rule yet.
set(BRENVIK_TEST_UNITY_OFF)
set(BRENVIK_TEST_UNITY_SKIP
  bindings/received_message_json_test.cpp)

add_library(brenvik_test_support INTERFACE)
target_include_directories(brenvik_test_support INTERFACE ${CMAKE_SOURCE_DIR}/tests/common)
target_compile_definitions(brenvik_test_support INTERFACE
  BRENVIK_VECTORS_DEFAULT="${BRENVIK_VECTORS_DEFAULT}"
  BRENVIK_STANDARDS_DEFAULT="${BRENVIK_STANDARDS_DEFAULT}")
target_link_libraries(brenvik_test_support INTERFACE
  GTest::gtest GTest::gmock GTest::gtest_main nlohmann_json::nlohmann_json)

# The owner of the shared precompiled header: an executable like the tests, so
# that it is compiled with the same code-model flags (-fPIE) as they are.
add_executable(brenvik_test_pch ${CMAKE_SOURCE_DIR}/cmake/test_pch_main.cpp)
target_link_libraries(brenvik_test_pch PRIVATE brenvik_test_support)
# Same level as the tests that reuse the header (GCC refuses a mismatch).
target_compile_options(brenvik_test_pch PRIVATE ${BRENVIK_TEST_FLAGS})
target_precompile_headers(brenvik_test_pch PRIVATE
  <gtest/gtest.h> <gmock/gmock.h> <nlohmann/json.hpp>
  <algorithm> <array> <chrono> <cstdint> <cstring> <filesystem> <fstream> <functional>
  <map> <memory> <optional> <set> <span> <sstream> <string> <string_view>
  <unordered_map> <utility> <variant> <vector>)

# Every test suite runs in a process of its own, most in well under a second:
# a test executable is linked at a fixed address (no PIE), which spares the
# dynamic loader the relocation of a few hundred megabytes of sanitized code
# and debug tables on each of those starts (about a third of a short test's
# time).
function(brenvik_test_link target)
  target_link_options(${target} PRIVATE -no-pie)
endfunction()

include(${CMAKE_CURRENT_LIST_DIR}/BrenvikTestSuites.cmake)

# brenvik_add_test(<name> SOURCES <file>... LIBS <target>...)
# One test executable, one ctest entry per GoogleTest suite of it
# (cmake/BrenvikTestSuites.cmake), found when ctest runs.
function(brenvik_add_test name)
  cmake_parse_arguments(T "" "" "SOURCES;LIBS" ${ARGN})
  add_executable(${name} ${T_SOURCES})
  target_link_libraries(${name} PRIVATE ${T_LIBS} brenvik_test_support)
  target_precompile_headers(${name} REUSE_FROM brenvik_test_pch)
  target_compile_options(${name} PRIVATE ${BRENVIK_TEST_FLAGS})
  brenvik_test_link(${name})
  if(BRENVIK_TEST_UNITY AND NOT name IN_LIST BRENVIK_TEST_UNITY_OFF)
    set_target_properties(${name} PROPERTIES
      UNITY_BUILD ON UNITY_BUILD_BATCH_SIZE ${BRENVIK_TEST_UNITY_BATCH})
    foreach(f IN LISTS BRENVIK_TEST_UNITY_SKIP)
      set_source_files_properties(${CMAKE_SOURCE_DIR}/tests/${f}
        TARGET_DIRECTORY ${name} PROPERTIES SKIP_UNITY_BUILD_INCLUSION ON)
    endforeach()
  endif()
  brenvik_discover_test_suites(${name}
    ENVIRONMENT "BRENVIK_VECTORS=${BRENVIK_VECTORS_DEFAULT}" "BRENVIK_PYTHON=${BRENVIK_PYTHON}")
endfunction()

# One test executable per area folder (tests/<dir>/), linked to the library that
# compiles src/<dir>/.
function(brenvik_add_area_tests)
  get_property(pairs GLOBAL PROPERTY BRENVIK_AREA_DIRS)
  foreach(entry IN LISTS pairs)
    string(REPLACE "=" ";" pair ${entry})
    list(GET pair 0 dir)
    list(GET pair 1 lib)
    file(GLOB_RECURSE tsrcs CONFIGURE_DEPENDS ${CMAKE_SOURCE_DIR}/tests/${dir}/*.cpp)
    if(tsrcs)
      brenvik_add_test(test_${dir} SOURCES ${tsrcs} LIBS ${lib})
    endif()
  endforeach()
endfunction()
