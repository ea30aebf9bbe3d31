#include <unistd.h>

#include "platform/platform.hpp"

namespace qev::platform {

bool stderr_is_terminal() { return ::isatty(STDERR_FILENO) == 1; }

}  // namespace qev::platform
