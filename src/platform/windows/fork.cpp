#include "platform/platform.hpp"

namespace qev::platform {

// No process here is ever a copy of another.
void at_fork(void (*)(), void (*)(), void (*)()) {}

}  // namespace qev::platform
