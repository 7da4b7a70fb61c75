# Which libstemmer the build links, as the target `libstemmer`:
#
#   bundled  Snowball compiled (cmake/BundledSnowball.cmake) into a static,
#            position-independent library with hidden symbols, from the tree named
#            in the cache variable RADIKON_SNOWBALL_SOURCE or the environment
#            variable of that name (a source release or the generated C, a tarball
#            or an unpacked tree), else from the generated C that the source
#            distribution carries in snowball/. The default wherever there is one.
#   system   the library the system provides (Debian: libstemmer-dev), linked
#            dynamically: the default in a checkout without RADIKON_SNOWBALL_SOURCE,
#            and what RADIKON_LIBSTEMMER=system (cache or environment variable)
#            asks for anywhere, for distributions that package libstemmer.
#
# Sets RADIKON_LIBSTEMMER_MODE ("system" or "bundled") and, when bundled,
# RADIKON_SNOWBALL_VERSION, RADIKON_SNOWBALL_SHA256, RADIKON_SNOWBALL_DIR (the
# unpacked tree) and the target `stemwords`, Snowball's own command-line program
# linked to the same library (and, with RADIKON_SNOWBALL_SHARED, `snowball_shared`, the
# library itself as a shared object, for the tests). The extension build and the benchmark programs
# (bench/CMakeLists.txt) both include this file, so both link the same library.

set(RADIKON_SNOWBALL_SOURCE "" CACHE STRING
  "Snowball source release (tarball or unpacked tree) to compile in; empty: use the system libstemmer")
# The environment variable, when set, wins for this configure only: it shadows the
# cache variable without being stored, so a build tree used once with it set builds
# against the system library again once it is gone.
if(DEFINED ENV{RADIKON_SNOWBALL_SOURCE})
  set(RADIKON_SNOWBALL_SOURCE "$ENV{RADIKON_SNOWBALL_SOURCE}")
endif()

set(RADIKON_LIBSTEMMER "" CACHE STRING
  "'system' links the system's libstemmer even where Snowball could be compiled in")
if(DEFINED ENV{RADIKON_LIBSTEMMER})
  set(RADIKON_LIBSTEMMER "$ENV{RADIKON_LIBSTEMMER}")
endif()
if(NOT RADIKON_LIBSTEMMER MATCHES "^(|system|bundled)$")
  message(FATAL_ERROR "RADIKON_LIBSTEMMER is '${RADIKON_LIBSTEMMER}'; expected 'system', "
    "'bundled' or nothing.")
endif()
set(radikon_sdist_snowball "${CMAKE_CURRENT_LIST_DIR}/../snowball")
if(NOT RADIKON_SNOWBALL_SOURCE AND IS_DIRECTORY "${radikon_sdist_snowball}")
  file(GLOB radikon_sdist_snowball LIST_DIRECTORIES true "${radikon_sdist_snowball}/libstemmer_c-*")
  set(RADIKON_SNOWBALL_SOURCE "${radikon_sdist_snowball}")
endif()
if(RADIKON_LIBSTEMMER STREQUAL "bundled" AND NOT RADIKON_SNOWBALL_SOURCE)
  message(FATAL_ERROR "RADIKON_LIBSTEMMER=bundled: no Snowball to compile in; name a source "
    "release: RADIKON_SNOWBALL_SOURCE=/path/to/snowball-X.Y.Z.tar.gz")
endif()

if(RADIKON_SNOWBALL_SOURCE AND NOT RADIKON_LIBSTEMMER STREQUAL "system")
  set(RADIKON_LIBSTEMMER_MODE bundled)
  include(${CMAKE_CURRENT_LIST_DIR}/BundledSnowball.cmake)
  return()
endif()

set(RADIKON_LIBSTEMMER_MODE system)
# Debian's libstemmer-dev ships no pkg-config file; other systems may.
find_package(PkgConfig QUIET)
if(PkgConfig_FOUND)
  pkg_check_modules(LIBSTEMMER QUIET IMPORTED_TARGET libstemmer)
endif()
if(LIBSTEMMER_FOUND)
  add_library(libstemmer ALIAS PkgConfig::LIBSTEMMER)
else()
  find_path(LIBSTEMMER_INCLUDE_DIR libstemmer.h)
  find_library(LIBSTEMMER_LIBRARY stemmer)
  if(NOT LIBSTEMMER_INCLUDE_DIR OR NOT LIBSTEMMER_LIBRARY)
    message(FATAL_ERROR
      "libstemmer not found (header libstemmer.h and library libstemmer). Either install "
      "the system library ('apt-get install libstemmer-dev' on Debian and Ubuntu), or "
      "compile Snowball in from a source release: "
      "RADIKON_SNOWBALL_SOURCE=/path/to/snowball-X.Y.Z.tar.gz pip install .")
  endif()
  add_library(libstemmer UNKNOWN IMPORTED)
  set_target_properties(libstemmer PROPERTIES
    IMPORTED_LOCATION "${LIBSTEMMER_LIBRARY}"
    INTERFACE_INCLUDE_DIRECTORIES "${LIBSTEMMER_INCLUDE_DIR}")
endif()
# Said once per configure, as the two builds stem differently (a system library may be an
# older Snowball, with fewer algorithms).
if(LIBSTEMMER_FOUND)
  set(radikon_linked "libstemmer ${LIBSTEMMER_VERSION} (pkg-config)")
else()
  set(radikon_linked "${LIBSTEMMER_LIBRARY}")
endif()
if(RADIKON_LIBSTEMMER STREQUAL "system")
  message(STATUS "Linking the system libstemmer, as RADIKON_LIBSTEMMER=system asks: ${radikon_linked}")
else()
  message(STATUS "Linking the system libstemmer, ${radikon_linked}: no Snowball source release "
    "was named. RADIKON_SNOWBALL_SOURCE=/path/to/snowball-X.Y.Z.tar.gz compiles one in, as the "
    "wheels have it.")
endif()
