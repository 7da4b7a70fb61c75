// Which libstemmer this extension links, kept in the binary as text. The
// companion package (_radikon/build_info.py) reads it from the extension's
// file for `radikon --version` and the tests, so the module itself stays free
// of attributes the library's interface does not have.
//
// The form is "radikon-libstemmer-build:MODE:VERSION:SHA256;": MODE is "system"
// or "bundled", VERSION the Snowball release compiled in and SHA256 the hex
// content hash of its tree, which tells apart two trees with one version string
// (both empty for system, whose version is the installed package's).

namespace {

[[gnu::used]] constexpr char libstemmer_build[] =
    "radikon-libstemmer-build:" RADIKON_LIBSTEMMER_BUILD ";";

}  // namespace
