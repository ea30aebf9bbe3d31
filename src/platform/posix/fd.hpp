// What the POSIX platform files share: an owned descriptor and errno as an
// error value.
#pragma once

#include <unistd.h>

#include <cerrno>
#include <system_error>
#include <utility>

namespace qev::platform::posix {

inline std::error_code last_error() { return {errno, std::system_category()}; }

// Owns one descriptor; every descriptor the platform layer opens goes through it.
class Fd {
public:
    explicit Fd(int fd = -1) noexcept : fd_(fd) {}
    Fd(Fd&& other) noexcept : fd_(other.release()) {}
    Fd& operator=(Fd&& other) noexcept {
        if (this != &other) {
            reset();
            fd_ = other.release();
        }
        return *this;
    }
    Fd(const Fd&) = delete;
    Fd& operator=(const Fd&) = delete;
    ~Fd() { reset(); }

    int get() const noexcept { return fd_; }
    explicit operator bool() const noexcept { return fd_ >= 0; }
    int release() noexcept { return std::exchange(fd_, -1); }
    void reset() noexcept {
        if (fd_ >= 0) ::close(std::exchange(fd_, -1));
    }
    // close() reports write-back errors on some file systems, so a writer
    // must see its result.
    std::error_code close() noexcept {
        int rc = ::close(release());
        return rc == 0 ? std::error_code{} : last_error();
    }

private:
    int fd_;
};

}  // namespace qev::platform::posix
