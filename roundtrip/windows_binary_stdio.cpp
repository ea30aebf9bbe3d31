// The program writes exact bytes on Windows too: without this the C runtime
// turns the line feed that ends the skip line into CR LF.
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
