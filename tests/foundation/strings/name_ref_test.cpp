/*
 * Tests that a NameRef built from text and an explicit length has the same id as a NameId64 of
 * those bytes, while only the text-built one reports text. They also test that NameLabel shows
 * quoted text, with control bytes escaped and long text cut, or otherwise the id as sixteen hex
 * digits.
 */
#include "foundation/strings/name_ref.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>

namespace tallow {
namespace {

TEST(NameRef, AScriptNameKeepsItsTextAndHashesLikeItsId)
{
    const char text[] = "sounds/gaolXYZ";
    // The length, not a terminator, bounds the name, so the trailing "XYZ" never reaches the hash.
    const NameRef name(text, 11); // not zero-terminated at 11
    EXPECT_EQ(name.id(), NameId64("sounds/gaol"));
    EXPECT_TRUE(name.has_text());
    // Built from a bare id, the ref matches by id but has no text to show.
    const NameRef data = NameId64("sounds/gaol");
    EXPECT_EQ(data.id(), name.id());
    EXPECT_FALSE(data.has_text());
}

TEST(NameLabel, ShowsTheTextAsWrittenOrTheIdWhenOnlyTheIdIsKnown)
{
    const std::string long_name(200, 'a');
    std::string cut_name(NameLabel::max_text_bytes - 1, 'b');
    // The name is max_text_bytes + 1 bytes long, so the cut at max_text_bytes falls between this
    // character's two bytes.
    cut_name += "\xC3\xA9"; // a two-byte character across the cut
    struct Case {
        const char *name;
        NameRef ref;
        std::string label;
    };
    const Case cases[] = {
        {"text", NameRef("sounds/gaol", 11), "'sounds/gaol'"},
        {"only the first length bytes", NameRef("units/boxes", 9), "'units/box'"},
        {"id only", NameRef(NameId64::from_value(0xa45bd1296cacafe7ull)), "a45bd1296cacafe7"},
        {"empty id", NameRef(), "0000000000000000"},
        {"empty text", NameRef("", 0), "''"},
        {"control bytes escaped", NameRef("a\nb\x7f\t", 5), "'a\\x0ab\\x7f\\x09'"},
        {"quotes and UTF-8 kept", NameRef("it's \xC3\xA9t\xC3\xA9", 10), "'it's \xC3\xA9t\xC3\xA9'"},
        {"long text cut", NameRef(long_name.data(), u32(long_name.size())),
         "'" + std::string(NameLabel::max_text_bytes, 'a') + "...'"},
        {"cut before a character it would split", NameRef(cut_name.data(), u32(cut_name.size())),
         "'" + std::string(NameLabel::max_text_bytes - 1, 'b') + "...'"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(std::string(NameLabel(c.ref).c_str()), c.label);
    }
    // Every byte escaped still fits.
    const std::string controls(300, '\x01');
    const NameLabel worst(NameRef(controls.data(), u32(controls.size())));
    // Each of the max_text_bytes kept bytes becomes four characters (\x01), plus two quotes and
    // the three-dot marker.
    EXPECT_EQ(std::strlen(worst.c_str()), 2 + NameLabel::max_text_bytes * 4 + 3);
}

} // namespace
} // namespace tallow
