#include <unistd.h>

#include "platform/platform.hpp"

namespace qev::platform {

bool stderr_is_terminal() { return ::isatty(STDERR_FILENO) == 1; }

// A terminal here takes the bytes as they are.
struct ConsoleText::State {};

ConsoleText::ConsoleText() : state_(nullptr) {}

ConsoleText::~ConsoleText() = default;

}  // namespace qev::platform
