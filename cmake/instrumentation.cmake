# Instrumented builds of the extension for the reliability tooling; each is off by default.
#
#   RADIKON_COVERAGE     gcc's line and branch counters (--coverage), read by gcovr: make coverage.
#                        Built unoptimised; with NDEBUG (a RelWithDebInfo build), so that the
#                        interpreter headers' assertions add no branches of their own.
#   RADIKON_FUZZ         clang's coverage feedback for a libFuzzer-driven run (fuzzer-no-link)
#                        with AddressSanitizer and UndefinedBehaviorSanitizer: make fuzz-ci.
#                        The sanitizer and fuzzer runtimes are not linked in; the fuzzing run
#                        preloads one library that has both (atheris's asan_with_fuzzer.so),
#                        which may come from a newer LLVM: the function-type check is left out,
#                        as its handler's name changed between releases (vptr needs RTTI).
#
# Both switch link-time optimisation off, so that counters and reports follow the code as written.

option(RADIKON_COVERAGE "Build with gcc coverage counters (gcov)" OFF)
option(RADIKON_FUZZ "Build with libFuzzer coverage feedback, ASan and UBSan (clang)" OFF)

if(RADIKON_COVERAGE)
  if(NOT CMAKE_CXX_COMPILER_ID STREQUAL "GNU")
    message(FATAL_ERROR "RADIKON_COVERAGE needs gcc (gcov counters), not ${CMAKE_CXX_COMPILER_ID}")
  endif()
  foreach(extension IN LISTS radikon_extensions)
    target_compile_options(${extension} PRIVATE --coverage -O0 -g)
    target_link_options(${extension} PRIVATE --coverage)
    set_target_properties(${extension} PROPERTIES INTERPROCEDURAL_OPTIMIZATION OFF)
  endforeach()
endif()

if(RADIKON_FUZZ)
  if(NOT CMAKE_CXX_COMPILER_ID STREQUAL "Clang")
    message(FATAL_ERROR "RADIKON_FUZZ needs clang (-fsanitize=fuzzer-no-link), not ${CMAKE_CXX_COMPILER_ID}")
  endif()
  set(radikon_fuzz_flags -fsanitize=fuzzer-no-link,address,undefined -fno-sanitize=vptr,function
    -fno-sanitize-recover=all -fno-omit-frame-pointer)
  foreach(extension IN LISTS radikon_extensions)
    target_compile_options(${extension} PRIVATE ${radikon_fuzz_flags} -g -O1)
    # A shared object gets no sanitizer runtime from clang: it resolves against the preloaded one.
    target_link_options(${extension} PRIVATE ${radikon_fuzz_flags})
    set_target_properties(${extension} PROPERTIES INTERPROCEDURAL_OPTIMIZATION OFF)
  endforeach()
endif()
