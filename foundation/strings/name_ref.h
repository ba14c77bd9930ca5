#pragma once
// A name as its caller has it: the id every lookup uses, and, when the caller still holds
// it, the text the id was hashed from, so that a message about the name can say it as it
// was written. A script passes its string along; a flow node or a compiled resource knows
// only the id (hashed when the data was built), and its messages show the id.
//
//   u32 play(NameRef name, ...);                       // a service that may log the name
//   sound.play(stack.get_name(2), ...);                // a binding: id and the script's text
//   sound.play(NameId64::from_value(node_value), ...); // data: the id alone
//   log_message("sound", "sound %s is not loaded", NameLabel(name).c_str());
//      // -> sound 'sounds/gaol' is not loaded    (text known)
//      // -> sound a45bd1296cacafe7 is not loaded (id only)
//
// The text is borrowed: it lives as long as the caller's string (for a binding, the call),
// so a NameRef is passed down a call and never kept. Plain values; any thread.

#include "foundation/strings/name_id.h"
#include "foundation/types.h"

namespace tallow {

class NameRef {
  public:
    constexpr NameRef() = default;
    /// A name known by its id alone (implicit: every id is a name without its text).
    constexpr NameRef(NameId64 id) : _id(id) {}
    /// The name `text` of `length` bytes (not necessarily zero-terminated); the id is its hash.
    constexpr NameRef(const char *text, u32 length) : _id(text, length), _text(text), _length(length) {}

    constexpr NameId64 id() const { return _id; }
    constexpr bool has_text() const { return _text != nullptr; }
    /// The text (null when unknown); `length()` bytes, not necessarily zero-terminated.
    constexpr const char *text() const { return _text; }
    constexpr u32 length() const { return _length; }

  private:
    NameId64 _id;
    const char *_text = nullptr;
    u32 _length = 0;
};

/// A name as a message shows it: the text in single quotes when known, else the id's 16
/// hex digits. Bytes below 0x20 and 0x7F show as \xNN (a message stays one line); a text
/// longer than `max_text_bytes` is cut at a character boundary and ends in "...".
class NameLabel {
  public:
    static constexpr u32 max_text_bytes = 120;

    explicit NameLabel(const NameRef &name);
    const char *c_str() const { return _label; }

  private:
    char _label[max_text_bytes * 4 + 8]; // every byte escaped, quotes, "..." and the terminator
};

} // namespace tallow
