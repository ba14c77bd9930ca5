#include "tests/support/engine_process.h"

#include <csignal>
#include <cstdlib>
#include <fcntl.h>
#include <fstream>
#include <sstream>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

extern char **environ;

namespace tallow::test {

namespace {

std::string key_of(const std::string &entry) { return entry.substr(0, entry.find('=')); }

} // namespace

pid_t start_program(const std::vector<std::string> &arguments, const std::vector<std::string> &extra,
                    const std::string &log, const std::string &home, const std::string &working_directory)
{
    // Its own settings home and headless devices, each replaced by an `extra` entry of the
    // same name; the rest of the environment as it is.
    std::vector<std::string> environment = {"XDG_CONFIG_HOME=" + home + "/config", "XDG_DATA_HOME=" + home + "/data",
                                            "SDL_VIDEODRIVER=dummy", "SDL_AUDIODRIVER=dummy",
                                            "TALLOW_D3D11_BACKEND=headless"};
    for (const std::string &entry : extra) {
        bool replaced = false;
        for (std::string &own : environment)
            if (key_of(own) == key_of(entry)) {
                own = entry;
                replaced = true;
            }
        if (!replaced)
            environment.push_back(entry);
    }
    for (char **e = environ; *e; ++e) {
        const std::string entry = *e;
        const std::string key = key_of(entry);
        bool replaced = false;
        for (const std::string &own : environment)
            replaced |= key_of(own) == key;
        if (!replaced)
            environment.push_back(entry);
    }
    // Everything the child needs is built before the fork: only async-signal-safe calls
    // run between fork and exec.
    std::vector<char *> argv, envp;
    for (const std::string &a : arguments)
        argv.push_back(const_cast<char *>(a.c_str()));
    argv.push_back(nullptr);
    for (const std::string &e : environment)
        envp.push_back(const_cast<char *>(e.c_str()));
    envp.push_back(nullptr);
    const int out = open(log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    if (out < 0)
        return -1;
    const pid_t pid = fork();
    const char *const directory = working_directory.empty() ? nullptr : working_directory.c_str();
    if (pid == 0) {
        dup2(out, 1);
        dup2(out, 2);
        if (directory && chdir(directory) != 0)
            _exit(127);
        execve(argv[0], argv.data(), envp.data());
        _exit(127);
    }
    close(out);
    return pid;
}

CommandOutcome run_program(const std::vector<std::string> &arguments, const std::vector<std::string> &extra,
                           const std::string &home, const std::string &working_directory)
{
    // The output goes to a file of its own outside `home`, which tests look into.
    const char *tmp = getenv("TMPDIR");
    std::string log = std::string(tmp && *tmp ? tmp : "/tmp") + "/tallow-run-XXXXXX";
    const int made = mkstemp(log.data());
    if (made < 0)
        return {};
    close(made);
    CommandOutcome outcome;
    const pid_t pid = start_program(arguments, extra, log, home, working_directory);
    outcome.exit_code = wait_for_exit(pid);
    outcome.output = read_text_file(log);
    unlink(log.c_str());
    return outcome;
}

bool has_ended(pid_t pid)
{
    siginfo_t info{};
    // WNOWAIT leaves the child to be reaped by wait_for_exit.
    if (waitid(P_PID, id_t(pid), &info, WEXITED | WNOHANG | WNOWAIT) != 0)
        return true; // not a child of this process (any more)
    return info.si_pid == pid;
}

int wait_for_exit(pid_t pid, std::chrono::seconds hang_limit)
{
    if (pid <= 0)
        return -1;
    const auto end = std::chrono::steady_clock::now() + hang_limit;
    int status = 0;
    while (std::chrono::steady_clock::now() < end) {
        const pid_t got = waitpid(pid, &status, WNOHANG);
        if (got == pid)
            return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
        if (got < 0)
            return -1;
        std::this_thread::sleep_for(std::chrono::milliseconds(20)); // a poll interval, not a window
    }
    kill(pid, SIGKILL);
    waitpid(pid, &status, 0);
    return -1;
}

bool wait_until(const std::function<bool()> &done, pid_t process, std::chrono::seconds hang_limit)
{
    const auto end = std::chrono::steady_clock::now() + hang_limit;
    for (;;) {
        // Whether the process had ended is read first, so that what it did last counts.
        const bool ended = process > 0 && has_ended(process);
        if (done())
            return true;
        if (ended || std::chrono::steady_clock::now() >= end)
            return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(10)); // a poll interval, not a window
    }
}

bool wait_for_line(const std::string &log, const std::string &text, pid_t writer,
                   const std::function<void()> &meanwhile, std::chrono::seconds hang_limit)
{
    return wait_until(
        [&] {
            if (read_text_file(log).find(text) != std::string::npos)
                return true;
            if (meanwhile)
                meanwhile();
            return false;
        },
        writer, hang_limit);
}

std::string read_text_file(const std::string &path)
{
    std::ifstream file(path);
    std::stringstream text;
    text << file.rdbuf();
    return text.str();
}

} // namespace tallow::test
