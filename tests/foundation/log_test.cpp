#include "foundation/log.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <unistd.h>
#include <vector>

namespace tallow {
namespace {

struct Captured {
    std::vector<std::string> lines;
};

void capture(void *user, const char *category, const char *message)
{
    static_cast<Captured *>(user)->lines.push_back(std::string(category) + ": " + message);
}

TEST(Log, CaptureReceivesFormattedLinesWithCategory)
{
    Captured captured;
    set_log_capture(capture, &captured, false);
    log_message("resource", "bundle %s truncated at %u bytes", "boot", 12u);
    log_message("lua", "%s", "x");
    set_log_capture(nullptr, nullptr);
    ASSERT_EQ(captured.lines.size(), 2u);
    EXPECT_EQ(captured.lines[0], "resource: bundle boot truncated at 12 bytes");
    EXPECT_EQ(captured.lines[1], "lua: x");
}

TEST(Log, OverlongMessageIsCutNotOverrun)
{
    Captured captured;
    set_log_capture(capture, &captured, false);
    std::string big(10000, 'a');
    log_message("big", "%s", big.c_str());
    set_log_capture(nullptr, nullptr);
    ASSERT_EQ(captured.lines.size(), 1u);
    EXPECT_LT(captured.lines[0].size(), 2100u);
}

TEST(Log, ControlCharactersAreEscapedSoAMessageStaysOneLine)
{
    struct Case {
        const char *name;
        const char *text;
        const char *logged;
    };
    const Case cases[] = {
        {"a forged line", "hi\n[network] peer 1 is the host", "hi\\n[network] peer 1 is the host"},
        {"carriage return and escape sequence", "a\rb\x1b[2Jc", "a\\rb\\x1b[2Jc"},
        {"bell, DEL and a low byte", "\x07x\x7f\x01", "\\x07x\\x7f\\x01"},
        {"tabs and UTF-8 stay", "a\tb \xc3\xa9", "a\tb \xc3\xa9"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        Captured captured;
        set_log_capture(capture, &captured, false);
        log_message("lua", "%s", c.text);
        set_log_capture(nullptr, nullptr);
        ASSERT_EQ(captured.lines.size(), 1u);
        EXPECT_EQ(captured.lines[0], std::string("lua: ") + c.logged);
    }
    // Escapes that would pass the line's length are cut whole.
    Captured captured;
    set_log_capture(capture, &captured, false);
    const std::string newlines(1500, '\n');
    log_message("big", "%s", newlines.c_str());
    set_log_capture(nullptr, nullptr);
    ASSERT_EQ(captured.lines.size(), 1u);
    EXPECT_LT(captured.lines[0].size(), 2100u);
    EXPECT_EQ(captured.lines[0].size() % 2, 1u) << "big: plus whole \\n pairs";
}

// A program's log goes to a file that others read while it runs (the soak check stops taking
// readings at the line that ends the play): each line is whole in the file when the call
// returns, never left in a buffer for a later line or the exit to push out.
TEST(Log, EachLineIsInTheFileWhenTheCallReturns)
{
    FILE *file = std::tmpfile();
    ASSERT_NE(file, nullptr);
    const int kept = dup(STDERR_FILENO);
    ASSERT_GE(kept, 0);
    ASSERT_EQ(dup2(fileno(file), STDERR_FILENO), STDERR_FILENO);
    std::string seen[2];
    for (std::string &text : seen) {
        log_message("soak", "%d s played, quitting", 60);
        char bytes[256] = {};
        const ssize_t read = pread(fileno(file), bytes, sizeof bytes - 1, 0);
        text = read > 0 ? std::string(bytes, size_t(read)) : std::string();
    }
    dup2(kept, STDERR_FILENO);
    close(kept);
    std::fclose(file);
    EXPECT_EQ(seen[0], "[soak] 60 s played, quitting\n");
    EXPECT_EQ(seen[1], "[soak] 60 s played, quitting\n[soak] 60 s played, quitting\n");
}

} // namespace
} // namespace tallow
