// Takes the instance lock on the file named by its argument, with its own
// process id as the holder's text, and keeps it until it is ended: a second
// process for the lock tests, and a holder that can be killed. Exits with 75
// when the lock is taken already, 1 on any other failure.
#include <windows.h>

#include <string>
#include <system_error>

#include "platform/platform.hpp"

int main(int argc, char** argv) {
    const auto arguments = qev::platform::program_arguments(argc, argv);
    if (arguments.size() != 1) return 2;
    auto lock = qev::platform::FileLock::try_acquire(qev::platform::path_from_text(arguments[0]),
                                                     std::to_string(qev::platform::current_process_id()));
    if (!lock) return lock.error() == std::errc::resource_unavailable_try_again ? 75 : 1;
    Sleep(INFINITE);
}
