# The library is cut into areas (src/<dir>/), each built as one static library
# that sees only the headers of the areas it may use: those it names in DEPS and,
# through them, the ones below. Every area folder is reached through an include
# root of its own (<build>/include-roots/<dir>/<dir> -> src/<dir>), so that an
# include of a higher layer's header fails to compile instead of linking by
# accident. The layering is what the DEPS of the brenvik_area() lines say
# (util <- crypto <- rfc9420 / kesu <- core, sealed, transport, router,
# reliability <- mls, nostr, store, services, datastore, telemetry <- protocol
# <- bindings); scripts/check_layering.py reads the same lines.

set(BRENVIK_INCLUDE_ROOTS ${CMAKE_BINARY_DIR}/include-roots)

# The include root of one area folder; created at configure time.
function(brenvik_area_include_root dir out_var)
  set(root ${BRENVIK_INCLUDE_ROOTS}/${dir})
  file(MAKE_DIRECTORY ${root})
  file(CREATE_LINK ${CMAKE_SOURCE_DIR}/src/${dir} ${root}/${dir} SYMBOLIC)
  set(${out_var} ${root} PARENT_SCOPE)
endfunction()

# brenvik_area(<target> DIRS <src folder>... [DEPS <target>...] [ALL_BELOW])
#
# One static library from every source under src/<dir>/ (picked up by glob, so
# that adding a file needs no build edit), or an interface library while the
# folders hold no sources yet, so that dependents can already name it. The test
# executable of each folder (tests/<dir>/) is made later by
# brenvik_add_area_tests() and linked to this target. ALL_BELOW adds every area
# declared before this one to DEPS: the protocol core may use every area below
# it, so a new area is one brenvik_area() line above the core's.
function(brenvik_area name)
  cmake_parse_arguments(A "ALL_BELOW" "" "DIRS;DEPS" ${ARGN})
  if(A_ALL_BELOW)
    get_property(below GLOBAL PROPERTY BRENVIK_AREA_TARGETS)
    list(REVERSE below)
    list(PREPEND A_DEPS ${below})
  endif()
  set(srcs "")
  set(roots "")
  foreach(d IN LISTS A_DIRS)
    file(GLOB_RECURSE s CONFIGURE_DEPENDS ${CMAKE_SOURCE_DIR}/src/${d}/*.cpp ${CMAKE_SOURCE_DIR}/src/${d}/*.c)
    list(APPEND srcs ${s})
    if(IS_DIRECTORY ${CMAKE_SOURCE_DIR}/src/${d})
      brenvik_area_include_root(${d} root)
      list(APPEND roots ${root})
    endif()
    set_property(GLOBAL APPEND PROPERTY BRENVIK_AREA_DIRS "${d}=${name}")
  endforeach()
  if(srcs)
    add_library(${name} STATIC ${srcs})
    brenvik_unity(${name})
    target_include_directories(${name} PUBLIC ${roots})
    target_link_libraries(${name} PUBLIC ${A_DEPS})
  else()
    add_library(${name} INTERFACE)
    target_include_directories(${name} INTERFACE ${roots})
    target_link_libraries(${name} INTERFACE ${A_DEPS})
  endif()
  set_property(GLOBAL APPEND PROPERTY BRENVIK_AREA_TARGETS ${name})
endfunction()

# Unity builds: the sources of each library are compiled in batches, each
# batch one translation unit, so that the headers they share (the standard
# library, JSON, the core's and the facade's large headers) are parsed once per
# batch instead of once per source. A file-local name must therefore be unique
# within its library (two sources of one batch cannot both define a
# `kLogTarget` in their anonymous namespaces). Batches of 32: on two cores the
# protocol library's twelve batches of 16, merged in pairs, took 70 % of their
# summed processor time (the libraries are built three times in CI: under the
# sanitizers, under ThreadSanitizer and optimised for the demo), at about
# 1.8 GB for the largest batch. Configure with -DBRENVIK_UNITY=OFF to compile
# source by source, or a smaller BRENVIK_UNITY_BATCH for quicker rebuilds of
# one edited file.
option(BRENVIK_UNITY "Compile the libraries in unity batches" ON)
set(BRENVIK_UNITY_BATCH 32 CACHE STRING "Library sources per unity translation unit")

function(brenvik_unity target)
  if(BRENVIK_UNITY)
    set_target_properties(${target} PROPERTIES
      UNITY_BUILD ON UNITY_BUILD_BATCH_SIZE ${BRENVIK_UNITY_BATCH})
  endif()
endfunction()

# brenvik_share_heavy_header(<target> <header> [<more headers>...])
#
# For a header that most of a target's sources include and that costs seconds
# to parse. In a unity build, the sources that include <header> are put first,
# so that they fill whole batches and each batch parses it once. Otherwise they
# get a precompiled header of <header> (and the further headers, included after
# it); the other sources are left out of it, because loading a large
# precompiled header costs GCC a few seconds per translation unit, more than a
# small source takes to compile. Decided when CMake configures: a source that
# later stops including the header still compiles, only without the gain.
# UNITY_TOO gives the unity batches the precompiled header as well, for a
# header whose parse is a large share of every batch: with the core's header,
# a batch of 32 core sources under the sanitizers took a third of the
# processor time less, the precompiled header's own build included.
function(brenvik_share_heavy_header target header)
  cmake_parse_arguments(H "UNITY_TOO" "" "" ${ARGN})
  get_target_property(srcs ${target} SOURCES)
  get_target_property(dir ${target} SOURCE_DIR)
  set(includers "")
  set(others "")
  foreach(src IN LISTS srcs)
    set(path ${src})
    if(NOT src MATCHES "^\\$<" AND NOT IS_ABSOLUTE ${src})
      set(path ${dir}/${src})
    endif()
    set(hit "")
    if(NOT src MATCHES "^\\$<" AND EXISTS ${path})
      file(STRINGS ${path} hit REGEX "^#include \"${header}\"")
    endif()
    if(hit)
      list(APPEND includers ${src})
    else()
      list(APPEND others ${src})
    endif()
  endforeach()
  set(headers "\"${header}\"")
  foreach(extra IN LISTS H_UNPARSED_ARGUMENTS)
    list(APPEND headers ${extra})
  endforeach()
  if(BRENVIK_UNITY)
    set_property(TARGET ${target} PROPERTY SOURCES ${includers} ${others})
    if(H_UNITY_TOO)
      target_precompile_headers(${target} PRIVATE ${headers})
    endif()
    return()
  endif()
  target_precompile_headers(${target} PRIVATE ${headers})
  foreach(src IN LISTS others)
    if(NOT src MATCHES "^\\$<")
      set_source_files_properties(${src} TARGET_DIRECTORY ${target}
        PROPERTIES SKIP_PRECOMPILE_HEADERS ON)
    endif()
  endforeach()
endfunction()

# brenvik_check_thread_safety(<target>...)
#
# Clang checks the lock annotations of util/thread_annotations.h while it
# compiles these targets: an access to a GUARDED_BY member without its mutex,
# or a call of a REQUIRES function without the lock, fails the build. Other
# compilers ignore the annotations; for a build of theirs the ctest entry
# thread_safety (scripts/check_thread_safety.py) runs the same analysis with
# Clang over every translation unit the build did not check.
function(brenvik_check_thread_safety)
  if(CMAKE_CXX_COMPILER_ID STREQUAL "Clang")
    foreach(target IN LISTS ARGN)
      target_compile_options(${target} PRIVATE -Wthread-safety -Werror=thread-safety)
    endforeach()
  endif()
endfunction()
