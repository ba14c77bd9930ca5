/*
 * Writes a NameRef's message label into the fixed buffer. An unknown text gives the id's 16 hex
 * digits. A known text is quoted, with control bytes escaped and anything past max_text_bytes
 * dropped in front of an added "...".
 */
#include "foundation/strings/name_ref.h"

#include <cstdio>

namespace tallow {

NameLabel::NameLabel(const NameRef &name)
{
    if (!name.has_text()) {
        snprintf(_label, sizeof _label, "%016llx", hex(name.id()));
        return;
    }
    const char *text = name.text();
    u32 shown = name.length();
    // For example, a 130-byte text whose byte 120 continues a character that starts at byte 119
    // keeps bytes 0 to 118, so no half character is shown.
    const bool cut = shown > max_text_bytes;
    if (cut) {
        shown = max_text_bytes;
        // Not inside a UTF-8 sequence: back up over continuation bytes to its lead byte.
        while (shown > 0 && (u8(text[shown]) & 0xC0) == 0x80)
            --shown;
    }
    static const char digits[] = "0123456789abcdef";
    char *out = _label;
    *out++ = '\'';
    for (u32 i = 0; i < shown; ++i) {
        const u8 c = u8(text[i]);
        if (c < 0x20 || c == 0x7F) {
            *out++ = '\\';
            *out++ = 'x';
            *out++ = digits[c >> 4];
            *out++ = digits[c & 15];
        } else {
            *out++ = char(c);
        }
    }
    if (cut)
        for (u32 i = 0; i < 3; ++i)
            *out++ = '.';
    *out++ = '\'';
    *out = 0;
}

} // namespace tallow
