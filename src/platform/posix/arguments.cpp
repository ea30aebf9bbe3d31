/*
 * Copies the arguments after argv[0] into owned strings.
 */
#include "platform/platform.hpp"

namespace qev::platform {

std::vector<std::string> program_arguments(int argc, char** argv) {
    // With argc 0 the range below would run backwards.
    if (argc < 1) return {};
    return {argv + 1, argv + argc};
}

}  // namespace qev::platform
