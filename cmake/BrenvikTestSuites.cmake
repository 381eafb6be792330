# One ctest entry per GoogleTest suite, or per group of small suites, instead
# of one per test case.
#
# Every test executable is built with ASan and UBSan and weighs a few hundred
# megabytes; starting one, and the leak check when it exits, cost a quarter to
# half a second of CPU, while most test cases are over in milliseconds. One
# process per case spent most of the suite's time on those starts, and one per
# suite still spent about a third of it: most suites hold three or four cases.
# So suites that follow one another in an executable share an entry until it
# holds 24 cases or 8 suites; a large suite keeps an entry of its own. The
# entry's name lists its suites, so `ctest -R <suite>` still finds it, and
# GoogleTest reports each case in the entry's output. Cases that need a process
# of their own (a process-wide slot, a crash on purpose) fork a child themselves.
#
# The suites are listed when ctest starts (as GoogleTest's PRE_TEST discovery
# does), again only when the executable is newer than the last listing; the
# listing also records how many cases each executable holds, which
# scripts/test_summary.sh adds up after a run.

set(BRENVIK_SUITE_LISTER ${CMAKE_CURRENT_LIST_DIR}/brenvik_list_suites.cmake)

# brenvik_discover_test_suites(<target> [ENVIRONMENT <var=value>...] [TIMEOUT <s>])
function(brenvik_discover_test_suites target)
  cmake_parse_arguments(D "" "TIMEOUT" "ENVIRONMENT" ${ARGN})
  set(listing "${CMAKE_CURRENT_BINARY_DIR}/${target}_suites.cmake")
  set(include_file "${CMAKE_CURRENT_BINARY_DIR}/${target}_suites_include.cmake")
  file(GENERATE OUTPUT "${include_file}" CONTENT
"set(BRENVIK_SUITE_EXE [==[$<TARGET_FILE:${target}>]==])
set(BRENVIK_SUITE_PREFIX [==[${target}]==])
set(BRENVIK_SUITE_LISTING [==[${listing}]==])
set(BRENVIK_SUITE_ENV [==[${D_ENVIRONMENT}]==])
set(BRENVIK_SUITE_TIMEOUT [==[${D_TIMEOUT}]==])
include([==[${BRENVIK_SUITE_LISTER}]==])
")
  set_property(DIRECTORY APPEND PROPERTY TEST_INCLUDE_FILES "${include_file}")
endfunction()
