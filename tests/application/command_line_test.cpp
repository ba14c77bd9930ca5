// The program's command line as a user meets it: "-help" lists every option and exits 0
// before any file is read (it used to fail on the missing settings file), an argument the
// engine does not know is named in the log, and docs/command_line.md documents each option
// the program lists.
#include "tests/support/engine_process.h"
#include "tests/support/temp_directory.h"

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>
#include <string>
#include <vector>

namespace tallow::test {
namespace {

using Outcome = CommandOutcome;

/// Runs the program with `arguments` in a folder of its own.
Outcome run(const std::vector<std::string> &arguments)
{
    TempDirectory home;
    std::vector<std::string> command = {TALLOW_PROGRAM};
    command.insert(command.end(), arguments.begin(), arguments.end());
    return run_program(command, {}, home.path(), home.path());
}

/// The options a help text lists: the first word of each line indented by two spaces.
std::vector<std::string> listed_options(const std::string &help)
{
    std::vector<std::string> options;
    std::istringstream lines(help);
    for (std::string line; std::getline(lines, line);)
        if (line.rfind("  -", 0) == 0)
            options.push_back(line.substr(2, line.find(' ', 2) - 2));
    return options;
}

TEST(CommandLine, HelpListsEveryOptionAndExitsZeroBeforeAnyFileIsRead)
{
    // An empty data folder: a run that read its settings would fail.
    TempDirectory empty;
    struct Case {
        const char *name;
        std::vector<std::string> arguments;
    };
    const Case cases[] = {
        {"-help", {"-help", "-data-dir", empty.path()}},
        {"--help", {"--help"}},
        {"-h after other options", {"-data-dir", empty.path(), "-rect", "0", "0", "640", "480", "-h"}},
    };
    const std::vector<std::string> expected = {
        "-data-dir", "-bundle-dir", "-ini", "-editor-ini", "-host", "-project", "-bundled-project", "-rect",
        "-window", "-pumped", "-hold", "-compile", "-compiler-server", "-compile-for", "-continue", "-source-dir",
        "-wait", "-wait-after-error", "-port", "-recompile", "-help", "-@N", "--"};
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        const Outcome o = run(c.arguments);
        EXPECT_EQ(o.exit_code, 0) << o.output;
        EXPECT_EQ(listed_options(o.output), expected) << o.output;
        EXPECT_EQ(o.output.find("cannot read the settings file"), std::string::npos) << o.output;
        EXPECT_EQ(o.output.find("start-up"), std::string::npos) << "nothing started:\n" << o.output;
    }

    // Every option the program lists has its row in the docs.
    std::ifstream in(std::string(TALLOW_SOURCE_DATA_DIR) + "/../docs/command_line.md");
    const std::string docs((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    ASSERT_FALSE(docs.empty());
    for (const std::string &option : expected)
        EXPECT_NE(docs.find("`" + option + "`"), std::string::npos) << option << " is not in docs/command_line.md";
}

TEST(CommandLine, ArgumentsTheEngineDoesNotKnowAreNamed)
{
    TempDirectory empty;
    const Outcome o = run({"-datadir", "x", "-lan", "host", "4000", "-data-dir", empty.path()});
    EXPECT_EQ(o.exit_code, 1) << "no settings in the empty folder:\n" << o.output;
    EXPECT_NE(o.output.find("[application] \"-datadir x\" is no engine option: skipped"), std::string::npos)
        << o.output;
    EXPECT_NE(o.output.find("[application] \"-lan host 4000\" is no engine option: skipped"), std::string::npos)
        << o.output;
    EXPECT_NE(o.output.find(std::string("cannot read the settings file \"") + empty.path()), std::string::npos)
        << "the known option still applies:\n" << o.output;
}

} // namespace
} // namespace tallow::test
