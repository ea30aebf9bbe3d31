// Linked into the programs (never the library): their output is exact bytes
// on Windows too, where the C runtime would otherwise turn every line feed
// into CR LF.
#include <fcntl.h>
#include <io.h>

#include <cstdio>

namespace {

const bool binary_stdio = [] {
    _setmode(_fileno(stdout), _O_BINARY);
    _setmode(_fileno(stderr), _O_BINARY);
    return true;
}();

}  // namespace
