// The operating-system surface the library and the verification program use:
// child processes, environment variables and a few file operations. One
// implementation file per platform; nothing above this header sees a raw
// descriptor, handle or wide string.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <system_error>
#include <utility>
#include <vector>

namespace qev::platform {

// ---- Child processes -------------------------------------------------------

enum class Stdio { Null, Pipe, Inherit };

struct Command {
    std::string program;  // looked up on the search path unless it contains a separator
    std::vector<std::string> args;  // UTF-8; passed verbatim, never through a shell
    Stdio in = Stdio::Null;
    Stdio out = Stdio::Pipe;
    Stdio err = Stdio::Pipe;
    // Variables the child gets with these values unless the caller's
    // environment already has them.
    std::vector<std::pair<std::string, std::string>> env_defaults{};
    // Variables the child gets with these values whatever the caller's
    // environment holds, and without a value removed; a name here wins over
    // the same name in env_defaults.
    std::vector<std::pair<std::string, std::optional<std::string>>> env_overrides{};
};

struct Finished {
    int exit_code = 0;  // a child ended by a signal or by terminate_tree() reports 1
    std::string out;
    std::string err;
    [[nodiscard]] bool success() const { return exit_code == 0; }
};

// A started child and the process tree it leads: on POSIX a session and
// process group of its own with no controlling terminal, given SIGTERM when
// the thread that started it ends; on Windows a job that ends with the host.
// The child is never reaped before the Child is destroyed, so
// terminate_tree() can never reach a recycled process id. Destroying a Child
// whose process still runs ends the tree first, so no path leaks a process.
class Child {
public:
    // Fails before any process starts when the program or an argument holds
    // a NUL (std::errc::invalid_argument). The program is looked up in the
    // absolute entries of the search path only.
    static std::expected<Child, std::error_code> spawn(const Command& command);

    Child(Child&& other) noexcept;
    Child& operator=(Child&&) = delete;
    Child(const Child&) = delete;
    ~Child();

    // Writes stdin_text (when the command asked for a stdin pipe), closes the
    // pipe, collects both output pipes and waits for the child to exit.
    // Returns once the child has exited and what it left in the pipes is
    // read: a descendant that still holds a pipe is not waited for. Blocks
    // without polling. The process stays unreaped.
    std::expected<Finished, std::error_code> wait(std::string_view stdin_text = {});

    // Ends the child and every process in its group (POSIX: SIGTERM, then
    // SIGKILL once the child has exited, or after a grace of 90 ms) or job
    // (Windows), and returns once that is done. Safe to call from another thread while wait() blocks, which
    // then returns promptly. Never signals a child known to have been reaped.
    void terminate_tree() noexcept;

private:
    struct State;
    explicit Child(State* state) noexcept;
    State* state_;
};

// ---- The program's own process -------------------------------------------------

// For a program, never the library (whose host owns its process): undoes
// what a launcher may have left that would break the program, before
// anything else runs. On POSIX, SIGCHLD back to its default, as with it
// ignored the system reaps children before any wait can see how they ended;
// and a descriptor on each closed standard stream, opened the wrong way
// round, so that no file opened later takes the stream's number and its
// output, and using the stream still fails as on a closed one. Nothing on
// Windows, where neither can happen.
void take_over_process() noexcept;

// ---- Requests to stop --------------------------------------------------------

// Turns the console's requests to stop into a stop request for as long as it
// lives: SIGINT, SIGTERM and SIGHUP on POSIX; Ctrl-C, Ctrl-Break and closing
// the console on Windows. A signal that is ignored when it is made stays
// ignored (nohup, a shell's background job): the launcher meant it so; on
// Windows a Ctrl-C the launcher disabled reaches no handler anyway. On POSIX
// those signals are blocked in the calling thread and left blocked, so it
// must be made before any other thread starts and a second request cannot
// cut the program's own ending short. On Windows a closing console's
// request holds the system's thread until the program exits (the system
// ends the process once it is let go), so after one the handler stays
// installed past the destructor: the program must then end. One at a time
// per process.
class StopSignals {
public:
    static std::expected<StopSignals, std::error_code> install();

    StopSignals(StopSignals&& other) noexcept;
    StopSignals& operator=(StopSignals&&) = delete;
    StopSignals(const StopSignals&) = delete;
    ~StopSignals();

    std::stop_token token() const;
    // The number of the first signal that asked to stop, 0 while none has.
    // On Windows Ctrl-C counts as SIGINT (2), Ctrl-Break as SIGBREAK (21)
    // and closing the console as SIGHUP (1).
    int signal() const;

private:
    struct State;
    explicit StopSignals(State* state) noexcept;
    State* state_;
};

// ---- Environment -----------------------------------------------------------

enum class EnvError { NotPresent, NotUnicode };

// The variable's value as UTF-8 text.
std::expected<std::string, EnvError> env_get(const char* name);
std::expected<void, std::error_code> env_set(const char* name, std::string_view value);
std::expected<void, std::error_code> env_unset(const char* name);

// Where per-user application data lives when LOCALAPPDATA and USERPROFILE
// are not usable: $XDG_DATA_HOME (when absolute) or $HOME/.local/share on
// POSIX. Windows has no such fallback: there those variables are required.
std::optional<std::filesystem::path> fallback_data_dir();
// Names what must be set for a per-user data directory to be found here,
// when nothing is.
extern const char* const data_dir_unset_message;

// ---- Forks -------------------------------------------------------------------

// Has `prepare` run in the forking thread just before each later fork() of
// this process, `parent` in the parent and `child` in the child just after
// it (POSIX pthread_atfork), so that state shared between threads can be
// held still across the fork and mended in a child where the other threads
// are gone. Windows has no fork: nothing is ever called there.
void at_fork(void (*prepare)(), void (*parent)(), void (*child)());

// ---- This process -------------------------------------------------------------

std::uint64_t current_process_id();

// ---- Console -----------------------------------------------------------------

// Whether standard error is an interactive terminal (a console on Windows),
// where a line may be redrawn for a person to watch.
bool stderr_is_terminal();

// While it lives, std::cout and std::cerr write to a Windows console as
// UTF-16: a console reads bytes in its own code page (437 or 850 for most
// people), not as UTF-8, unless its user changed it. Pipes and files, and
// every stream on POSIX, keep the UTF-8 bytes. Bytes that are not UTF-8
// reach a console as U+FFFD. Made before anything is printed; what the
// streams hold is written when it goes.
class ConsoleText {
public:
    ConsoleText();
    ConsoleText(const ConsoleText&) = delete;
    ConsoleText& operator=(const ConsoleText&) = delete;
    ~ConsoleText();

private:
    struct State;
    State* state_;
};

// ---- The program's own arguments ---------------------------------------------

// The program's arguments after its name, as UTF-8: argv itself on POSIX;
// on Windows, where argv is in the ANSI code page, the wide command line.
std::vector<std::string> program_arguments(int argc, char** argv);

// ---- Paths and files ---------------------------------------------------------

// A path as UTF-8 text; anything that is not valid Unicode becomes U+FFFD.
std::string path_to_text(const std::filesystem::path& path);
// Whether the path's native form is valid Unicode, so path_to_text is exact.
bool path_is_unicode(const std::filesystem::path& path);
std::filesystem::path path_from_text(std::string_view utf8);

// The path as the system takes it when an entry is made there. On Windows
// its full path (GetFullPathNameW): Win32 drops trailing spaces and dots of
// the last name when it makes the entry, but keeps them in a name that
// something is joined below, which then names nothing. Elsewhere the path
// itself, since every name is taken as it is.
std::filesystem::path system_path(const std::filesystem::path& path);

std::expected<std::string, std::error_code> read_file(const std::filesystem::path& path);

// What tells one state of a file from another without reading it: which
// file it is, its size and when it was last written.
struct FileStamp {
    std::uint64_t device = 0;
    std::uint64_t file = 0;
    std::uint64_t size = 0;
    // On the system clock, in nanoseconds since 1970.
    std::int64_t modified_ns = 0;
    bool operator==(const FileStamp&) const = default;
};

struct StampedContent {
    std::string bytes;
    // Taken after the bytes were read.
    FileStamp stamp;
};

// read_file with the stamp of what was read, failing with
// std::errc::file_too_large, before anything is read, for a file of more
// than `limit` bytes (and when the file grows past it while being read).
std::expected<StampedContent, std::error_code> read_file_stamped(const std::filesystem::path& path,
                                                                 std::size_t limit);

// The stamp of the file a path names, links followed.
std::expected<FileStamp, std::error_code> file_stamp(const std::filesystem::path& path);

// Where writing to path lands: the final target of a chain of symbolic
// links (which need not exist when the last link dangles), else path itself.
std::filesystem::path final_path(const std::filesystem::path& path);

// Replaces the content of final_path(path) so that a crash leaves either the
// old or the new file whole, and the name never goes missing: a temporary
// file in the target's own directory, flushed to disk, then renamed over it.
// Links on the way are kept. The replaced file keeps its mode and owner
// (POSIX), or its attributes, its own access list and its named streams
// (Windows). A file its owner marked read-only (no write bit at all, or
// FILE_ATTRIBUTE_READONLY) is never replaced: that fails with
// std::errc::permission_denied.
//
// The temporary file is locked while it is written; one left behind by a
// writer that died is removed by a later replace once its lock is free,
// whatever its age.
//
// When given, `unchanged` is asked once the new content is on disk, just
// before the rename; when it gives false nothing is replaced and the call
// fails with std::errc::operation_canceled. Another writer's save that
// lands while this one is being flushed is not undone that way.
std::expected<void, std::error_code> replace_file(const std::filesystem::path& path,
                                                  std::string_view content,
                                                  const std::function<bool()>& unchanged = nullptr);

// A second name for an existing file (a hard link), failing with
// std::errc::file_exists instead of replacing an entry already at `to`.
std::expected<void, std::error_code> link_file(const std::filesystem::path& from,
                                               const std::filesystem::path& to);

// Renames an entry (a file or a directory), failing with
// std::errc::file_exists instead of replacing an entry already at `to`.
std::expected<void, std::error_code> rename_no_replace(const std::filesystem::path& from,
                                                       const std::filesystem::path& to);

// Creates a fresh directory with a unique name under the system's temporary
// directory.
std::expected<std::filesystem::path, std::error_code> make_temp_dir(std::string_view prefix);

// Removes a tree, also files and directories that are marked read-only.
std::error_code remove_tree(const std::filesystem::path& path) noexcept;

// A fresh directory from make_temp_dir, removed with everything in it when
// the object goes. A removal that fails then is dropped: its owner is going
// away and has nobody left to tell.
class TempDir {
public:
    static std::expected<TempDir, std::error_code> create(std::string_view prefix) {
        auto made = make_temp_dir(prefix);
        if (!made) return std::unexpected(made.error());
        return TempDir(std::move(*made));
    }
    TempDir(TempDir&& other) noexcept : path_(std::exchange(other.path_, {})) {}
    TempDir& operator=(TempDir&&) = delete;
    TempDir(const TempDir&) = delete;
    ~TempDir() {
        if (!path_.empty()) (void)remove_tree(path_);
    }

    const std::filesystem::path& path() const { return path_; }

private:
    explicit TempDir(std::filesystem::path path) noexcept : path_(std::move(path)) {}
    std::filesystem::path path_;
};

// An exclusive advisory lock on a file (created when missing), held for the
// object's lifetime; other threads and processes taking the same lock wait
// for it, at most `wait`, then fail with std::errc::timed_out. A symbolic
// link in the file's place is never followed (POSIX: the lock fails), and a
// lock file the user may only read is locked all the same. A child forked
// meanwhile does not hold the lock: it is the parent's alone.
class FileLock {
public:
    static std::expected<FileLock, std::error_code> acquire(const std::filesystem::path& path,
                                                            std::chrono::milliseconds wait);
    // Takes the lock without waiting, failing with
    // std::errc::resource_unavailable_try_again while anyone else holds it.
    // Once held, the file's content is `holder` (a process id, for a
    // message), readable by others with read_file while the lock is held.
    static std::expected<FileLock, std::error_code> try_acquire(const std::filesystem::path& path,
                                                                std::string_view holder);
    // Whether anyone holds the lock try_acquire takes on `path`; false when
    // there is no such file, which this never creates. Asked of the system's
    // own list of locks where it keeps one (Linux: /proc/locks), which
    // disturbs nobody. Elsewhere (Windows; a system without /proc) it takes
    // a shared lock and lets go at once: a try_acquire in that instant fails
    // as though the lock were held, though two askers never refuse each
    // other.
    static std::expected<bool, std::error_code> is_held(const std::filesystem::path& path);
    FileLock(FileLock&& other) noexcept;
    FileLock& operator=(FileLock&&) = delete;
    FileLock(const FileLock&) = delete;
    ~FileLock();

private:
    explicit FileLock(std::intptr_t handle) noexcept : handle_(handle) {}
    std::intptr_t handle_;
};

}  // namespace qev::platform
