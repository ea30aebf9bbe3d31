// Standard output that knows whether all of it was written.
#pragma once

#include <optional>
#include <streambuf>
#include <system_error>

namespace qev::cli {

// While it lives, std::cout writes through it to stdout, and the first write
// that fails keeps its reason: by the final flush the C library may have
// dropped the failed bytes, and with them the error.
class CheckedOutput : private std::streambuf {
public:
    CheckedOutput();
    ~CheckedOutput();
    CheckedOutput(const CheckedOutput&) = delete;
    CheckedOutput& operator=(const CheckedOutput&) = delete;

    // Flushes, and says why the output did not all reach its reader (a full
    // disk, a closed stream, a pipe whose reader is gone), if it did not.
    std::optional<std::error_code> finish();

private:
    int_type overflow(int_type c) override;
    std::streamsize xsputn(const char* data, std::streamsize size) override;
    int sync() override;
    void failed();

    std::streambuf* previous_;
    std::optional<std::error_code> error_;
};

}  // namespace qev::cli
