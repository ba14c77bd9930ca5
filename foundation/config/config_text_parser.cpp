/*
 * Reads config text into a tree of ConfigValue by recursive descent over one byte cursor `_p` that
 * runs from `_begin` to `_end` and never moves back. parse_root reads members into the root
 * object. parse_member reads a key, creates the member and hands it to parse_value, which fills it
 * in place and recurses into objects and arrays with a depth count. Keys and strings are collected
 * in one scratch array, so each read clears it first, and it is used before the next read begins.
 * Every loop moves forward at least one byte, so any input ends the parse. Only the first
 * deviation from the format is written to the caller's problem record, through note.
 */
#include "foundation/config/config_text_parser.h"

#include "foundation/log.h"
#include "foundation/memory/temp_allocator.h"
#include "foundation/strings/utf.h"

#include <cmath>
#include <cstring>

namespace tallow {

namespace {

// Root members are read at depth 0, and each bracket adds one level, so a bracket met at depth 200
// is skipped instead of opened.
constexpr u32 max_depth = 200;

bool is_space(u8 c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == ','; }
bool is_digit(u8 c) { return c >= '0' && c <= '9'; }

int hex_value(u8 c)
{
    if (c >= '0' && c <= '9')
        return c - '0';
    if (c >= 'a' && c <= 'f')
        return c - 'a' + 10;
    if (c >= 'A' && c <= 'F')
        return c - 'A' + 10;
    return -1;
}

class Parser {
  public:
    Parser(const char *begin, const char *end, Allocator &scratch, ConfigTextProblem *problem)
        : _begin(reinterpret_cast<const u8 *>(begin)), _p(_begin), _end(reinterpret_cast<const u8 *>(end)),
          _scratch(scratch), _problem(problem)
    {
    }

    void parse_root(ConfigValue &root)
    {
        root.set_object();
        skip_space();
        while (_p < _end) {
            const u8 *before = _p;
            parse_member(root, 0);
            skip_space();
            if (_p == before) {
                ++_p;
                skip_space();
            }
        }
    }

  private:
    /// Keeps the first place the text strays from the format (`what`: what was expected).
    void note(const u8 *at, const char *what)
    {
        // A line that is already set means an earlier problem was recorded, so later ones are
        // dropped.
        if (!_problem || _problem->line != 0)
            return;
        u32 line = 1;
        for (const u8 *q = _begin; q < at && q < _end; ++q)
            line += *q == '\n' ? 1u : 0u;
        _problem->line = line;
        _problem->what = what;
    }

    /// Notes a true, false or null whose letters are not all there.
    void expect_word(const char *word)
    {
        const u64 n = std::strlen(word);
        // Compares only when enough bytes remain, so "tru" at the end of the text is noted without
        // reading past `_end`.
        if (u64(_end - _p) < n || std::memcmp(_p, word, n) != 0)
            note(_p, "true, false or null");
    }

    // Whitespace, commas and comments. A "/" that starts no comment stops the skip.
    void skip_space()
    {
        while (_p < _end) {
            if (is_space(*_p)) {
                ++_p;
            } else if (*_p == '/' && _end - _p >= 2 && _p[1] == '/') {
                _p += 2;
                // The post-increment also consumes the '\n' itself.
                while (_p < _end && *_p++ != '\n') {
                }
            } else if (*_p == '/' && _end - _p >= 2 && _p[1] == '*') {
                const u8 *open = _p;
                _p += 2;
                while (_p < _end && !(*_p == '*' && _end - _p >= 2 && _p[1] == '/'))
                    ++_p;
                if (_p >= _end)
                    note(open, "'*/' closing the comment opened here");
                // An unclosed comment leaves `_p` at `_end` here, so the cursor is clamped instead
                // of stepping past it.
                _p = _end - _p >= 2 ? _p + 2 : _end;
            } else {
                return;
            }
        }
    }

    // Clamped to `_end`: with 2 bytes left, skip(4) lands on `_end`.
    void skip(u32 n) { _p = u32(_end - _p) > n ? _p + n : _end; }

    void parse_member(ConfigValue &object, u32 depth)
    {
        const u8 *start = _p;
        // The key is collected in the shared scratch array, so it is emptied first.
        _scratch.resize(0);
        if (_p < _end && *_p == '"') {
            read_string();
        } else {
            // A bare key stops only at space, tab, line feed or '=', so a comma or a '/' becomes
            // part of the key.
            while (_p < _end && *_p != ' ' && *_p != '\t' && *_p != '\n' && *_p != '=')
                _scratch.push_back(char(*_p++));
            if (_p == start)
                note(start, "a key before the '='");
        }
        // Terminates the key, because member() takes it as a C string.
        _scratch.push_back(0);
        // The member exists (nil) before its value is read, so the value is parsed in
        // place and not copied.
        ConfigValue &value = object.member(_scratch.data());
        value.set_nil();
        skip_space();
        if (_p >= _end || *_p != '=')
            note(start, "'=' after the key");
        // Steps one byte even when it was not '=', so a key with no '=' still moves the cursor on.
        skip(1); // the "=", whatever it is
        skip_space();
        parse_value(value, depth);
    }

    void parse_value(ConfigValue &value, u32 depth)
    {
        if (_p >= _end) {
            note(_p, "a value after the '='");
            return;
        }
        u8 c = *_p;
        // Reaching the limit notes and logs the problem, and the value stays nil; the log fires
        // once per parse through `_depth_logged`.
        if ((c == '{' || c == '[') && depth >= max_depth) {
            note(_p, "at most 200 nested arrays and objects");
            if (!_depth_logged)
                log_message("config", "config text nested deeper than %u levels; the rest of that value is dropped",
                            max_depth);
            _depth_logged = true;
            // The whole bracketed value has to be consumed here; otherwise its contents would be
            // read as members or items of the parent.
            skip_nested_value(); // left as nil, contents and all
            return;
        }
        const u8 *open = _p;
        if (c == '{') {
            ++_p;
            value.set_object();
            skip_space();
            while (_p < _end && *_p != '}') {
                const u8 *before = _p;
                parse_member(value, depth + 1);
                skip_space();
                // A member that consumed nothing gets one byte skipped, so the loop cannot stall.
                if (_p == before) {
                    ++_p;
                    skip_space();
                }
            }
            if (_p >= _end)
                note(open, "'}' closing the object opened here");
            // Consumes the '}', or does nothing at `_end` when the object was left open.
            skip(1);
        } else if (c == '[') {
            ++_p;
            value.set_array();
            skip_space();
            while (_p < _end && *_p != ']') {
                const u8 *before = _p;
                ConfigValue &item = value.push_back();
                parse_value(item, depth + 1);
                skip_space();
                if (_p == before) {
                    ++_p; // a byte that starts no value: its item stays nil
                    skip_space();
                }
            }
            if (_p >= _end)
                note(open, "']' closing the array opened here");
            skip(1);
        } else if (c == '"') {
            _scratch.resize(0);
            read_string();
            // The size is passed with the data, so the string is not terminated in scratch and may
            // hold bytes of value 0.
            value.set_string(_scratch.data(), _scratch.size());
        } else if (c == '-' || is_digit(c)) {
            parse_number(value);
        } else if (c == 't') {
            // Only the first letter chose the word; a misspelling is noted, but the value is still
            // set and the fixed length is skipped.
            expect_word("true");
            value.set_bool(true);
            skip(4);
        } else if (c == 'f') {
            expect_word("false");
            value.set_bool(false);
            skip(5);
        } else if (c == 'n') {
            expect_word("null");
            value.set_nil();
            skip(4);
        } else {
            // The cursor is not moved here; the caller's no-progress check skips the byte.
            note(_p, "a value (a number, a \"string\", true, false, null, [ or {)");
        }
    }

    // Passes over the bracketed value at _p, strings and comments included, so none of
    // its contents lands in the parent.
    void skip_nested_value()
    {
        // Counts open brackets. For "[[1]]" the count goes 1, 2, 1, 0, and the skip returns just
        // after the last ']'.
        u32 open = 0;
        while (_p < _end) {
            skip_space();
            if (_p >= _end)
                return;
            u8 c = *_p;
            if (c == '"') {
                _scratch.resize(0);
                // Strings are read through, not scanned byte by byte, so brackets inside them are
                // not counted.
                read_string();
                continue;
            }
            ++_p;
            if (c == '{' || c == '[')
                ++open;
            else if ((c == '}' || c == ']') && --open == 0)
                return;
        }
    }

    // Appends a quoted or long string's bytes to the scratch array; _p is at its quote.
    void read_string()
    {
        const u8 *open = _p;
        // Three quotes open a long string, which is copied raw up to the next three quotes with no
        // escapes handled.
        if (_end - _p >= 3 && _p[1] == '"' && _p[2] == '"') {
            _p += 3;
            while (_p < _end && !(*_p == '"' && _end - _p >= 3 && _p[1] == '"' && _p[2] == '"'))
                _scratch.push_back(char(*_p++));
            if (_p >= _end)
                note(open, "'\"\"\"' closing the long string opened here");
            skip(3);
            return;
        }
        ++_p;
        while (_p < _end && *_p != '"') {
            u8 c = *_p++;
            if (c != '\\') {
                _scratch.push_back(char(c));
                continue;
            }
            // A backslash as the last byte ends the string read; the unclosed string is then noted
            // below.
            if (_p >= _end)
                break;
            c = *_p++;
            switch (c) {
            case '"':
            case '\\':
            case '/':
                _scratch.push_back(char(c));
                break;
            case 'b': _scratch.push_back('\b'); break;
            case 'f': _scratch.push_back('\f'); break;
            case 'n': _scratch.push_back('\n'); break;
            case 'r': _scratch.push_back('\r'); break;
            case 't': _scratch.push_back('\t'); break;
            case 'u': {
                u32 code_point = 0;
                for (int i = 0; i < 4 && _p < _end && hex_value(*_p) >= 0; ++i)
                    code_point = code_point * 16 + u32(hex_value(*_p++));
                // A code point of 0 adds no bytes, so a string never gets a 0 byte from an escape.
                if (code_point != 0) {
                    char bytes[4];
                    char *stop = utf8_encode(code_point, bytes);
                    for (char *b = bytes; b < stop; ++b)
                        _scratch.push_back(*b);
                }
                break;
            }
            default:
                break; // unknown escapes vanish
            }
        }
        if (_p >= _end)
            note(open, "'\"' closing the string opened here");
        skip(1);
    }

    void parse_number(ConfigValue &value)
    {
        bool negative = false;
        if (*_p == '-') {
            negative = true;
            ++_p;
        }
        // Accumulates with 32-bit wrap-around (no overflow check), without signed overflow.
        u32 integer = 0;
        // A leading 0 is the whole integer part, so "007" reads as 0 and the cursor is left at
        // "07".
        if (_p < _end && *_p == '0') {
            ++_p;
        } else {
            while (_p < _end && is_digit(*_p))
                integer = integer * 10 + u32(*_p++ - '0');
        }
        f32 fraction = 0;
        if (_p < _end && *_p == '.') {
            ++_p;
            u32 divisor = 1;
            u32 place = 0;
            while (_p < _end && is_digit(*_p)) {
                u32 digit = u32(*_p++ - '0');
                // Digits past the ninth are still consumed but change nothing: "0.1234567891"
                // keeps 0.123456789.
                if (++place <= 9) { // 10^10 no longer fits the 32-bit divisor
                    divisor *= 10;
                    fraction = fraction + f32(digit) / f32(divisor);
                }
            }
        }
        i32 exponent = 0;
        if (_p < _end && (*_p == 'e' || *_p == 'E')) {
            ++_p;
            bool negative_exponent = false;
            if (_p < _end && (*_p == '-' || *_p == '+'))
                negative_exponent = *_p++ == '-';
            while (_p < _end && is_digit(*_p)) {
                i32 digit = *_p++ - '0';
                // The cap is checked before the multiply, so the exponent stays at most 999999 and
                // cannot overflow i32.
                if (exponent < 100000) // far past float range; keeps the sum in range
                    exponent = exponent * 10 + digit;
            }
            if (negative_exponent)
                exponent = -exponent;
        }
        // Negation is done in unsigned arithmetic and then cast, so "-2" gives -2 without signed
        // overflow.
        i32 whole = i32(negative ? 0u - integer : integer);
        if (negative)
            fraction = -fraction;
        // "42.0" has a zero fraction and no exponent, so it is stored as integer 42.
        if (fraction == 0 && exponent == 0) {
            value.set_integer(whole);
            return;
        }
        // "-2.5e1" gives whole -2, fraction -0.5 and scale 10, so the result is 10 × (-2 - 0.5) =
        // -25.
        f32 scale = f32(std::pow(10.0, f64(exponent)));
        value.set_float(scale * (f32(whole) + fraction));
    }

    const u8 *_begin;
    const u8 *_p;
    const u8 *_end;
    // Built on the caller's TempAllocator, through the constructor's `_scratch(scratch)`.
    Array<char> _scratch; // the key or string being read
    ConfigTextProblem *_problem; // null: nobody asked
    bool _depth_logged = false;

};

} // namespace

void parse_config_text(const char *begin, const char *end, ConfigValue &root, ConfigTextProblem *out_problem)
{
    TempAllocator scratch;
    // A null start or a reversed range becomes an empty range, so the root is still made an empty
    // object.
    if (!begin || end < begin)
        end = begin;
    // Cleared first, so a line of 0 afterwards means the text kept to the format.
    if (out_problem)
        *out_problem = {};
    Parser parser(begin, end, scratch, out_problem);
    parser.parse_root(root);
}

} // namespace tallow
