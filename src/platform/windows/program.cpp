// What a program does first with the process its launcher gave it: nothing
// here. No signal reaps children, a Ctrl-C the launcher disabled reaches no
// handler, and a handle opened later never becomes a standard one.
#include "platform/platform.hpp"

namespace qev::platform {

void take_over_process() noexcept {}

}  // namespace qev::platform
