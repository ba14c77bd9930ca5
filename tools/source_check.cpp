/*
 * Checks config text sources more strictly than the lenient parser does, and finds the 1-based
 * line a problem sits on. tokenize re-reads the raw text with the parser's lexical rules. The text
 * checks scan its tokens for bare words no value form reads, for keys and string literals by text,
 * and, through PathLines, for the line of a dotted and indexed path. The tree checks walk the
 * parsed ConfigValue for unknown keys and nil values. parse_source_text runs a text check before
 * parsing and a tree check after, so a refused source never reaches the caller.
 */
#include "tools/source_check.h"

#include "foundation/config/config_text_parser.h"
#include "foundation/config/config_value.h"
#include "foundation/memory/memory_globals.h"

#include <cstdlib>
#include <cstring>
#include <vector>

namespace tallow {

namespace {

// String is any quoted literal, Word any run of other non-separator characters, and Other one of
// the four brackets; the parser's structure is rebuilt from these alone.
enum class TokenKind { String, Word, Equals, Other };

struct Token {
    TokenKind kind;
    std::string text;
    // The line the token starts on; a multi-line string keeps the line of its opening quote.
    u32 line;
};

// Commas count as separators, so `[1, 2]` and `[1 2]` give the same tokens.
bool is_separator(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == ','; }

// The lexical rules of the config text parser, enough to tell keys, strings and comments
// apart and count lines.
std::vector<Token> tokenize(const char *p, const char *end)
{
    std::vector<Token> tokens;
    // Lines are 1-based; a newline between tokens is counted here, and newlines inside block
    // comments and strings are counted where those are consumed.
    u32 line = 1;
    while (p < end) {
        char c = *p;
        if (c == '\n') {
            ++line;
            ++p;
        } else if (is_separator(c)) {
            ++p;
        } else if (c == '/' && p + 1 < end && p[1] == '/') {
            // A line comment stops before its newline, so the next pass counts that line.
            while (p < end && *p != '\n')
                ++p;
        } else if (c == '/' && p + 1 < end && p[1] == '*') {
            p += 2;
            while (p < end && !(*p == '*' && p + 1 < end && p[1] == '/'))
                line += *p++ == '\n';
            p = p < end ? p + 2 : end;
        } else if (c == '"') {
            u32 start = line;
            std::string text;
            // A triple-quoted string takes its characters verbatim, backslashes included, up to
            // the next three quotes.
            if (end - p >= 3 && p[1] == '"' && p[2] == '"') {
                p += 3;
                while (p < end && !(end - p >= 3 && p[0] == '"' && p[1] == '"' && p[2] == '"')) {
                    line += *p == '\n';
                    text += *p++;
                }
                p = p < end ? p + 3 : end;
            } else {
                ++p;
                while (p < end && *p != '"') {
                    // After a backslash the next character is kept as it stands, so `\"` stays
                    // inside the string and `\n` is stored as the letter n.
                    if (*p == '\\' && p + 1 < end)
                        ++p;
                    line += *p == '\n';
                    text += *p++;
                }
                p = p < end ? p + 1 : end;
            }
            tokens.push_back({TokenKind::String, text, start});
        } else if (c == '=') {
            tokens.push_back({TokenKind::Equals, "=", line});
            ++p;
        } else if (c == '{' || c == '}' || c == '[' || c == ']') {
            tokens.push_back({TokenKind::Other, std::string(1, c), line});
            ++p;
        } else {
            // Anything else up to a separator or bracket is one word, so `12px` or `a:b` stays
            // whole; a lone `/` lands here too.
            const char *start = p;
            while (p < end && !is_separator(*p) && *p != '=' && *p != '{' && *p != '}' && *p != '[' && *p != ']')
                ++p;
            tokens.push_back({TokenKind::Word, std::string(start, p), line});
        }
    }
    return tokens;
}

// Depth-first search for the first nil value; array items report the key of the member holding the
// array, and a nil root reports the empty key.
bool unreadable_below(const ConfigValue &value, const std::string &key, std::string &out_key)
{
    switch (value.kind()) {
    case ConfigKind::Nil:
        out_key = key;
        return true;
    case ConfigKind::Array:
        for (const ConfigValue &item : value.items())
            if (unreadable_below(item, key, out_key))
                return true;
        return false;
    case ConfigKind::Object:
        for (const auto &member : value.members())
            if (unreadable_below(member.value, member.key.c_str(), out_key))
                return true;
        return false;
    default:
        return false;
    }
}

// Records the line of every value below an object or array, by path, following the
// parser's structure: a key and "=" open a member; "{" and "[" nest; anything else is one
// scalar token. Deeper than the parser reads, nothing is recorded.
class PathLines {
  public:
    // Both are kept by reference, so the tokens and the wanted path must outlive this object;
    // find_path_line's temporaries last the whole call.
    PathLines(const std::vector<Token> &tokens, const std::string &wanted) : _tokens(tokens), _wanted(wanted) {}

    u32 find()
    {
        members("", 0, false);
        return _line;
    }

  private:
    static constexpr u32 max_depth = 200;

    bool at(size_t i, const char *text) const
    {
        return i < _tokens.size() && _tokens[i].kind == TokenKind::Other && _tokens[i].text == text;
    }
    void found(const std::string &path, u32 line)
    {
        if (path == _wanted)
            _line = line; // a later repeat replaces an earlier one, as in the parser
    }
    // Members up to a "}" (or the end of the text at the root).
    void members(const std::string &prefix, u32 depth, bool braced)
    {
        while (_at < _tokens.size()) {
            if (braced && at(_at, "}")) {
                ++_at;
                return;
            }
            const Token &t = _tokens[_at];
            // A key is a bare or quoted token directly followed by "=".
            const bool key = (t.kind == TokenKind::Word || t.kind == TokenKind::String) && _at + 1 < _tokens.size() &&
                             _tokens[_at + 1].kind == TokenKind::Equals;
            if (!key) {
                ++_at; // the parser skips what is not a member
                continue;
            }
            const std::string path = prefix.empty() ? t.text : prefix + "." + t.text;
            found(path, t.line);
            _at += 2;
            value(path, depth);
        }
    }
    void items(const std::string &prefix, u32 depth)
    {
        // Indexes count only items, not stray closes, so `[a } b]` records `[0]` for a and `[1]`
        // for b.
        for (u32 index = 0; _at < _tokens.size();) {
            if (at(_at, "]")) {
                ++_at;
                return;
            }
            if (at(_at, "}")) {
                ++_at; // a stray close: the parser skips it
                continue;
            }
            const std::string path = prefix + "[" + std::to_string(index++) + "]";
            found(path, _tokens[_at].line);
            value(path, depth);
        }
    }
    void value(const std::string &path, u32 depth)
    {
        if (_at >= _tokens.size())
            return;
        const bool object = at(_at, "{"), array = at(_at, "[");
        ++_at;
        // A root member's value is at depth 0, so an object or array whose value sits at depth 199
        // or deeper is skipped rather than entered.
        if ((object || array) && depth + 1 >= max_depth) {
            skip_nested();
            return;
        }
        if (object)
            members(path, depth + 1, true);
        else if (array)
            items(path, depth + 1);
    }
    // Past the close of the value just opened.
    void skip_nested()
    {
        // `open` counts unmatched openers of either kind, and the loop's increment also steps past
        // the final close.
        for (u32 open = 1; _at < _tokens.size() && open > 0; ++_at) {
            if (at(_at, "{") || at(_at, "["))
                ++open;
            else if (at(_at, "}") || at(_at, "]"))
                --open;
        }
    }

    const std::vector<Token> &_tokens;
    const std::string &_wanted;
    size_t _at = 0;
    u32 _line = 0;
};

} // namespace

u32 find_path_line(const char *text, u64 size, const std::string &path)
{
    // An empty path is refused, so a root key written as `""` cannot match it.
    if (path.empty())
        return 0;
    return PathLines(tokenize(text, text + size), path).find();
}

const char *unknown_key(const ConfigValue &object, std::initializer_list<const char *> known)
{
    // Member order decides which unknown key comes back; the result is the member key's own
    // c_str(), not a copy.
    if (object.kind() != ConfigKind::Object)
        return nullptr;
    for (const auto &member : object.members()) {
        bool found = false;
        for (const char *k : known)
            found = found || std::strcmp(k, member.key.c_str()) == 0;
        if (!found)
            return member.key.c_str();
    }
    return nullptr;
}

bool find_unreadable_value(const ConfigValue &root, std::string &out_key)
{
    return unreadable_below(root, "", out_key);
}

bool find_unreadable_word(const char *text, u64 size, std::string &out_word, u32 &out_line)
{
    std::vector<Token> tokens = tokenize(text, text + size);
    for (size_t i = 0; i < tokens.size(); ++i) {
        const Token &t = tokens[i];
        // Only value-position words are checked; a word followed by "=" is a key.
        if (t.kind != TokenKind::Word || (i + 1 < tokens.size() && tokens[i + 1].kind == TokenKind::Equals))
            continue;
        if (t.text == "true" || t.text == "false" || t.text == "null")
            continue;
        char *end = nullptr;
        // A word passes only when strtod reads all of it: `12px` stops at `p` and is reported,
        // while `-3.5e2` passes; strtod's inf, nan and hex forms pass as well.
        std::strtod(t.text.c_str(), &end);
        if (end && *end == '\0' && end != t.text.c_str())
            continue;
        out_word = t.text;
        out_line = t.line;
        return true;
    }
    return false;
}

u32 find_string_line(const char *text, u64 size, const std::string &value)
{
    for (const Token &t : tokenize(text, text + size))
        if (t.kind == TokenKind::String && t.text == value)
            return t.line;
    return 0;
}

u32 find_value_line(const char *text, u64 size, const std::string &key, const std::string &value)
{
    std::vector<Token> tokens = tokenize(text, text + size);
    // `member` is the last key written before the current token and is not reset at a closing
    // brace, so a string after a nested object counts under that object's last key.
    std::string member;
    for (size_t i = 0; i < tokens.size(); ++i) {
        const Token &t = tokens[i];
        if ((t.kind == TokenKind::Word || t.kind == TokenKind::String) && i + 1 < tokens.size() &&
            tokens[i + 1].kind == TokenKind::Equals) {
            member = t.text;
            ++i;
            continue;
        }
        if (t.kind == TokenKind::String && t.text == value && (key.empty() || member == key))
            return t.line;
    }
    return 0;
}

u32 find_key_line(const char *text, u64 size, const std::string &key)
{
    std::vector<Token> tokens = tokenize(text, text + size);
    for (size_t i = 0; i + 1 < tokens.size(); ++i)
        if ((tokens[i].kind == TokenKind::Word || tokens[i].kind == TokenKind::String) &&
            tokens[i + 1].kind == TokenKind::Equals && tokens[i].text == key)
            return tokens[i].line;
    return 0;
}

u32 source_line_of(const char *text, u64 size, const std::string &message)
{
    // Example: "flow node 'door': unknown key 'colr'" looks up `door`; a message with fewer than
    // two single quotes gives 0.
    size_t open = message.find('\'');
    size_t close = open == std::string::npos ? open : message.find('\'', open + 1);
    if (close == std::string::npos)
        return 0;
    std::string name = message.substr(open + 1, close - open - 1);
    // String literals are searched first, so a name written both as a value and as a key resolves
    // to the value's line.
    if (u32 line = find_string_line(text, size, name))
        return line;
    return find_key_line(text, size, name);
}

std::string with_source_line(const char *text, u64 size, const std::string &message)
{
    u32 line = source_line_of(text, size, message);
    return line ? std::to_string(line) + ": " + message : message;
}

ConfigValue *parse_source_text(const char *text, u64 size, std::string &out_error)
{
    std::string word;
    u32 line = 0;
    // The text is checked before parsing because the parser would drop or reinterpret such a word,
    // leaving nothing in the tree to report.
    if (find_unreadable_word(text, size, word, line)) {
        out_error = std::to_string(line) + ": '" + word + "' is not a value config text reads";
        return nullptr;
    }
    ConfigValue *root = create_config_root(default_allocator());
    parse_config_text(text, text + size, *root);
    std::string key;
    // Nil values in the parsed tree mark what the parser could not read; the root is freed before
    // the error returns.
    if (find_unreadable_value(*root, key)) {
        destroy_config_root(root);
        out_error = with_source_line(text, size, "the value of '" + key + "' cannot be read");
        return nullptr;
    }
    return root;
}

} // namespace tallow
