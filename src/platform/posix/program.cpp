// What a program does first with the process its launcher gave it.
#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>

#include "platform/platform.hpp"

namespace qev::platform {

void take_over_process() noexcept {
    // Also clears SA_NOCLDWAIT, which reaps children the same way.
    struct sigaction default_action {};
    default_action.sa_handler = SIG_DFL;
    ::sigemptyset(&default_action.sa_mask);
    ::sigaction(SIGCHLD, &default_action, nullptr);

    // In order, so that the lowest free number, which open takes, is the
    // stream's own. These stay open for the rest of the process, as the
    // standard streams do. Writing to a descriptor opened for reading fails
    // with EBADF, as writing to a closed one does.
    for (int stream : {STDIN_FILENO, STDOUT_FILENO, STDERR_FILENO}) {
        if (::fcntl(stream, F_GETFD) != -1 || errno != EBADF) continue;
        ::open("/dev/null", stream == STDIN_FILENO ? O_WRONLY : O_RDONLY);
    }
}

}  // namespace qev::platform
