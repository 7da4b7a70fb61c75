# Snowball compiled into the static library `libstemmer`, UTF-8 stemmers only, from either
#
#   generated C  the tree Snowball's own `make dist_libstemmer_c` writes
#                (libstemmer_c-X.Y.Z, which the sdist carries): it needs nothing but a C
#                compiler, so it also cross-compiles as it is;
#   a release    snowball-X.Y.Z: the Snowball compiler (compiler/*.c) is built and run on
#                the build machine, even when cross-compiling, to turn the algorithms into
#                C, and libstemmer/mkmodules.pl (Perl) writes the module table.
#
# Either way the list of sources is the one mkmodules.pl writes (mkinc_utf8.mak), so
# that upstream stays the source of truth for what a libstemmer is made of; a file it
# names that is missing is named in the refusal. The runtime, the stemmers and the
# sb_stemmer_* API become one position-independent static library whose symbols are
# hidden, so that the extension exports none of them and never binds to (or is bound by)
# another libstemmer loaded in the same process.
#
# Included from cmake/Libstemmer.cmake with RADIKON_SNOWBALL_SOURCE set. A relative path
# is taken from the project's top directory. Every way this can fail at configure time
# ends with one message naming the path and what was wrong, and leaves nothing behind
# that a later run would pick up. Sets RADIKON_SNOWBALL_DIR, RADIKON_SNOWBALL_VERSION
# and RADIKON_SNOWBALL_SHA256 (a hash of the tree's content, which tells apart two trees
# that carry the same version).

enable_language(C)

set(radikon_snowball_expected
  "a Snowball source release (its .tar.gz tarball or the unpacked tree, holding "
  "compiler/header.h, libstemmer/modules.txt and libstemmer/mkmodules.pl) or the generated C "
  "that Snowball's `make dist_libstemmer_c` writes (holding mkinc_utf8.mak)")
string(CONCAT radikon_snowball_expected ${radikon_snowball_expected})

get_filename_component(radikon_snowball_path "${RADIKON_SNOWBALL_SOURCE}" ABSOLUTE
  BASE_DIR "${CMAKE_CURRENT_LIST_DIR}/..")

function(radikon_snowball_fail problem)
  message(FATAL_ERROR "RADIKON_SNOWBALL_SOURCE: ${radikon_snowball_path} ${problem}; "
    "expected ${radikon_snowball_expected}.")
endfunction()

# The kind of tree in dir: "generated", "release", or "" for neither.
function(radikon_snowball_kind dir result)
  if(EXISTS "${dir}/mkinc_utf8.mak")
    set(${result} generated PARENT_SCOPE)
  elseif(EXISTS "${dir}/compiler/header.h" AND EXISTS "${dir}/libstemmer/mkmodules.pl")
    set(${result} release PARENT_SCOPE)
  else()
    set(${result} "" PARENT_SCOPE)
  endif()
endfunction()

if(NOT EXISTS "${radikon_snowball_path}")
  radikon_snowball_fail("does not exist")
elseif(IS_DIRECTORY "${radikon_snowball_path}")
  set(RADIKON_SNOWBALL_DIR "${radikon_snowball_path}")
else()
  # A tarball is unpacked once per content into the build tree: into a scratch
  # directory first, which becomes the real one only once it has been checked.
  file(SHA256 "${radikon_snowball_path}" radikon_snowball_hash)
  string(SUBSTRING "${radikon_snowball_hash}" 0 16 radikon_snowball_hash)
  set(radikon_snowball_unpacked "${CMAKE_BINARY_DIR}/snowball-source/${radikon_snowball_hash}")
  if(NOT EXISTS "${radikon_snowball_unpacked}")
    set(scratch "${radikon_snowball_unpacked}.partial")
    file(REMOVE_RECURSE "${scratch}")
    file(MAKE_DIRECTORY "${scratch}")
    execute_process(COMMAND "${CMAKE_COMMAND}" -E tar xf "${radikon_snowball_path}"
      WORKING_DIRECTORY "${scratch}" RESULT_VARIABLE unpacked OUTPUT_QUIET ERROR_QUIET)
    file(GLOB top LIST_DIRECTORIES true "${scratch}/*")
    list(LENGTH top entries)
    set(kind "")
    if(unpacked EQUAL 0 AND entries EQUAL 1)
      radikon_snowball_kind("${top}" kind)
    endif()
    if(NOT kind)
      file(REMOVE_RECURSE "${scratch}")
      radikon_snowball_fail("is not a Snowball source release")
    endif()
    file(RENAME "${top}" "${radikon_snowball_unpacked}")
    file(REMOVE_RECURSE "${scratch}")
  endif()
  set(RADIKON_SNOWBALL_DIR "${radikon_snowball_unpacked}")
endif()

set(snowball_src "${RADIKON_SNOWBALL_DIR}")
set(snowball_gen "${CMAKE_BINARY_DIR}/snowball")
radikon_snowball_kind("${snowball_src}" radikon_snowball_kind)
if(NOT radikon_snowball_kind)
  radikon_snowball_fail("is not a Snowball source tree (it has neither compiler/header.h nor mkinc_utf8.mak)")
endif()

function(radikon_snowball_require)
  foreach(file IN LISTS ARGN)
    if(NOT EXISTS "${snowball_src}/${file}")
      radikon_snowball_fail("has no ${file}")
    endif()
  endforeach()
endfunction()
radikon_snowball_require(include/libstemmer.h examples/stemwords.c COPYING)

# Every file of the tree is an input: editing one (modules.txt, say) configures again,
# and all of them go into the content hash.
file(GLOB_RECURSE tree_files RELATIVE "${snowball_src}" LIST_DIRECTORIES false "${snowball_src}/*")
list(SORT tree_files)
set(tree_manifest "")
set(tree_paths "")
foreach(file IN LISTS tree_files)
  file(SHA256 "${snowball_src}/${file}" file_hash)
  string(APPEND tree_manifest "${file_hash}  ${file}\n")
  list(APPEND tree_paths "${snowball_src}/${file}")
endforeach()
string(SHA256 RADIKON_SNOWBALL_SHA256 "${tree_manifest}")
set_property(DIRECTORY "${CMAKE_SOURCE_DIR}" APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${tree_paths})
if(NOT IS_DIRECTORY "${radikon_snowball_path}")
  set_property(DIRECTORY "${CMAKE_SOURCE_DIR}" APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS
    "${radikon_snowball_path}")
endif()

# radikon_snowball_sources(MKINC OUT): the C sources mkinc_utf8.mak lists, in its order.
function(radikon_snowball_sources mkinc out)
  file(READ "${mkinc}" text)
  if(NOT text MATCHES "snowball_sources=([^=]*)\n\n")
    radikon_snowball_fail("has a mkinc_utf8.mak with no snowball_sources list")
  endif()
  string(REGEX MATCHALL "[^ \t\n\\\\]+\\.c" sources "${CMAKE_MATCH_1}")
  set(${out} ${sources} PARENT_SCOPE)
endfunction()

if(radikon_snowball_kind STREQUAL "generated")
  # --- Generated C: compiled as it is. -----------------------------------------------
  radikon_snowball_require(libstemmer/modules_utf8.h)
  radikon_snowball_sources("${snowball_src}/mkinc_utf8.mak" listed)
  set(library_sources)
  foreach(file IN LISTS listed)
    if(NOT EXISTS "${snowball_src}/${file}")
      radikon_snowball_fail("has no ${file}, which mkinc_utf8.mak lists")
    endif()
    list(APPEND library_sources "${snowball_src}/${file}")
  endforeach()
  # Each generated file names the Snowball that wrote it.
  list(FILTER listed INCLUDE REGEX "^src_c/")
  list(GET listed 0 first_stemmer)
  file(STRINGS "${snowball_src}/${first_stemmer}" version_line LIMIT_COUNT 1
    REGEX "by Snowball [0-9.]+")
  if(NOT version_line MATCHES "by Snowball ([0-9.]+[0-9])")
    radikon_snowball_fail("has no Snowball version in ${first_stemmer}")
  endif()
  set(RADIKON_SNOWBALL_VERSION "${CMAKE_MATCH_1}")
  add_custom_target(snowball_generated)
else()
  # --- A release: the compiler writes the stemmers, mkmodules.pl the module table. ----
  radikon_snowball_require(libstemmer/modules.txt libstemmer/libstemmer_c.in)
  file(STRINGS "${snowball_src}/compiler/header.h" version_line
    REGEX "^#define SNOWBALL_VERSION \"[0-9.]+\"")
  if(NOT version_line MATCHES "\"([0-9.]+)\"")
    radikon_snowball_fail("has no SNOWBALL_VERSION in compiler/header.h")
  endif()
  set(RADIKON_SNOWBALL_VERSION "${CMAKE_MATCH_1}")

  find_program(RADIKON_PERL perl)
  if(NOT RADIKON_PERL OR NOT EXISTS "${RADIKON_PERL}")
    message(FATAL_ERROR "RADIKON_SNOWBALL_SOURCE: building Snowball from ${radikon_snowball_path} "
      "needs Perl (for libstemmer/mkmodules.pl), and no perl was found: install it "
      "('apt-get install perl'), set RADIKON_PERL to its path, or build from the generated C "
      "(`make dist_libstemmer_c` in the release; the sdist carries it).")
  endif()
  # The module table and the source list, written at configure time (into a scratch
  # directory, moved into place once mkmodules.pl has succeeded).
  set(scratch "${snowball_gen}/libstemmer.partial")
  file(REMOVE_RECURSE "${scratch}")
  file(MAKE_DIRECTORY "${scratch}")
  execute_process(COMMAND "${RADIKON_PERL}" "${snowball_src}/libstemmer/mkmodules.pl"
      "${scratch}/modules_utf8.h" src_c "${snowball_src}/libstemmer/modules.txt"
      "${scratch}/mkinc_utf8.mak" utf8
    RESULT_VARIABLE written OUTPUT_QUIET ERROR_VARIABLE mkmodules_error)
  if(NOT written EQUAL 0)
    file(REMOVE_RECURSE "${scratch}")
    radikon_snowball_fail("has a libstemmer/modules.txt that mkmodules.pl refuses: ${mkmodules_error}")
  endif()
  file(MAKE_DIRECTORY "${snowball_gen}/libstemmer")
  foreach(file modules_utf8.h mkinc_utf8.mak)
    file(COPY_FILE "${scratch}/${file}" "${snowball_gen}/libstemmer/${file}" ONLY_IF_DIFFERENT)
  endforeach()
  file(REMOVE_RECURSE "${scratch}")
  set(MODULES_H modules_utf8.h)
  configure_file("${snowball_src}/libstemmer/libstemmer_c.in"
    "${snowball_gen}/libstemmer/libstemmer_utf8.c" @ONLY)

  # The compiler runs on the build machine: built as a target, or, when cross-compiling,
  # here and now with the build machine's own C compiler (RADIKON_HOST_CC, default cc).
  file(GLOB compiler_sources "${snowball_src}/compiler/*.c")
  if(CMAKE_CROSSCOMPILING)
    find_program(RADIKON_HOST_CC NAMES cc gcc clang REQUIRED)
    execute_process(COMMAND "${RADIKON_HOST_CC}" -O2 -o "${snowball_gen}/snowball-host" ${compiler_sources}
      RESULT_VARIABLE built ERROR_VARIABLE build_error)
    if(NOT built EQUAL 0)
      message(FATAL_ERROR "Building the Snowball compiler with ${RADIKON_HOST_CC} failed: ${build_error}")
    endif()
    set(snowball_compiler "${snowball_gen}/snowball-host")
    set(snowball_compiler_target)
  else()
    add_executable(snowball ${compiler_sources})
    set_target_properties(snowball PROPERTIES RUNTIME_OUTPUT_DIRECTORY "${snowball_gen}")
    set(snowball_compiler "$<TARGET_FILE:snowball>")
    set(snowball_compiler_target snowball)
  endif()

  # One stemmer per src_c/stem_UTF_8_<algorithm>.c of the list, from
  # algorithms/<algorithm>.sbl; generated into a scratch name and moved into place once
  # complete, so that a failed run leaves no half-written stemmer behind.
  radikon_snowball_sources("${snowball_gen}/libstemmer/mkinc_utf8.mak" listed)
  set(library_sources)
  set(stemmer_sources)
  foreach(file IN LISTS listed)
    if(file MATCHES "^src_c/stem_UTF_8_(.+)\\.c$")
      set(algorithm "${CMAKE_MATCH_1}")
      radikon_snowball_require("algorithms/${algorithm}.sbl")
      set(out "${snowball_gen}/src_c/stem_UTF_8_${algorithm}")
      set(partial "${snowball_gen}/partial/stem_UTF_8_${algorithm}")
      add_custom_command(OUTPUT "${out}.c" "${out}.h"
        COMMAND "${CMAKE_COMMAND}" -E make_directory "${snowball_gen}/partial" "${snowball_gen}/src_c"
        COMMAND "${snowball_compiler}" "${snowball_src}/algorithms/${algorithm}.sbl"
          -o "${partial}" -eprefix "${algorithm}_UTF_8_" -r ../runtime -u
        COMMAND "${CMAKE_COMMAND}" -E rename "${partial}.h" "${out}.h"
        COMMAND "${CMAKE_COMMAND}" -E rename "${partial}.c" "${out}.c"
        DEPENDS ${snowball_compiler_target} "${snowball_src}/algorithms/${algorithm}.sbl"
        COMMENT "Snowball: generating the ${algorithm} stemmer"
        VERBATIM)
      list(APPEND stemmer_sources "${out}.c")
      list(APPEND library_sources "${out}.c")
    elseif(file MATCHES "^libstemmer/")
      list(APPEND library_sources "${snowball_gen}/${file}")
    else()
      radikon_snowball_require("${file}")
      list(APPEND library_sources "${snowball_src}/${file}")
    endif()
  endforeach()
  # Generated by a target of their own, so that other targets built from the same files
  # (bench/CMakeLists.txt) can wait for it rather than run the generators a second time.
  add_custom_target(snowball_generated DEPENDS ${stemmer_sources})
endif()
message(STATUS "Compiling in Snowball ${RADIKON_SNOWBALL_VERSION} from ${radikon_snowball_path}")

# The library. Generated files include "../include/libstemmer.h" and "../runtime/...",
# which the tree's libstemmer/ directory resolves.
add_library(libstemmer STATIC ${library_sources})
add_dependencies(libstemmer snowball_generated)
target_include_directories(libstemmer PUBLIC "${snowball_src}/include" PRIVATE "${snowball_src}/libstemmer")
set_target_properties(libstemmer PROPERTIES
  POSITION_INDEPENDENT_CODE ON
  C_VISIBILITY_PRESET hidden
  ARCHIVE_OUTPUT_DIRECTORY "${snowball_gen}")
# -O3 with link-time optimisation, whatever the build type: measured with
# bench/l1_stem over the corpus vocabularies, it took 0.60-0.84 of the time of
# -O2 (upstream's and Debian's level), -O3 alone 0.86-0.91. The stemmers then
# inline into their caller, the extension's hot path included. The C++ compiler links
# them, so only when it is the C compiler's own kind and version: another one cannot
# read these objects (g++ cannot read clang's, clang++ not gcc's), and the stemmers
# would be left undefined.
target_compile_options(libstemmer PRIVATE $<IF:$<C_COMPILER_ID:MSVC>,/O2,-O3>)
set(RADIKON_SNOWBALL_IPO OFF)
if(CMAKE_C_COMPILER_ID STREQUAL CMAKE_CXX_COMPILER_ID
    AND CMAKE_C_COMPILER_VERSION VERSION_EQUAL CMAKE_CXX_COMPILER_VERSION)
  include(CheckIPOSupported)
  check_ipo_supported(RESULT RADIKON_SNOWBALL_IPO LANGUAGES C)
endif()
set_target_properties(libstemmer PROPERTIES INTERPROCEDURAL_OPTIMIZATION ${RADIKON_SNOWBALL_IPO})

# Snowball's own test program, linked to this library, for the conformance tests.
add_executable(stemwords "${snowball_src}/examples/stemwords.c")
target_link_libraries(stemwords PRIVATE libstemmer)
# Its link reads the library's link-time optimisation objects, which needs the link to be one
# too: GNU ld loads gcc's plugin by itself, clang's only when told (-flto).
set_target_properties(stemwords PROPERTIES RUNTIME_OUTPUT_DIRECTORY "${snowball_gen}"
  INTERPROCEDURAL_OPTIMIZATION ${RADIKON_SNOWBALL_IPO})

# RADIKON_SNOWBALL_SHARED (the development builds of the Makefile): the same sources also as
# a shared library with its symbols visible, snowball/libsnowball.so, for the tests that
# call the library directly (tests/reliability/oracle.py). It stays in the build tree.
option(RADIKON_SNOWBALL_SHARED "Also build the compiled-in Snowball as a shared library, for the tests" OFF)
if(RADIKON_SNOWBALL_SHARED)
  add_library(snowball_shared SHARED ${library_sources})
  add_dependencies(snowball_shared snowball_generated)
  target_include_directories(snowball_shared PRIVATE "${snowball_src}/include" "${snowball_src}/libstemmer")
  target_compile_options(snowball_shared PRIVATE -O2)
  set_target_properties(snowball_shared PROPERTIES OUTPUT_NAME snowball
    LIBRARY_OUTPUT_DIRECTORY "${snowball_gen}")
endif()
