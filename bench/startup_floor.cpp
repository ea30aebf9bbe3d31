// The floor for a whole `qev-sync git -- --version` process: the least a
// program can do to run `git --version` and take its output. posix_spawnp
// with both output pipes, drain them with poll, waitpid, print stdout.
#include <poll.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

extern char** environ;

int main() {
    int out[2], err[2];
    if (::pipe(out) != 0 || ::pipe(err) != 0) return 2;
    posix_spawn_file_actions_t actions;
    ::posix_spawn_file_actions_init(&actions);
    ::posix_spawn_file_actions_adddup2(&actions, out[1], 1);
    ::posix_spawn_file_actions_adddup2(&actions, err[1], 2);
    ::posix_spawn_file_actions_addclose(&actions, out[0]);
    ::posix_spawn_file_actions_addclose(&actions, err[0]);
    char* argv[] = {const_cast<char*>("git"), const_cast<char*>("--version"), nullptr};
    pid_t pid = 0;
    if (::posix_spawnp(&pid, "git", &actions, nullptr, argv, environ) != 0) return 2;
    ::close(out[1]);
    ::close(err[1]);
    pollfd fds[2] = {{out[0], POLLIN, 0}, {err[0], POLLIN, 0}};
    char buffer[4096];
    for (int open = 2; open > 0;) {
        ::poll(fds, 2, -1);
        for (auto& fd : fds) {
            if (fd.fd < 0 || fd.revents == 0) continue;
            ssize_t got = ::read(fd.fd, buffer, sizeof buffer);
            if (got <= 0) {
                ::close(fd.fd);
                fd.fd = -1;
                --open;
            } else if (&fd == &fds[0]) {
                (void)::write(1, buffer, static_cast<size_t>(got));
            }
        }
    }
    int status = 0;
    ::waitpid(pid, &status, 0);
    return WIFEXITED(status) ? WEXITSTATUS(status) : 1;
}
