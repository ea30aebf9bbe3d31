// Child processes on Windows: CreateProcessW with an explicit list of the
// handles the child inherits, a job object around the whole tree, and
// blocking reads of both output pipes, one of them on a second thread.
#include <memory>
#include <thread>
#include <vector>

#include "platform/platform.hpp"
#include "platform/windows/win32.hpp"

namespace qev::platform {

namespace {

using win32::Handle;

// Appends one argument so that CommandLineToArgvW and the C runtime's parser
// both give it back unchanged: backslashes are literal unless they precede
// a double quote, where each one is doubled and the quote escaped.
void append_argument(std::wstring& line, std::wstring_view argument) {
    if (!argument.empty() && argument.find_first_of(L" \t\n\v\"") == std::wstring_view::npos) {
        line += argument;
        return;
    }
    line += L'"';
    std::size_t backslashes = 0;
    for (const wchar_t c : argument) {
        if (c == L'\\') {
            ++backslashes;
            continue;
        }
        line.append(c == L'"' ? backslashes * 2 + 1 : backslashes, L'\\');
        backslashes = 0;
        line += c;
    }
    // The closing quote must not be escaped by a trailing backslash.
    line.append(backslashes * 2, L'\\');
    line += L'"';
}

bool is_file(const std::wstring& path) {
    const DWORD attributes = GetFileAttributesW(path.c_str());
    return attributes != INVALID_FILE_ATTRIBUTES && !(attributes & FILE_ATTRIBUTE_DIRECTORY);
}

bool ends_with_ignoring_case(std::wstring_view text, std::wstring_view suffix) {
    return text.size() >= suffix.size() &&
           CompareStringOrdinal(text.data() + text.size() - suffix.size(), static_cast<int>(suffix.size()),
                                suffix.data(), static_cast<int>(suffix.size()), TRUE) == CSTR_EQUAL;
}

// Only programs that Windows starts itself are candidates. A .bat or .cmd
// file would run through cmd.exe, which reads its command line by rules of
// its own, so arguments could no longer reach the program verbatim.
std::optional<std::wstring> executable(const std::wstring& base) {
    for (const std::wstring_view extension : {L".com", L".exe"}) {
        if (ends_with_ignoring_case(base, extension)) return is_file(base) ? std::optional(base) : std::nullopt;
    }
    for (const std::wstring_view extension : {L".com", L".exe"}) {
        std::wstring candidate = base + std::wstring(extension);
        if (is_file(candidate)) return candidate;
    }
    return std::nullopt;
}

// Looks the program up along PATH only. CreateProcessW's own search would
// look in the current directory first, where a repository being synced
// could have planted a git.exe.
std::expected<std::wstring, std::error_code> resolve_program(std::string_view program) {
    const std::wstring name = win32::widen(program);
    const auto not_found = std::unexpected(win32::error(ERROR_FILE_NOT_FOUND));
    if (name.find_first_of(L"\\/:") != std::wstring::npos) {
        if (auto found = executable(name)) return *found;
        return not_found;
    }
    const std::wstring search_path = win32::get_variable(L"PATH").value_or(L"");
    std::wstring_view rest = search_path;
    while (!rest.empty()) {
        const std::size_t end = std::min(rest.find(L';'), rest.size());
        std::wstring_view entry = rest.substr(0, end);
        rest.remove_prefix(std::min(end + 1, rest.size()));
        if (entry.size() >= 2 && entry.front() == L'"' && entry.back() == L'"') {
            entry = entry.substr(1, entry.size() - 2);
        }
        if (entry.empty()) continue;
        std::wstring base(entry);
        if (base.back() != L'\\' && base.back() != L'/') base += L'\\';
        if (auto found = executable(base + name)) return *found;
    }
    return not_found;
}

std::wstring command_line(const std::wstring& program, const std::vector<std::string>& args) {
    // The program's own name is read with simpler rules that know no
    // escapes; a path cannot hold a double quote, so plain quotes suffice.
    std::wstring line = L"\"" + program + L"\"";
    for (const std::string& arg : args) {
        line += L' ';
        append_argument(line, win32::widen(arg));
    }
    return line;
}

// One standard stream of the child: the end the child inherits and, for a
// pipe, the end this process keeps.
struct Stream {
    Handle child_end;
    Handle own_end;
};

std::expected<Handle, std::error_code> open_null(bool child_reads) {
    SECURITY_ATTRIBUTES inheritable{sizeof(SECURITY_ATTRIBUTES), nullptr, TRUE};
    Handle null(CreateFileW(L"NUL", child_reads ? GENERIC_READ : GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE,
                            &inheritable, OPEN_EXISTING, 0, nullptr));
    if (!null) return std::unexpected(win32::last_error());
    return null;
}

std::expected<Stream, std::error_code> make_stream(Stdio kind, DWORD standard, bool child_reads) {
    Stream stream;
    switch (kind) {
    case Stdio::Null: {
        auto null = open_null(child_reads);
        if (!null) return std::unexpected(null.error());
        stream.child_end = std::move(*null);
        return stream;
    }
    case Stdio::Inherit: {
        // A copy that can be inherited; a process without that stream gives
        // its child the null device instead.
        HANDLE own = GetStdHandle(standard);
        HANDLE copy = nullptr;
        if (own != nullptr && own != INVALID_HANDLE_VALUE &&
            DuplicateHandle(GetCurrentProcess(), own, GetCurrentProcess(), &copy, 0, TRUE, DUPLICATE_SAME_ACCESS)) {
            stream.child_end = Handle(copy);
            return stream;
        }
        return make_stream(Stdio::Null, standard, child_reads);
    }
    case Stdio::Pipe: {
        HANDLE read_end = nullptr;
        HANDLE write_end = nullptr;
        if (!CreatePipe(&read_end, &write_end, nullptr, 0)) return std::unexpected(win32::last_error());
        stream.child_end = Handle(child_reads ? read_end : write_end);
        stream.own_end = Handle(child_reads ? write_end : read_end);
        if (!SetHandleInformation(stream.child_end.get(), HANDLE_FLAG_INHERIT, HANDLE_FLAG_INHERIT)) {
            return std::unexpected(win32::last_error());
        }
        return stream;
    }
    }
    return std::unexpected(std::make_error_code(std::errc::invalid_argument));
}

class AttributeList {
public:
    explicit AttributeList(std::vector<HANDLE>& inherited) {
        SIZE_T size = 0;
        InitializeProcThreadAttributeList(nullptr, 1, 0, &size);
        storage_.resize(size);
        if (!InitializeProcThreadAttributeList(get(), 1, 0, &size)) {
            error_ = win32::last_error();
            return;
        }
        initialized_ = true;
        if (!UpdateProcThreadAttribute(get(), 0, PROC_THREAD_ATTRIBUTE_HANDLE_LIST, inherited.data(),
                                       inherited.size() * sizeof(HANDLE), nullptr, nullptr)) {
            error_ = win32::last_error();
        }
    }
    AttributeList(const AttributeList&) = delete;
    AttributeList& operator=(const AttributeList&) = delete;
    ~AttributeList() {
        if (initialized_) DeleteProcThreadAttributeList(get());
    }
    LPPROC_THREAD_ATTRIBUTE_LIST get() { return reinterpret_cast<LPPROC_THREAD_ATTRIBUTE_LIST>(storage_.data()); }
    std::error_code error() const { return error_; }

private:
    std::vector<unsigned char> storage_;
    bool initialized_ = false;
    std::error_code error_;
};

// Reads the pipe to its end and closes it.
std::error_code drain(Handle& pipe, std::string& into) {
    char buffer[16 * 1024];
    std::error_code error;
    for (;;) {
        DWORD got = 0;
        if (!ReadFile(pipe.get(), buffer, sizeof buffer, &got, nullptr)) {
            if (GetLastError() != ERROR_BROKEN_PIPE) error = win32::last_error();
            break;
        }
        if (got == 0) break;
        into.append(buffer, got);
    }
    pipe.reset();
    return error;
}

// A child that stops reading makes the write fail; that changes nothing for
// the caller, who learns the child's fate from its exit.
void write_and_close(Handle pipe, std::string_view text) {
    while (!text.empty()) {
        DWORD written = 0;
        const DWORD chunk = static_cast<DWORD>(std::min<std::size_t>(text.size(), 1 << 20));
        if (!WriteFile(pipe.get(), text.data(), chunk, &written, nullptr)) return;
        text.remove_prefix(written);
    }
}

}  // namespace

struct Child::State {
    Handle process;
    Handle job;
    Handle in;
    Handle out;
    Handle err;
};

Child::Child(State* state) noexcept : state_(state) {}

Child::Child(Child&& other) noexcept : state_(other.state_) { other.state_ = nullptr; }

Child::~Child() {
    if (!state_) return;
    if (WaitForSingleObject(state_->process.get(), 0) == WAIT_TIMEOUT) {
        terminate_tree();
        WaitForSingleObject(state_->process.get(), INFINITE);
    }
    delete state_;
}

std::expected<Child, std::error_code> Child::spawn(const Command& command) {
    auto program = resolve_program(command.program);
    if (!program) return std::unexpected(program.error());
    std::wstring line = command_line(*program, command.args);

    auto in = make_stream(command.in, STD_INPUT_HANDLE, true);
    if (!in) return std::unexpected(in.error());
    auto out = make_stream(command.out, STD_OUTPUT_HANDLE, false);
    if (!out) return std::unexpected(out.error());
    auto err = make_stream(command.err, STD_ERROR_HANDLE, false);
    if (!err) return std::unexpected(err.error());

    std::vector<HANDLE> inherited{in->child_end.get(), out->child_end.get(), err->child_end.get()};
    AttributeList attributes(inherited);
    if (attributes.error()) return std::unexpected(attributes.error());

    STARTUPINFOEXW startup{};
    startup.StartupInfo.cb = sizeof startup;
    startup.StartupInfo.dwFlags = STARTF_USESTDHANDLES;
    startup.StartupInfo.hStdInput = in->child_end.get();
    startup.StartupInfo.hStdOutput = out->child_end.get();
    startup.StartupInfo.hStdError = err->child_end.get();
    startup.lpAttributeList = attributes.get();

    auto state = std::make_unique<State>();
    state->job = Handle(CreateJobObjectW(nullptr, nullptr));
    if (!state->job) return std::unexpected(win32::last_error());

    // CREATE_NO_WINDOW is the one choice made for the child: no console
    // window opens for it. The other two flags are mechanism: the handle
    // list travels in the extended startup information, and the child stays
    // suspended until it is in the job, so nothing it starts can escape it.
    constexpr DWORD flags = CREATE_NO_WINDOW | EXTENDED_STARTUPINFO_PRESENT | CREATE_SUSPENDED;
    PROCESS_INFORMATION started{};
    if (!CreateProcessW(program->c_str(), line.data(), nullptr, nullptr, TRUE, flags, nullptr, nullptr,
                        &startup.StartupInfo, &started)) {
        return std::unexpected(win32::last_error());
    }
    state->process = Handle(started.hProcess);
    const Handle thread(started.hThread);
    if (!AssignProcessToJobObject(state->job.get(), state->process.get()) ||
        ResumeThread(thread.get()) == static_cast<DWORD>(-1)) {
        const std::error_code error = win32::last_error();
        TerminateProcess(state->process.get(), 1);
        WaitForSingleObject(state->process.get(), INFINITE);
        return std::unexpected(error);
    }
    state->in = std::move(in->own_end);
    state->out = std::move(out->own_end);
    state->err = std::move(err->own_end);
    return Child(state.release());
}

std::expected<Finished, std::error_code> Child::wait(std::string_view stdin_text) {
    State& state = *state_;
    Finished finished;
    std::error_code err_error;
    std::error_code start_error;
    // The input is written and standard error read on threads of their own,
    // so a child that fills one pipe while this thread waits on another
    // cannot stall.
    std::thread writer;
    std::thread err_reader;
    try {
        if (state.in && !stdin_text.empty()) writer = std::thread(write_and_close, std::move(state.in), stdin_text);
        state.in.reset();
        if (state.err) err_reader = std::thread([&] { err_error = drain(state.err, finished.err); });
    } catch (const std::system_error& error) {
        // Ending the tree closes the child's pipe ends, so the threads that
        // did start finish.
        start_error = error.code();
        terminate_tree();
    }
    std::error_code out_error;
    if (state.out && !start_error) out_error = drain(state.out, finished.out);
    if (writer.joinable()) writer.join();
    if (err_reader.joinable()) err_reader.join();
    for (const std::error_code& error : {start_error, out_error, err_error}) {
        if (error) return std::unexpected(error);
    }

    DWORD exit_code = 0;
    if (WaitForSingleObject(state.process.get(), INFINITE) == WAIT_FAILED ||
        !GetExitCodeProcess(state.process.get(), &exit_code)) {
        return std::unexpected(win32::last_error());
    }
    finished.exit_code = static_cast<int>(exit_code);
    return finished;
}

void Child::terminate_tree() noexcept {
    if (!state_) return;
    // Every process the child started is in its job too; the child itself
    // reports exit code 1, as a terminated child does elsewhere.
    if (!TerminateJobObject(state_->job.get(), 1)) TerminateProcess(state_->process.get(), 1);
}

}  // namespace qev::platform
