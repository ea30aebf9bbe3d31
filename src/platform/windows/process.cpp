// Child processes on Windows: CreateProcessW with an explicit list of the
// handles the child inherits, a job object around the whole tree that ends
// with this process, and overlapped pipes waited on together with the child
// itself, so that a call ends when the child does.
#include <algorithm>
#include <memory>
#include <optional>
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
    const DWORD attributes = GetFileAttributesW(win32::long_form(path).c_str());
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

// Whether a search-path entry names the same directory wherever this process
// stands: a drive with its root ("C:\") or a UNC or device path
// ("\\server\share", "\\?\C:\"). Anything else (".", "sub\..", "C:sub",
// "\sub") depends on the current directory or drive, which may well be the
// repository being synced.
bool is_absolute(std::wstring_view entry) {
    const auto separator = [](wchar_t c) { return c == L'\\' || c == L'/'; };
    const auto letter = [](wchar_t c) { return (c >= L'A' && c <= L'Z') || (c >= L'a' && c <= L'z'); };
    if (entry.size() >= 3 && letter(entry[0]) && entry[1] == L':' && separator(entry[2])) return true;
    return entry.size() >= 2 && separator(entry[0]) && separator(entry[1]);
}

// Looks the program up along the absolute entries of PATH only.
// CreateProcessW's own search, and any relative entry, would look in the
// current directory, where a repository being synced could have planted a
// git.exe.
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
        if (!is_absolute(entry)) continue;
        std::wstring base(entry);
        if (base.back() != L'\\' && base.back() != L'/') base += L'\\';
        if (auto found = executable(base + name)) return *found;
    }
    return not_found;
}

// CreateProcessW takes at most this many characters, its terminating NUL
// included. Wine cuts a longer line short where Windows refuses it.
constexpr std::size_t command_line_limit = 32767;

std::expected<std::wstring, std::error_code> command_line(const std::wstring& program,
                                                          const std::vector<std::string>& args) {
    // The program's own name is read with simpler rules that know no
    // escapes; a path cannot hold a double quote, so plain quotes suffice.
    std::wstring line = L"\"" + program + L"\"";
    for (const std::string& arg : args) {
        line += L' ';
        append_argument(line, win32::widen(arg));
    }
    if (line.size() >= command_line_limit) return std::unexpected(std::make_error_code(std::errc::argument_list_too_long));
    return line;
}

// An entry's name ends at its first "=" but for a leading one, which names
// the current directory of a drive ("=C:=C:\\work").
std::wstring_view variable_name(std::wstring_view entry) {
    return entry.substr(0, std::min(entry.find(L'=', 1), entry.size()));
}

// Windows compares variable names without regard to case, as their upper
// case forms: CSTR_LESS_THAN, CSTR_EQUAL or CSTR_GREATER_THAN.
int compare_names(std::wstring_view a, std::wstring_view b) {
    return CompareStringOrdinal(a.data(), static_cast<int>(a.size()), b.data(), static_cast<int>(b.size()), TRUE);
}

std::vector<std::wstring> current_environment() {
    std::vector<std::wstring> entries;
    wchar_t* block = GetEnvironmentStringsW();
    if (block == nullptr) return entries;
    for (const wchar_t* entry = block; *entry != L'\0'; entry += entries.back().size() + 1) {
        entries.emplace_back(entry);
    }
    FreeEnvironmentStringsW(block);
    return entries;
}

// One standard stream of the child: the end the child inherits and, for a
// pipe, the end this process keeps. Neither is inheritable when made; the
// child's end becomes so only for the moment the child is created.
struct Stream {
    Handle child_end;
    Handle own_end;
};

std::expected<Handle, std::error_code> open_null(bool child_reads) {
    Handle null(CreateFileW(L"NUL", child_reads ? GENERIC_READ : GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE,
                            nullptr, OPEN_EXISTING, 0, nullptr));
    if (!null) return std::unexpected(win32::last_error());
    return null;
}

constexpr DWORD pipe_buffer_size = 64 * 1024;

// A named pipe, because only those do overlapped I/O: this process's end
// can then be waited on together with the child's exit, and abandoned once
// the child is gone, however many others still hold the child's end. The
// namespace is the whole machine's, so the name is one nobody can guess.
std::expected<Stream, std::error_code> make_pipe(bool child_reads) {
    Stream stream;
    auto made = win32::create_pipe(child_reads ? PIPE_ACCESS_OUTBOUND : PIPE_ACCESS_INBOUND, pipe_buffer_size,
                                   [] { return L"\\\\.\\pipe\\qev-sync-" + win32::random_suffix(); });
    if (!made) return std::unexpected(made.error());
    auto& [own_end, name] = *made;
    stream.own_end = std::move(own_end);
    // The child's end does blocking I/O, as programs expect of their standard
    // streams; the attribute right lets them ask what kind of file it is.
    const DWORD access = child_reads ? GENERIC_READ | FILE_WRITE_ATTRIBUTES : GENERIC_WRITE | FILE_READ_ATTRIBUTES;
    stream.child_end = Handle(CreateFileW(name.c_str(), access, 0, nullptr, OPEN_EXISTING, 0, nullptr));
    if (!stream.child_end) return std::unexpected(win32::last_error());
    return stream;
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
        // A copy of its own; a process without that stream gives its child
        // the null device instead.
        HANDLE own = GetStdHandle(standard);
        HANDLE copy = nullptr;
        if (own != nullptr && own != INVALID_HANDLE_VALUE &&
            DuplicateHandle(GetCurrentProcess(), own, GetCurrentProcess(), &copy, 0, FALSE, DUPLICATE_SAME_ACCESS)) {
            stream.child_end = Handle(copy);
            return stream;
        }
        return make_stream(Stdio::Null, standard, child_reads);
    }
    case Stdio::Pipe:
        return make_pipe(child_reads);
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

// One end of a pipe kept by this process, with at most one overlapped
// transfer under way. The system writes into the transfer's OVERLAPPED and
// buffer until it ends, so a transfer is cancelled and its end awaited
// before the pipe closes or the buffer goes.
class PipeEnd {
public:
    PipeEnd() = default;
    PipeEnd(const PipeEnd&) = delete;
    PipeEnd& operator=(const PipeEnd&) = delete;
    ~PipeEnd() { close(); }

    // Takes the end (which may be none); fails when no event can be made.
    std::error_code open(Handle pipe) {
        if (!pipe) return {};
        event_ = Handle(CreateEventW(nullptr, TRUE, FALSE, nullptr));
        if (!event_) return win32::last_error();
        pipe_ = std::move(pipe);
        return {};
    }

    bool is_open() const { return static_cast<bool>(pipe_); }
    bool busy() const { return busy_; }
    HANDLE event() const { return event_.get(); }

    // Start a transfer whose outcome finish() gives; a Win32 error when it
    // could not even start.
    DWORD start_read(char* buffer, DWORD size) {
        prepare();
        return started(ReadFile(pipe_.get(), buffer, size, nullptr, &overlapped_));
    }
    DWORD start_write(std::string_view text) {
        prepare();
        const auto size = static_cast<DWORD>(std::min<std::size_t>(text.size(), 1 << 20));
        return started(WriteFile(pipe_.get(), text.data(), size, nullptr, &overlapped_));
    }

    // Waits for the transfer under way to end: the bytes it moved, or the
    // Win32 error it ended with.
    std::expected<DWORD, DWORD> finish() {
        DWORD moved = 0;
        const BOOL done = GetOverlappedResult(pipe_.get(), &overlapped_, &moved, TRUE);
        const DWORD error = done ? ERROR_SUCCESS : GetLastError();
        busy_ = false;
        if (error != ERROR_SUCCESS) return std::unexpected(error);
        return moved;
    }

    // Ends the transfer under way early; what it moved until then counts.
    std::expected<DWORD, DWORD> cancel() {
        CancelIoEx(pipe_.get(), &overlapped_);
        return finish();
    }

    // The bytes waiting in the pipe to be read.
    DWORD available() const {
        DWORD bytes = 0;
        return PeekNamedPipe(pipe_.get(), nullptr, 0, nullptr, &bytes, nullptr) ? bytes : 0;
    }

    void close() {
        if (busy_) (void)cancel();
        pipe_.reset();
    }

private:
    void prepare() {
        overlapped_ = OVERLAPPED{};
        overlapped_.hEvent = event_.get();
    }
    DWORD started(BOOL done) {
        if (!done && GetLastError() != ERROR_IO_PENDING) return GetLastError();
        // Even a transfer that ended at once reports through the event.
        busy_ = true;
        return ERROR_SUCCESS;
    }

    Handle pipe_;
    Handle event_;
    OVERLAPPED overlapped_{};
    bool busy_ = false;
};

// Collects one output stream of the child. A read of zero bytes (a child
// may write nothing) is not the end; only a pipe broken by the last writer
// closing is, or the child's own end.
class Output {
    std::string& into_;
    // As large as the pipe's own buffer, so one read can empty it. Declared
    // before `end`, so that it is freed after it: a wait that fails, or an
    // append that throws, leaves a read under way into it, which only
    // ~PipeEnd cancels and waits for.
    std::vector<char> buffer_;

public:
    explicit Output(std::string& into) : into_(into), buffer_(pipe_buffer_size) {}
    PipeEnd end;
    std::error_code error;

    void read_on() {
        while (end.is_open() && !end.busy()) {
            if (const DWORD failed = end.start_read(buffer_.data(), pipe_buffer_size)) stop(failed);
        }
    }

    void take() {
        auto got = end.finish();
        if (!got) return stop(got.error());
        into_.append(buffer_.data(), *got);
    }

    // The child has exited, and with it its writes: what it wrote is in the
    // pipe now, or in the read under way. Whatever still holds the pipe's
    // other end may go on writing, so only what is there at this moment is
    // read, never up to the end.
    void take_rest() {
        if (end.busy()) {
            auto got = end.cancel();
            if (got) into_.append(buffer_.data(), *got);
            else if (got.error() != ERROR_OPERATION_ABORTED) return stop(got.error());
        }
        for (DWORD left = end.is_open() ? end.available() : 0; left > 0;) {
            if (const DWORD failed = end.start_read(buffer_.data(), std::min(left, pipe_buffer_size))) return stop(failed);
            auto got = end.finish();
            if (!got) return stop(got.error());
            if (*got == 0) break;
            into_.append(buffer_.data(), *got);
            left -= std::min(left, *got);
        }
        end.close();
    }

private:
    void stop(DWORD failure) {
        if (failure != ERROR_BROKEN_PIPE) error = win32::error(failure);
        end.close();
    }
};

// Feeds the child's standard input. A child that stops reading ends the
// feeding; that changes nothing for the caller, who learns the child's fate
// from its exit.
class Input {
public:
    explicit Input(std::string_view text) : rest_(text) {}
    PipeEnd end;

    void write_on() {
        if (!end.is_open() || end.busy()) return;
        if (rest_.empty() || end.start_write(rest_) != ERROR_SUCCESS) end.close();
    }

    void take() {
        auto written = end.finish();
        if (!written) return end.close();
        rest_.remove_prefix(*written);
    }

private:
    std::string_view rest_;
};

}  // namespace

// The first instance of a name fails when any other process holds that name
// already, and so does a second client: the child's end can only ever be
// this pipe's one client.
std::expected<std::pair<Handle, std::wstring>, std::error_code> win32::create_pipe(
    DWORD open_mode, DWORD buffer_size, const std::function<std::wstring()>& names) {
    for (int attempt = 0; attempt < 100; ++attempt) {
        std::wstring name = names();
        Handle pipe(CreateNamedPipeW(name.c_str(), open_mode | FILE_FLAG_OVERLAPPED | FILE_FLAG_FIRST_PIPE_INSTANCE,
                                     PIPE_TYPE_BYTE | PIPE_READMODE_BYTE | PIPE_WAIT | PIPE_REJECT_REMOTE_CLIENTS, 1,
                                     buffer_size, buffer_size, 0, nullptr));
        if (pipe) return std::pair(std::move(pipe), std::move(name));
        const DWORD error = GetLastError();
        if (error != ERROR_ACCESS_DENIED && error != ERROR_PIPE_BUSY) return std::unexpected(win32::error(error));
    }
    return std::unexpected(std::make_error_code(std::errc::file_exists));
}

std::optional<std::wstring> win32::environment_block(
    std::span<const std::wstring> entries, std::span<const std::pair<std::wstring, std::wstring>> defaults,
    std::span<const std::pair<std::wstring, std::optional<std::wstring>>> overrides) {
    const auto overridden = [&](std::wstring_view name) {
        return std::ranges::any_of(overrides, [&](const auto& variable) {
            return compare_names(variable.first, name) == CSTR_EQUAL;
        });
    };
    std::vector<std::wstring> all;
    for (const std::wstring& entry : entries) {
        if (!overridden(variable_name(entry))) all.push_back(entry);
    }
    for (const auto& [name, value] : overrides) {
        if (value) all.push_back(name + L"=" + *value);
    }
    for (const auto& [name, value] : defaults) {
        const bool present = std::ranges::any_of(entries, [&](const std::wstring& entry) {
            return compare_names(variable_name(entry), name) == CSTR_EQUAL;
        });
        if (!present && !overridden(name)) all.push_back(name + L"=" + value);
    }
    if (overrides.empty() && all.size() == entries.size()) return std::nullopt;
    std::ranges::stable_sort(all, [](const std::wstring& a, const std::wstring& b) {
        return compare_names(variable_name(a), variable_name(b)) == CSTR_LESS_THAN;
    });
    std::wstring block;
    for (const std::wstring& entry : all) {
        block += entry;
        block += L'\0';
    }
    block += L'\0';
    return block;
}

struct Child::State {
    Handle process;
    Handle job;
    Handle in;
    Handle out;
    Handle err;
};

Child::Child(State* state) noexcept : state_(state) {}

Child::Child(Child&& other) noexcept : state_(other.state_) { other.state_ = nullptr; }

// Closing the job handle also ends whatever git started and left running
// after its own exit.
Child::~Child() {
    if (!state_) return;
    if (WaitForSingleObject(state_->process.get(), 0) == WAIT_TIMEOUT) {
        terminate_tree();
        WaitForSingleObject(state_->process.get(), INFINITE);
    }
    delete state_;
}

std::expected<Child, std::error_code> Child::spawn(const Command& command) {
    // A NUL would end its argument, and with it the whole command line.
    const auto holds_nul = [](std::string_view text) { return text.find('\0') != std::string_view::npos; };
    if (holds_nul(command.program) || std::ranges::any_of(command.args, holds_nul)) {
        return std::unexpected(std::make_error_code(std::errc::invalid_argument));
    }
    const auto unwritable = [&](const std::string& name, std::string_view value) {
        return name.empty() || name.find('=') != std::string::npos || holds_nul(name) || holds_nul(value);
    };
    std::vector<std::pair<std::wstring, std::wstring>> defaults;
    for (const auto& [name, value] : command.env_defaults) {
        if (unwritable(name, value)) return std::unexpected(std::make_error_code(std::errc::invalid_argument));
        defaults.emplace_back(win32::widen(name), win32::widen(value));
    }
    std::vector<std::pair<std::wstring, std::optional<std::wstring>>> overrides;
    for (const auto& [name, value] : command.env_overrides) {
        if (unwritable(name, value.value_or(""))) {
            return std::unexpected(std::make_error_code(std::errc::invalid_argument));
        }
        overrides.emplace_back(win32::widen(name), value ? std::optional(win32::widen(*value)) : std::nullopt);
    }
    std::optional<std::wstring> environment =
        defaults.empty() && overrides.empty()
            ? std::nullopt
            : win32::environment_block(current_environment(), defaults, overrides);
    auto program = resolve_program(command.program);
    if (!program) return std::unexpected(program.error());
    auto line = command_line(*program, command.args);
    if (!line) return std::unexpected(line.error());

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
    // This process's handle is the job's only one, so when this process ends,
    // by a crash or TerminateProcess, the tree ends too instead of running on
    // with no limit.
    JOBOBJECT_EXTENDED_LIMIT_INFORMATION limits{};
    limits.BasicLimitInformation.LimitFlags = JOB_OBJECT_LIMIT_KILL_ON_JOB_CLOSE;
    if (!SetInformationJobObject(state->job.get(), JobObjectExtendedLimitInformation, &limits, sizeof limits)) {
        return std::unexpected(win32::last_error());
    }

    // Inheritable only from here until the child exists: the handle list
    // keeps them from the child's siblings, but another thread that starts a
    // program inheriting every handle meanwhile still takes copies, which is
    // why wait() never waits for the pipes to close.
    for (HANDLE handle : inherited) {
        if (!SetHandleInformation(handle, HANDLE_FLAG_INHERIT, HANDLE_FLAG_INHERIT)) {
            return std::unexpected(win32::last_error());
        }
    }
    // CREATE_NO_WINDOW is the one choice made for the child: no console
    // window opens for it. It still gets a console, hidden, which whatever
    // it starts shares, so no program in its tree opens a window either.
    // A read of that console ("CONIN$") waits for input nobody can type:
    // git's own prompts are turned off through its environment instead.
    // DETACHED_PROCESS would leave git with no console at all, so that
    // those reads fail; but then every console program in the tree that is
    // started without git's own care (a launcher in front of git.exe, a
    // hook's tools) would get a console of its own, with a window, on every
    // call. The other flags are mechanism: the handle list travels in the
    // extended startup information, the environment block is UTF-16, and the
    // child stays suspended until it is in the job, so nothing it starts can
    // escape it.
    constexpr DWORD flags =
        CREATE_NO_WINDOW | EXTENDED_STARTUPINFO_PRESENT | CREATE_UNICODE_ENVIRONMENT | CREATE_SUSPENDED;
    PROCESS_INFORMATION started{};
    const BOOL created =
        CreateProcessW(program->c_str(), line->data(), nullptr, nullptr, TRUE, flags,
                       environment ? environment->data() : nullptr, nullptr, &startup.StartupInfo, &started);
    const std::error_code create_error = created ? std::error_code() : win32::last_error();
    for (Stream* stream : {&*in, &*out, &*err}) stream->child_end.reset();
    if (!created) return std::unexpected(create_error);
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
    Input input(stdin_text);
    Output out(finished.out);
    Output err(finished.err);
    const std::pair<PipeEnd*, Handle*> pipes[] = {{&input.end, &state.in}, {&out.end, &state.out}, {&err.end, &state.err}};
    for (const auto& [end, pipe] : pipes) {
        if (const std::error_code error = end->open(std::move(*pipe))) return std::unexpected(error);
    }

    // One thread moves all three streams, waiting on them and on the child
    // at once, so that no pipe can fill up and stall the child, and the
    // child's exit is seen whoever else still holds a pipe's other end.
    bool exited = false;
    while (!exited) {
        input.write_on();
        out.read_on();
        err.read_on();
        // The pipes come first: of several signalled objects the wait names
        // the first, so output that came before the exit is taken before it.
        HANDLE objects[4];
        PipeEnd* ends[3];
        DWORD count = 0;
        for (PipeEnd* end : {&out.end, &err.end, &input.end}) {
            if (!end->busy()) continue;
            ends[count] = end;
            objects[count++] = end->event();
        }
        if (count == 0) break;
        objects[count] = state.process.get();
        const DWORD signalled = win32::wait_for_handles(count + 1, objects, FALSE, INFINITE);
        if (signalled >= WAIT_OBJECT_0 + count + 1) return std::unexpected(win32::last_error());
        const DWORD index = signalled - WAIT_OBJECT_0;
        if (index == count) {
            exited = true;
        } else if (ends[index] == &input.end) {
            input.take();
        } else {
            (ends[index] == &out.end ? out : err).take();
        }
    }
    // git's output is whole once git has exited.
    input.end.close();
    out.take_rest();
    err.take_rest();
    for (const std::error_code& error : {out.error, err.error}) {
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

// Git's lock files, such as .git/index.lock, stay behind when the job is
// ended: TerminateJobObject ends every process at once, with no chance to
// clean up as git does on SIGTERM elsewhere. The next git command that
// needs the lock then fails until the stale file is removed.
void Child::terminate_tree() noexcept {
    if (!state_) return;
    // Every process the child started is in its job too; the child itself
    // reports exit code 1, as a terminated child does elsewhere.
    if (!TerminateJobObject(state_->job.get(), 1)) TerminateProcess(state_->process.get(), 1);
}

std::uint64_t current_process_id() { return GetCurrentProcessId(); }

}  // namespace qev::platform
