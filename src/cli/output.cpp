/*
 * Puts an unbuffered stream buffer under std::cout that passes bytes to stdout and keeps the first
 * error. Writes arrive through xsputn() or overflow() and flushes through sync(); once error_ is
 * set, they fail without touching stdout. finish() belongs after the last output, as it flushes
 * before judging.
 */
#include "cli/output.hpp"

#include <cerrno>
#include <cstdio>
#include <iostream>

namespace qev::cli {

CheckedOutput::CheckedOutput() : previous_(std::cout.rdbuf(this)) {}

CheckedOutput::~CheckedOutput() { std::cout.rdbuf(previous_); }

std::optional<std::error_code> CheckedOutput::finish() {
    std::cout.flush();
    // Anything written to stdout past std::cout shows here, and a console
    // writer put in this object's place reports through the stream's state.
    if (!error_ && (std::ferror(stdout) || std::cout.bad())) error_ = std::make_error_code(std::errc::io_error);
    return error_;
}

CheckedOutput::int_type CheckedOutput::overflow(int_type c) {
    if (traits_type::eq_int_type(c, traits_type::eof())) return traits_type::not_eof(c);
    char byte = traits_type::to_char_type(c);
    return xsputn(&byte, 1) == 1 ? c : traits_type::eof();
}

std::streamsize CheckedOutput::xsputn(const char* data, std::streamsize size) {
    if (error_) return 0;
    auto written = static_cast<std::streamsize>(std::fwrite(data, 1, static_cast<std::size_t>(size), stdout));
    if (written < size) failed();
    return written;
}

int CheckedOutput::sync() {
    if (!error_ && std::fflush(stdout) != 0) failed();
    return error_ ? -1 : 0;
}

void CheckedOutput::failed() {
    // errno is read before any other call can change it; EIO stands in when it is 0, so error_
    // always holds a real error.
    int error = errno;
    error_ = std::error_code(error != 0 ? error : EIO, std::generic_category());
}

}  // namespace qev::cli
