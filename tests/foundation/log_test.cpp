#include "foundation/log.h"

#include <gtest/gtest.h>

#include <string>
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

} // namespace
} // namespace tallow
