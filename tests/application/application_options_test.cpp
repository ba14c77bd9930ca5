/*
 * Checks how ApplicationOptions turns a command line into its public fields: default values,
 * string options with "-@N" substitutions, numbers, flags and lists, the number readers on their
 * own, the rule that picks the data and bundle directories, and the log line each unknown argument
 * produces. Every test builds a fresh ApplicationOptions from default_allocator() and either a C
 * argv or an Array<DynamicString>, then reads fields or accessors straight back. Table-driven
 * tests label each row with SCOPED_TRACE so a failure names its case.
 */
#include "application/application_options.h"

#include "foundation/memory/memory_globals.h"
#include "tests/support/log_capture.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

using namespace tallow;

namespace {

// Lets a test write an argv as a braced list; argc() and data() give the pair the constructor
// takes. The vector holds only pointers, here to string literals that live for the whole program.
struct Args {
    std::vector<const char *> argv;
    Args(std::initializer_list<const char *> list) : argv(list) {}
    int argc() const { return int(argv.size()); }
    const char *const *data() const { return argv.data(); }
};

TEST(ApplicationOptions, DefaultsWithoutArguments)
{
    // With no options, the data directory is argv[0] minus its last path component:
    // "/opt/game/bin/tallow" gives "/opt/game/bin".
    Args a{"/opt/game/bin/tallow"};
    ApplicationOptions o(default_allocator(), a.argc(), a.data());
    EXPECT_STREQ(o.data_dir.c_str(), "/opt/game/bin");
    EXPECT_STREQ(o.data_directory(), "/opt/game/bin");
    EXPECT_STREQ(o.settings_file_name.c_str(), "settings.ini");
    EXPECT_STREQ(o.editor_settings_file_name.c_str(), "");
    // The compile platform defaults to "win32" whatever the host running the test.
    EXPECT_STREQ(o.compile_platform.c_str(), "win32");
    // -1 in all four rect fields marks that no "-rect" was given.
    EXPECT_EQ(o.rect_x, -1);
    EXPECT_EQ(o.rect_y, -1);
    EXPECT_EQ(o.rect_width, -1);
    EXPECT_EQ(o.rect_height, -1);
    EXPECT_EQ(o.parent_window, 0);
    EXPECT_FLOAT_EQ(o.wait_after_error_seconds, 10.0f);
    EXPECT_EQ(o.pumped, 0);
    EXPECT_EQ(o.hold, 0);

    // argv[0] with no separator leaves nothing to strip down to, so the data directory is empty.
    Args bare{"tallow"};
    ApplicationOptions b(default_allocator(), bare.argc(), bare.data());
    EXPECT_STREQ(b.data_dir.c_str(), "");
    // A backslash also ends the directory part: "C:\\game\\tallow.exe" gives "C:\\game".
    Args windows{"C:\\game\\tallow.exe"};
    ApplicationOptions w(default_allocator(), windows.argc(), windows.data());
    EXPECT_STREQ(w.data_dir.c_str(), "C:\\game");
}

// Each case parses a command line and checks one string field.
struct StringCase {
    const char *name;
    std::vector<const char *> argv;
    // A pointer to member, so one loop can check a different DynamicString field for each row.
    DynamicString ApplicationOptions::*field;
    const char *expected;
};

TEST(ApplicationOptions, StringOptionsAndSubstitution)
{
    // "-@N value" defines @N; later values have each "@N" replaced by what it held at that point,
    // and an @N not yet defined becomes empty. Trace of the ninth row: "-@3 a@3b" gives "ab",
    // because @3 is still empty; "-@3 [@3]" gives "[ab]"; "-host @3" gives "[ab]". "-ini" appends
    // ".ini" even to a name that already ends in it.
    const StringCase cases[] = {
        {"ini gets .ini", {"p/t", "-ini", "game"}, &ApplicationOptions::settings_file_name, "game.ini"},
        {"ini twice suffixed", {"p/t", "-ini", "game.ini"}, &ApplicationOptions::settings_file_name, "game.ini.ini"},
        {"editor ini", {"p/t", "-editor-ini", "ed"}, &ApplicationOptions::editor_settings_file_name, "ed.ini"},
        {"substitution", {"p/t", "-@1", "D:/data", "-data-dir", "@1/win32"}, &ApplicationOptions::data_dir, "D:/data/win32"},
        {"substitution not yet given is empty", {"p/t", "-data-dir", "@1/win32", "-@1", "D:/data"}, &ApplicationOptions::data_dir, "/win32"},
        {"substitution twice in a value", {"p/t", "-@2", "x", "-host", "@2-@2"}, &ApplicationOptions::host, "x-x"},
        {"at before a non-digit stays", {"p/t", "-host", "me@example.org"}, &ApplicationOptions::host, "me@example.org"},
        {"at at the end stays", {"p/t", "-host", "trailing@"}, &ApplicationOptions::host, "trailing@"},
        {"value names its own substitution", {"p/t", "-@3", "a@3b", "-@3", "[@3]", "-host", "@3"}, &ApplicationOptions::host, "[ab]"},
        {"substitution values are resolved when given", {"p/t", "-@4", "x", "-@5", "@4", "-host", "@5@4"}, &ApplicationOptions::host, "xx"},
        {"after -- ignored", {"p/t", "-host", "a", "--", "-host", "b"}, &ApplicationOptions::host, "a"},
        {"unknown arguments skipped", {"p/t", "-what", "-host", "h", "stray"}, &ApplicationOptions::host, "h"},
        {"value taken as given", {"p/t", "-data-dir", "-ini"}, &ApplicationOptions::data_dir, "-ini"},
        {"case-sensitive", {"p/t", "-HOST", "x"}, &ApplicationOptions::host, ""},
        {"compile-for", {"p/t", "-compile-for", "ps3"}, &ApplicationOptions::compile_platform, "ps3"},
        {"bad -@x ignored, rest parsed", {"p/t", "-@x", "-host", "h"}, &ApplicationOptions::host, "h"},
        {"bare -@ ignored", {"p/t", "-@", "-host", "h"}, &ApplicationOptions::host, "h"},
        {"missing value at the end", {"p/t", "-host"}, &ApplicationOptions::host, ""},
        {"missing substitution value at the end", {"p/t", "-host", "@7", "-@7"}, &ApplicationOptions::host, ""},
    };
    for (const StringCase &c : cases) {
        SCOPED_TRACE(c.name);
        ApplicationOptions o(default_allocator(), int(c.argv.size()), c.argv.data());
        // Applies the row's member pointer to the freshly parsed options.
        EXPECT_STREQ((o.*c.field).c_str(), c.expected);
    }
}

TEST(ApplicationOptions, NumbersFlagsAndLists)
{
    // "-port -17x" reads as -17 because integer reading stops at the first non-digit. "-wait
    // 1.5e1" reads as 15. "-wait-after-error abc" reads as 0, replacing the default of 10.
    // "-bundled-project" both names the project and sets project_uses_bundles.
    Args a{"p/t", "-rect", "10", "20", "800", "600", "-window", "4242", "-port", "-17x", "-wait", "1.5e1",
           "-wait-after-error", "abc", "-pumped", "-hold", "-compile", "-compiler-server", "-continue",
           "-recompile", "a", "-recompile", "@1b", "-bundled-project", "proj"};
    ApplicationOptions o(default_allocator(), a.argc(), a.data());
    EXPECT_EQ(o.rect_x, 10);
    EXPECT_EQ(o.rect_y, 20);
    EXPECT_EQ(o.rect_width, 800);
    EXPECT_EQ(o.rect_height, 600);
    EXPECT_EQ(o.parent_window, 4242);
    EXPECT_EQ(o.port, -17);
    EXPECT_FLOAT_EQ(o.wait_seconds, 15.0f);
    EXPECT_FLOAT_EQ(o.wait_after_error_seconds, 0.0f);
    EXPECT_EQ(o.pumped, 1);
    EXPECT_EQ(o.hold, 1);
    EXPECT_EQ(o.compile, 1);
    EXPECT_EQ(o.compiler_server, 1);
    EXPECT_EQ(o.continue_flag, 1);
    // ASSERT, not EXPECT, so the indexing below never runs on a shorter list.
    ASSERT_EQ(o.recompile.size(), 2u);
    EXPECT_STREQ(o.recompile[0].c_str(), "a");
    EXPECT_STREQ(o.recompile[1].c_str(), "@1b"); // recompile entries are not substituted
    EXPECT_STREQ(o.project.c_str(), "proj");
    EXPECT_EQ(o.project_uses_bundles, 1u);

    // "-rect" short of values at the end changes nothing.
    Args short_rect{"p/t", "-rect", "1", "2", "3"};
    // "-rect" takes four values; with three before the end, none of the four fields is set.
    ApplicationOptions s(default_allocator(), short_rect.argc(), short_rect.data());
    EXPECT_EQ(s.rect_x, -1);
    EXPECT_EQ(s.rect_height, -1);
}

TEST(ApplicationOptions, NumberReading)
{
    struct Case {
        const char *text;
        i32 integer;
        f64 seconds;
    };
    // Each row is read both ways. The integer reader clamps to the i32 range and stops at a dot or
    // an "e" ("2e-1" gives 2). The seconds reader takes exponents. "inf", "nan" and hex give 0 in
    // both. "1e999" overflows a double, so seconds fall to 0 while the integer is 1.
    const Case cases[] = {
        {"", 0, 0.0},           {"12", 12, 12.0},        {"+7", 7, 7.0},
        {"-3", -3, -3.0},       {"42abc", 42, 42.0},     {"x9", 0, 0.0},
        {"99999999999", INT32_MAX, 99999999999.0},        {"-99999999999", INT32_MIN, -99999999999.0},
        {"0.25", 0, 0.25},      {".5", 0, 0.5},          {"2e-1", 2, 0.2},
        {"inf", 0, 0.0},        {"nan", 0, 0.0},         {"0x10", 0, 0.0},
        {"1e999", 1, 0.0},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(parse_option_integer(c.text), c.integer);
        EXPECT_DOUBLE_EQ(parse_option_seconds(c.text), c.seconds);
    }
}

// The expected table makes the rule concrete. With "-bundle-dir", bundles are the source and
// bundle_directory() is that directory. data_directory() is also that directory unless a host is
// given with a project that is not bundled, in which case it stays the executable's directory "d".
TEST(ApplicationOptions, DataDirectoryRule)
{
    struct Case {
        const char *name;
        std::vector<const char *> argv;
        const char *expected;
        const char *bundles; // null: the loose-file database is the resource source
    };
    const Case cases[] = {
        {"bundle dir without project", {"d/t", "-bundle-dir", "B"}, "B", "B"},
        {"host and project without bundles", {"d/t", "-host", "h", "-project", "p", "-bundle-dir", "B"}, "d", "B"},
        {"host and project, no bundle dir", {"d/t", "-host", "h", "-project", "p"}, "d", nullptr},
        {"host and bundled project", {"d/t", "-host", "h", "-bundled-project", "p", "-bundle-dir", "B"}, "B", "B"},
        {"project without host uses the bundle dir", {"d/t", "-project", "p", "-bundle-dir", "B"}, "B", "B"},
        {"data dir option", {"d/t", "-data-dir", "/data"}, "/data", nullptr},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        ApplicationOptions o(default_allocator(), int(c.argv.size()), c.argv.data());
        EXPECT_STREQ(o.data_directory(), c.expected);
        EXPECT_EQ(o.uses_bundles(), c.bundles != nullptr);
        // bundle_directory() is only checked when bundles are expected to be the source.
        if (c.bundles) {
            EXPECT_STREQ(o.bundle_directory(), c.bundles);
        }
    }
}

// An argument the engine does not know is named in the log once, with the bare words after
// it (a game's own option and its values); the options around it still apply. (Unknown
// arguments used to be skipped without a word.)
TEST(ApplicationOptions, UnknownArgumentsAreNamedOnceEach)
{
    struct Case {
        const char *name;
        std::vector<const char *> argv;
        // Each string is the quoted prefix a warning must start with, in the order the log
        // receives them.
        std::vector<std::string> named; // the quoted part of each warning, in order
        const char *host;               // what "-host" ends as
    };
    // An unknown option takes the bare words after it up to the next dash argument, as in "-lan
    // host 4000". A bare word after a flag that takes no value is named on its own. Arguments
    // after "--" are never examined, and the three help spellings count as known.
    const Case cases[] = {
        {"unknown option and a stray word", {"p/t", "-what", "-host", "h", "-pumped", "stray"}, {"\"-what\"", "\"stray\""}, "h"},
        {"a game's option with its values", {"p/t", "-lan", "host", "4000", "-host", "h"}, {"\"-lan host 4000\""}, "h"},
        {"case matters", {"p/t", "-HOST", "x"}, {"\"-HOST x\""}, ""},
        {"each occurrence", {"p/t", "-lan", "-lan"}, {"\"-lan\"", "\"-lan\""}, ""},
        {"a value is no unknown argument", {"p/t", "-host", "-what"}, {}, "-what"},
        {"after -- nothing is looked at", {"p/t", "-host", "h", "--", "-what"}, {}, "h"},
        {"known options only", {"p/t", "-data-dir", "d", "-rect", "1", "2", "3", "4", "-hold"}, {}, ""},
        {"help", {"p/t", "-help", "--help", "-h"}, {}, ""},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        // Captures only the "application" category, and only while this row's options are built.
        test::LogCapture log("application");
        ApplicationOptions o(default_allocator(), int(c.argv.size()), c.argv.data());
        EXPECT_STREQ(o.host.c_str(), c.host);
        const std::vector<std::string> lines = log.lines();
        ASSERT_EQ(lines.size(), c.named.size());
        for (size_t i = 0; i < lines.size(); ++i) {
            // rfind with position 0 is a prefix test: the warning must begin with the quoted
            // argument and the fixed wording.
            EXPECT_EQ(lines[i].rfind(c.named[i] + " is no engine option: skipped", 0), 0u) << lines[i];
            EXPECT_NE(lines[i].find("Application.argv"), std::string::npos) << lines[i];
        }
    }
    Args none{"p/t", "-data-dir", "d"};
    EXPECT_EQ(ApplicationOptions(default_allocator(), none.argc(), none.data()).help, 0);
    // Any of the three spellings sets the help flag; without one it stays 0.
    for (const char *spelling : {"-help", "--help", "-h"}) {
        Args help{"p/t", spelling};
        EXPECT_EQ(ApplicationOptions(default_allocator(), help.argc(), help.data()).help, 1) << spelling;
    }
}

TEST(ApplicationOptions, ParsesFromDynamicStringArguments)
{
    // The second constructor takes the arguments as DynamicStrings, with element 0 as the program
    // path just like argv[0].
    Array<DynamicString> arguments(default_allocator());
    arguments.push_back(DynamicString("x/y/prog", default_allocator()));
    arguments.push_back(DynamicString("-ini", default_allocator()));
    arguments.push_back(DynamicString("s", default_allocator()));
    ApplicationOptions o(default_allocator(), arguments);
    EXPECT_STREQ(o.data_dir.c_str(), "x/y");
    EXPECT_STREQ(o.settings_file_name.c_str(), "s.ini");

    Array<DynamicString> empty(default_allocator());
    // An empty argument array has no program path, so the data directory comes out empty.
    ApplicationOptions e(default_allocator(), empty);
    EXPECT_STREQ(e.data_dir.c_str(), "");
}

} // namespace
