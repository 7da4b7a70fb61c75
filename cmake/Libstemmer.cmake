# Which libstemmer the build links, as the target `libstemmer`:
#
#   system   the library the system provides (Debian: libstemmer-dev), linked
#            dynamically; the default.
#   bundled  Snowball compiled from a source release (cmake/BundledSnowball.cmake)
#            into a static, position-independent library with hidden symbols.
#            Chosen by naming the release, a tarball or an unpacked tree, in the
#            cache variable RADIKON_SNOWBALL_SOURCE or the environment variable of
#            that name (so that `RADIKON_SNOWBALL_SOURCE=... pip install .` works).
#
# Sets RADIKON_LIBSTEMMER_MODE ("system" or "bundled") and, when bundled,
# RADIKON_SNOWBALL_VERSION, RADIKON_SNOWBALL_DIR (the unpacked tree) and the
# target `stemwords`, Snowball's own command-line program linked to the same
# library. The extension build and the benchmark programs (bench/CMakeLists.txt)
# both include this file, so both link the same library.

set(RADIKON_SNOWBALL_SOURCE "" CACHE STRING
  "Snowball source release (tarball or unpacked tree) to compile in; empty: use the system libstemmer")
# The environment variable, when set, wins for this configure only: it shadows the
# cache variable without being stored, so a build tree used once with it set builds
# against the system library again once it is gone.
if(DEFINED ENV{RADIKON_SNOWBALL_SOURCE})
  set(RADIKON_SNOWBALL_SOURCE "$ENV{RADIKON_SNOWBALL_SOURCE}")
endif()

if(RADIKON_SNOWBALL_SOURCE)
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
