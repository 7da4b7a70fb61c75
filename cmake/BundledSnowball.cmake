# Snowball compiled from a source release into the static library `libstemmer`,
# the way upstream's GNUmakefile builds libstemmer.a, UTF-8 stemmers only:
#
#   1. the Snowball compiler (compiler/*.c) is built as a host tool;
#   2. it turns algorithms/<name>.sbl into C, for every algorithm that
#      libstemmer/modules.txt lists with UTF_8;
#   3. libstemmer/mkmodules.pl (Perl) writes the module table from modules.txt;
#   4. the runtime, the generated stemmers and the sb_stemmer_* API become one
#      position-independent static library whose symbols are hidden, so that the
#      extension exports none of them and never binds to (or is bound by) another
#      libstemmer loaded in the same process.
#
# Included from cmake/Libstemmer.cmake with RADIKON_SNOWBALL_SOURCE set. A
# relative path is taken from the project's top directory. Every way this can
# fail at configure time ends with one message naming the path and what was
# expected, and leaves nothing behind that a later run would pick up.

enable_language(C)

set(radikon_snowball_expected
  "a Snowball source release: its .tar.gz tarball, or the unpacked tree holding "
  "compiler/, runtime/, algorithms/, libstemmer/modules.txt, libstemmer/mkmodules.pl, "
  "libstemmer/libstemmer_c.in, include/libstemmer.h, examples/stemwords.c and COPYING")
string(CONCAT radikon_snowball_expected ${radikon_snowball_expected})

get_filename_component(radikon_snowball_path "${RADIKON_SNOWBALL_SOURCE}" ABSOLUTE
  BASE_DIR "${CMAKE_CURRENT_LIST_DIR}/..")

function(radikon_snowball_fail problem)
  message(FATAL_ERROR "RADIKON_SNOWBALL_SOURCE: ${radikon_snowball_path} ${problem}; "
    "expected ${radikon_snowball_expected}.")
endfunction()

# The files a tree must have; the compiler's header also carries the version.
set(radikon_snowball_required compiler/header.h runtime/api.c runtime/utilities.c
  libstemmer/modules.txt libstemmer/mkmodules.pl libstemmer/libstemmer_c.in
  include/libstemmer.h examples/stemwords.c COPYING)

function(radikon_snowball_tree_ok dir result)
  foreach(file IN LISTS radikon_snowball_required)
    if(NOT EXISTS "${dir}/${file}")
      set(${result} FALSE PARENT_SCOPE)
      return()
    endif()
  endforeach()
  set(${result} TRUE PARENT_SCOPE)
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
    set(tree_ok FALSE)
    if(unpacked EQUAL 0 AND entries EQUAL 1)
      radikon_snowball_tree_ok("${top}" tree_ok)
    endif()
    if(NOT tree_ok)
      file(REMOVE_RECURSE "${scratch}")
      radikon_snowball_fail("is not a Snowball source release")
    endif()
    file(RENAME "${top}" "${radikon_snowball_unpacked}")
    file(REMOVE_RECURSE "${scratch}")
  endif()
  set(RADIKON_SNOWBALL_DIR "${radikon_snowball_unpacked}")
endif()

radikon_snowball_tree_ok("${RADIKON_SNOWBALL_DIR}" tree_ok)
if(NOT tree_ok)
  radikon_snowball_fail("is not a Snowball source tree")
endif()
file(STRINGS "${RADIKON_SNOWBALL_DIR}/compiler/header.h" version_line
  REGEX "^#define SNOWBALL_VERSION \"[0-9.]+\"")
if(NOT version_line MATCHES "\"([0-9.]+)\"")
  radikon_snowball_fail("has no SNOWBALL_VERSION in compiler/header.h")
endif()
set(RADIKON_SNOWBALL_VERSION "${CMAKE_MATCH_1}")

find_program(RADIKON_PERL perl)
if(NOT RADIKON_PERL OR NOT EXISTS "${RADIKON_PERL}")
  message(FATAL_ERROR "RADIKON_SNOWBALL_SOURCE: building Snowball from ${radikon_snowball_path} "
    "needs Perl (for libstemmer/mkmodules.pl), and no perl was found: install it "
    "('apt-get install perl'), or set RADIKON_PERL to its path.")
endif()

set(snowball_src "${RADIKON_SNOWBALL_DIR}")
set(snowball_gen "${CMAKE_BINARY_DIR}/snowball")
message(STATUS "Compiling in Snowball ${RADIKON_SNOWBALL_VERSION} from ${radikon_snowball_path}")

# 1. The compiler, a tool for the build only.
file(GLOB compiler_sources CONFIGURE_DEPENDS "${snowball_src}/compiler/*.c")
add_executable(snowball ${compiler_sources})
set_target_properties(snowball PROPERTIES RUNTIME_OUTPUT_DIRECTORY "${snowball_gen}")

# 2. One stemmer per UTF-8 algorithm of modules.txt ("name encodings aliases").
# Generated into a scratch name and moved into place once complete, so that a
# failed run leaves no half-written stemmer behind.
file(STRINGS "${snowball_src}/libstemmer/modules.txt" module_lines REGEX "^[a-z]")
set(stemmer_sources)
foreach(line IN LISTS module_lines)
  string(REGEX REPLACE "[ \t]+" ";" fields "${line}")
  list(GET fields 0 algorithm)
  list(GET fields 1 encodings)
  if(NOT encodings MATCHES "(^|,)UTF_8(,|$)")
    continue()
  endif()
  if(NOT EXISTS "${snowball_src}/algorithms/${algorithm}.sbl")
    radikon_snowball_fail("has no algorithms/${algorithm}.sbl, which libstemmer/modules.txt lists")
  endif()
  set(out "${snowball_gen}/src_c/stem_UTF_8_${algorithm}")
  set(scratch "${snowball_gen}/partial/stem_UTF_8_${algorithm}")
  add_custom_command(OUTPUT "${out}.c" "${out}.h"
    COMMAND "${CMAKE_COMMAND}" -E make_directory "${snowball_gen}/partial" "${snowball_gen}/src_c"
    COMMAND "$<TARGET_FILE:snowball>" "${snowball_src}/algorithms/${algorithm}.sbl"
      -o "${scratch}" -eprefix "${algorithm}_UTF_8_" -r ../runtime -u
    COMMAND "${CMAKE_COMMAND}" -E rename "${scratch}.h" "${out}.h"
    COMMAND "${CMAKE_COMMAND}" -E rename "${scratch}.c" "${out}.c"
    DEPENDS snowball "${snowball_src}/algorithms/${algorithm}.sbl"
    COMMENT "Snowball: generating the ${algorithm} stemmer"
    VERBATIM)
  list(APPEND stemmer_sources "${out}.c")
endforeach()

# 3. The module table, and the API that walks it.
add_custom_command(OUTPUT "${snowball_gen}/libstemmer/modules_utf8.h"
  COMMAND "${RADIKON_PERL}" "${snowball_src}/libstemmer/mkmodules.pl" "${snowball_gen}/libstemmer/modules_utf8.h.tmp"
    src_c "${snowball_src}/libstemmer/modules.txt" "${snowball_gen}/libstemmer/mkinc_utf8.mak" utf8
  COMMAND "${CMAKE_COMMAND}" -E rename "${snowball_gen}/libstemmer/modules_utf8.h.tmp"
    "${snowball_gen}/libstemmer/modules_utf8.h"
  DEPENDS "${snowball_src}/libstemmer/mkmodules.pl" "${snowball_src}/libstemmer/modules.txt"
  COMMENT "Snowball: writing the module table"
  VERBATIM)
set(MODULES_H modules_utf8.h)
configure_file("${snowball_src}/libstemmer/libstemmer_c.in" "${snowball_gen}/libstemmer/libstemmer_utf8.c" @ONLY)

# 4. The library. The generated files include "../include/libstemmer.h" and
# "../runtime/...", which the release's libstemmer/ directory resolves.
add_library(libstemmer STATIC
  "${snowball_gen}/libstemmer/libstemmer_utf8.c" "${snowball_gen}/libstemmer/modules_utf8.h"
  "${snowball_src}/runtime/api.c" "${snowball_src}/runtime/utilities.c" ${stemmer_sources})
# Generated by a target of their own, so that other targets built from the same files
# (bench/CMakeLists.txt) can wait for it rather than run the generators a second time.
add_custom_target(snowball_generated DEPENDS ${stemmer_sources} "${snowball_gen}/libstemmer/modules_utf8.h")
add_dependencies(libstemmer snowball_generated)
target_include_directories(libstemmer PUBLIC "${snowball_src}/include" PRIVATE "${snowball_src}/libstemmer")
set_target_properties(libstemmer PROPERTIES
  POSITION_INDEPENDENT_CODE ON
  C_VISIBILITY_PRESET hidden
  ARCHIVE_OUTPUT_DIRECTORY "${snowball_gen}")
# -O3 with link-time optimisation, whatever the build type: measured with
# bench/l1_stem over the corpus vocabularies, it took 0.60-0.84 of the time of
# -O2 (upstream's and Debian's level), -O3 alone 0.86-0.91. The stemmers then
# inline into their caller, the extension's hot path included.
target_compile_options(libstemmer PRIVATE -O3)
include(CheckIPOSupported)
check_ipo_supported(RESULT snowball_ipo_supported LANGUAGES C)
set_target_properties(libstemmer PROPERTIES INTERPROCEDURAL_OPTIMIZATION ${snowball_ipo_supported})

# Snowball's own test program, linked to this library, for the conformance tests.
add_executable(stemwords "${snowball_src}/examples/stemwords.c")
target_link_libraries(stemwords PRIVATE libstemmer)
set_target_properties(stemwords PROPERTIES RUNTIME_OUTPUT_DIRECTORY "${snowball_gen}")
