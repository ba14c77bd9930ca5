#pragma once
// Runs a shell command line to its end and keeps what it printed, for tests that run the
// engine's programs (the data build, the game) as a user would.
//
//   const test::CommandOutcome built = test::run_command("'" + program + "' sources out");
//   ASSERT_EQ(built.exit_code, 0) << built.output;

#include <string>

namespace tallow::test {

struct CommandOutcome {
    int exit_code = -1; // -1: it could not start, or a signal ended it
    std::string output; // standard output and standard error, interleaved as printed
};

/// Runs `command` through the shell with its standard error joined to its output.
CommandOutcome run_command(const std::string &command);

} // namespace tallow::test
