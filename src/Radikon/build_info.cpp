// Which libstemmer this extension links, kept in the binary as text. The
// companion package (_radikon/build_info.py) reads it from the extension's
// file for `radikon --version` and the tests, so the module itself stays free
// of attributes the library's interface does not have.
//
// The form is "radikon-libstemmer-build:MODE:VERSION:SHA256;": MODE is "system"
// or "bundled", VERSION the Snowball release compiled in and SHA256 the hex
// content hash of its tree, which tells apart two trees with one version string
// (both empty for system, whose version is the installed package's).
//
// Nothing refers to the record, so it is kept by name: gcc and clang keep what is marked used.
// MSVC has no such attribute, but its linker keeps a symbol that /INCLUDE names (decorated: a
// leading underscore on 32-bit x86). The symbol is not exported (hidden, or no dllexport).

#if defined(_MSC_VER) && !defined(__clang__)
#if defined(_M_IX86)
#pragma comment(linker, "/INCLUDE:_radikon_libstemmer_build")
#else
#pragma comment(linker, "/INCLUDE:radikon_libstemmer_build")
#endif
#define RADIKON_KEPT
#else
#define RADIKON_KEPT [[gnu::used]]
#endif

extern "C" RADIKON_KEPT constexpr char radikon_libstemmer_build[] =
    "radikon-libstemmer-build:" RADIKON_LIBSTEMMER_BUILD ";";
