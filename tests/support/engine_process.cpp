#include "tests/support/engine_process.h"

#include <csignal>
#include <fcntl.h>
#include <fstream>
#include <sstream>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

extern char **environ;

namespace tallow::test {

pid_t start_program(const std::vector<std::string> &arguments, const std::vector<std::string> &extra,
                    const std::string &log, const std::string &home)
{
    // Its own settings home and headless devices; the rest of the environment as it is.
    std::vector<std::string> environment = {"XDG_CONFIG_HOME=" + home + "/config", "XDG_DATA_HOME=" + home + "/data",
                                            "SDL_VIDEODRIVER=dummy", "SDL_AUDIODRIVER=dummy",
                                            "TALLOW_D3D11_BACKEND=headless"};
    environment.insert(environment.end(), extra.begin(), extra.end());
    for (char **e = environ; *e; ++e) {
        const std::string entry = *e;
        const std::string key = entry.substr(0, entry.find('='));
        bool replaced = false;
        for (const std::string &own : environment)
            replaced |= own.compare(0, key.size() + 1, key + "=") == 0;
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
    if (pid == 0) {
        dup2(out, 1);
        dup2(out, 2);
        execve(argv[0], argv.data(), envp.data());
        _exit(127);
    }
    close(out);
    return pid;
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
