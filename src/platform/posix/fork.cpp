/*
 * Registers hooks that run around fork(): before it, then in parent and child.
 */
#include <pthread.h>

#include "platform/platform.hpp"

namespace qev::platform {

void at_fork(void (*prepare)(), void (*parent)(), void (*child)()) { ::pthread_atfork(prepare, parent, child); }

}  // namespace qev::platform
