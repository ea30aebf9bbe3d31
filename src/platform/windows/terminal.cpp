#include <algorithm>
#include <iostream>
#include <optional>
#include <streambuf>
#include <string>
#include <string_view>

#include "platform/platform.hpp"
#include "platform/windows/win32.hpp"

namespace qev::platform {

namespace {

// GetConsoleMode succeeds only on a console handle; pipes, files and the
// null device fail it.
bool is_console(HANDLE handle) {
    DWORD mode = 0;
    return handle != nullptr && handle != INVALID_HANDLE_VALUE && ::GetConsoleMode(handle, &mode) != 0;
}

// The bytes at the end of text that begin a UTF-8 sequence whose rest has
// not come yet.
std::size_t unfinished_tail(std::string_view text) {
    for (std::size_t back = 1; back <= std::min<std::size_t>(3, text.size()); ++back) {
        const auto byte = static_cast<unsigned char>(text[text.size() - back]);
        if ((byte & 0xC0) == 0x80) continue;
        const std::size_t length = byte >= 0xF0 ? 4 : byte >= 0xE0 ? 3 : byte >= 0xC0 ? 2 : 1;
        return length > back ? back : 0;
    }
    return 0;
}

// UTF-8 text to a console, as UTF-16. A character split between two writes
// is held back until its rest comes.
class ConsoleBuffer final : public std::streambuf {
public:
    explicit ConsoleBuffer(HANDLE console) : console_(console) {}
    ConsoleBuffer(const ConsoleBuffer&) = delete;
    ConsoleBuffer& operator=(const ConsoleBuffer&) = delete;
    ~ConsoleBuffer() override { (void)write(pending_.size()); }

protected:
    int_type overflow(int_type c) override {
        if (traits_type::eq_int_type(c, traits_type::eof())) return sync() == 0 ? traits_type::not_eof(c) : c;
        pending_ += traits_type::to_char_type(c);
        return pending_.size() < batch || sync() == 0 ? c : traits_type::eof();
    }

    std::streamsize xsputn(const char* text, std::streamsize count) override {
        pending_.append(text, static_cast<std::size_t>(count));
        return pending_.size() < batch || sync() == 0 ? count : 0;
    }

    int sync() override { return write(pending_.size() - unfinished_tail(pending_)) ? 0 : -1; }

private:
    static constexpr std::size_t batch = 4096;

    // Writes the first `count` bytes held.
    bool write(std::size_t count) {
        const std::wstring wide = win32::widen(std::string_view(pending_).substr(0, count));
        pending_.erase(0, count);
        std::wstring_view rest = wide;
        while (!rest.empty()) {
            // Old consoles refuse a large write; a pair of surrogates is
            // never split between two.
            DWORD size = static_cast<DWORD>(std::min<std::size_t>(rest.size(), 8192));
            if (size < rest.size() && rest[size - 1] >= 0xD800 && rest[size - 1] <= 0xDBFF) --size;
            DWORD written = 0;
            if (!::WriteConsoleW(console_, rest.data(), size, &written, nullptr) || written == 0) return false;
            rest.remove_prefix(written);
        }
        return true;
    }

    HANDLE console_;
    std::string pending_;
};

// One standard stream rebound to a console while the object lives.
class Rebound {
public:
    Rebound(std::ostream& stream, DWORD standard) : stream_(stream) {
        HANDLE handle = ::GetStdHandle(standard);
        if (!is_console(handle)) return;
        stream_.flush();
        buffer_.emplace(handle);
        previous_ = stream_.rdbuf(&*buffer_);
    }
    Rebound(const Rebound&) = delete;
    Rebound& operator=(const Rebound&) = delete;
    ~Rebound() {
        if (!buffer_) return;
        stream_.flush();
        stream_.rdbuf(previous_);
    }

private:
    std::ostream& stream_;
    std::optional<ConsoleBuffer> buffer_;
    std::streambuf* previous_ = nullptr;
};

}  // namespace

bool stderr_is_terminal() { return is_console(::GetStdHandle(STD_ERROR_HANDLE)); }

struct ConsoleText::State {
    Rebound out{std::cout, STD_OUTPUT_HANDLE};
    Rebound err{std::cerr, STD_ERROR_HANDLE};
};

ConsoleText::ConsoleText() : state_(new State) {}

ConsoleText::~ConsoleText() { delete state_; }

}  // namespace qev::platform
