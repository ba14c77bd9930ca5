/*
 * Runs a shell command with standard error joined to its output, gathers all that it prints, and
 * turns pclose's wait status into an exit code.
 */
#include "tests/support/run_command.h"

#include <cstdio>
#include <sys/wait.h>

namespace tallow::test {

CommandOutcome run_command(const std::string &command)
{
    CommandOutcome r;
    FILE *pipe = popen((command + " 2>&1").c_str(), "r");
    if (!pipe)
        return r;
    char buffer[512];
    while (fgets(buffer, sizeof buffer, pipe))
        r.output += buffer;
    const int status = pclose(pipe);
    r.exit_code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    return r;
}

} // namespace tallow::test
