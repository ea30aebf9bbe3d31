/*
 * Asks the kernel for the calling process's ID.
 */
#include <unistd.h>

#include "platform/platform.hpp"

namespace qev::platform {

// getpid cannot fail, so the cast never widens a -1.
std::uint64_t current_process_id() { return static_cast<std::uint64_t>(::getpid()); }

}  // namespace qev::platform
