// The `Leaderboard` table and its format tags `INT`, `UINT`, `STRING` (see script/services/steam_api.h).
#include "network/steam/leaderboard_details.h"
#include "network/steam/steam_core.h"
#include "network/steam/steam_leaderboards.h"
#include "script/runtime/lua_environment.h"
#include "script/runtime/lua_stack.h"
#include "script/services/steam_api_internal.h"

#include <lua.hpp>

#include <algorithm>
#include <cmath>
#include <cstring>

namespace tallow {

using namespace network::steam;
using namespace steam_script;

namespace {

// --- Leaderboard ---

constexpr const char *leaderboard_token = "LeaderboardTransactionToken";

// The block a download hands to scripts: the transaction token, the number of format fields and
// the format itself. `progress` can then decode each entry's details without the script giving the
// format again. `board_token` tells this block from the 4-byte load and score tokens by its size
// alone, so the size is pinned here.
struct DownloadToken {
    u32 token;
    u32 count;
    DetailField fields[max_detail_fields];
};
static_assert(sizeof(DownloadToken) == 520);

// `s.error` raises and does not return, so the dereference below is reached only while the
// leaderboard service exists.
SteamLeaderboards &boards(const LuaStack &s)
{
    SteamLeaderboards *b = steam_services().leaderboards;
    if (!b)
        s.error("the leaderboard service is not running");
    return *b;
}

/// Any leaderboard token: 4 bytes (loads, scores) or 520 (downloads).
u32 board_token(const LuaStack &s, i32 arg, DownloadToken *out_download)
{
    // The download block is tried first. When argument `arg` is not a block of that size, the
    // 4-byte check below either accepts it or raises a bad-argument error.
    if (const void *download = to_engine_block(s.state(), s.index(arg), leaderboard_token, sizeof(DownloadToken))) {
        memcpy(out_download, download, sizeof(DownloadToken));
        return out_download->token;
    }
    // A load or score token carries no format; a zero count makes `push_decoded` produce empty
    // tables for it.
    out_download->count = 0;
    u32 token;
    memcpy(&token, check_block(s, arg, leaderboard_token, sizeof(u32)), sizeof(token));
    return token;
}

bool is_tag(lua_State *L, i32 i, const char *type_name)
{
    // A tag is a block named after its tag table and sized as one `DetailField`, which is exactly
    // what `make_tag` pushes.
    return to_engine_block(L, i, type_name, sizeof(DetailField)) != nullptr;
}

/// Reads the format table at `arg` (its array part 1..n, in order) and checks it.
u32 read_format(const LuaStack &s, i32 arg, DetailField *out)
{
    lua_State *L = s.state();
    const i32 table = s.index(arg);
    if (lua_type(L, table) != LUA_TTABLE)
        s.argument_error(arg, "format table");
    // Only the array part counts, as `lua_objlen` reports it; keys beyond that length are ignored.
    const u32 n = u32(lua_objlen(L, table));
    if (n > max_detail_fields)
        s.argument_message(arg, "a format holds at most 64 fields (got %u)", n);
    for (u32 k = 0; k < n; ++k) {
        lua_rawgeti(L, table, i32(k + 1));
        DetailField f{};
        // A tag is copied whole, type and width. A plain 0 or 1 (the values of `Leaderboard.BOOL`
        // and `NUMBER`) becomes the type itself, with its width left 0 by `f{}`. For example,
        // {Leaderboard.BOOL, Leaderboard.INT(10)} reads as the type 0 and then an integer field of
        // width 10.
        if (is_tag(L, -1, "INT") || is_tag(L, -1, "UINT") || is_tag(L, -1, "STRING")) {
            memcpy(&f, lua_touserdata(L, -1), sizeof(f));
        } else if (lua_type(L, -1) == LUA_TNUMBER && (lua_tonumber(L, -1) == 0 || lua_tonumber(L, -1) == 1)) {
            f.type = u32(lua_tonumber(L, -1));
        } else {
            // The element is popped before raising, matching the pop that follows every accepted
            // field.
            lua_pop(L, 1);
            s.argument_message(arg, "field %u is neither a format tag nor Leaderboard.BOOL or NUMBER", k + 1);
        }
        lua_pop(L, 1);
        out[k] = f;
    }
    // The per-field checks above only sort out the kinds; `check_detail_format` judges the format
    // as a whole and returns a reason to report, or null.
    if (const char *why = check_detail_format(out, n))
        s.argument_message(arg, "%s", why);
    return n;
}

/// Packs values[1..n] with the format; returns the byte count.
u32 pack_values(const LuaStack &s, i32 arg, const DetailField *format, u32 count, u8 *out)
{
    lua_State *L = s.state();
    const i32 table = s.index(arg);
    if (lua_type(L, table) != LUA_TTABLE)
        s.argument_error(arg, "values table");
    // The whole buffer is zeroed first, so any bits the fields do not fill go out as 0.
    memset(out, 0, max_detail_bytes);
    DetailWriter w(out, max_detail_bytes);
    for (u32 k = 0; k < count; ++k) {
        lua_rawgeti(L, table, i32(k + 1));
        const DetailField &f = format[k];
        switch (f.type) {
        // A missing value reads as nil: false for a bool field, 0 for a number or integer field.
        case detail_bool: w.write_bits(lua_toboolean(L, -1) ? 1 : 0, 1); break;
        case detail_number: {
            // Numbers are narrowed to a 32-bit float and stored as its raw 32 bits, so the decoded
            // value may differ from the double given.
            const f32 v = f32(lua_tonumber(L, -1));
            u32 bits;
            memcpy(&bits, &v, 4);
            w.write_bits(bits, 32);
            break;
        }
        case detail_int:
        case detail_uint: {
            // Whole 32-bit values, signed or not; the field keeps its low bits.
            const f64 given = lua_tonumber(L, -1);
            const f64 v = std::trunc(given);
            // NaN fails both comparisons and is rejected here. Signed and unsigned fields accept
            // the same span, from -2^31 to 2^32-1.
            if (!(v >= -2147483648.0 && v <= 4294967295.0)) {
                lua_pop(L, 1);
                s.argument_message(arg, "value %u (%.17g) is not a 32-bit integer", k + 1, given);
            }
            // Going through i64 turns a negative value into its two's-complement u32, and only the
            // low `f.bits` bits are written. So -1 in INT(4) is stored as 1111, and 300 (0x12C) in
            // UINT(8) is stored as 0x2C, which is 44.
            w.write_bits(u32(i64(v)), f.bits);
            break;
        }
        case detail_string: {
            size_t length = 0;
            // Only real strings are taken: a number given for a string field packs as empty text,
            // just like nil.
            const char *text = lua_type(L, -1) == LUA_TSTRING ? lua_tolstring(L, -1, &length) : ""; // nil: ""
            // For strings `f.bits` is a byte count. Text is cut to that many bytes and shorter
            // text is padded with zero bytes.
            for (u32 b = 0; b < f.bits; ++b)
                w.write_bits(b < length ? u8(text[b]) : 0, 8);
            break;
        }
        }
        lua_pop(L, 1);
    }
    return w.size_bytes();
}

// Load and score transactions go to scripts as a 4-byte block holding just the token.
void push_token(const LuaStack &s, u32 token) { push_block(s, leaderboard_token, &token, sizeof(token)); }

int init_leaderboards(lua_State *L)
{
    LuaStack s(L);
    SteamLeaderboards &b = boards(s);
    // One name, or an array of names, all go into one load transaction. Entries of the array that
    // are not strings are skipped, and an empty array still commits a transaction.
    if (!s.is_string(1) && !s.is_table(1))
        s.argument_error(1, "name or array of names");
    const u32 token = b.create_load_transaction();
    if (s.is_string(1)) {
        b.add_leaderboard(token, lua_tostring(L, 1));
    } else {
        const u32 n = u32(lua_objlen(L, 1));
        for (u32 k = 1; k <= n; ++k) {
            lua_rawgeti(L, 1, i32(k));
            if (lua_type(L, -1) == LUA_TSTRING)
                b.add_leaderboard(token, lua_tostring(L, -1));
            lua_pop(L, 1);
        }
    }
    b.commit(token);
    push_token(s, token);
    return 1;
}

int register_score(lua_State *L)
{
    LuaStack s(L);
    SteamLeaderboards &b = boards(s);
    const char *name = s.get_string(1);
    // The type decides the path, not the content: the string "5" is taken as a statistic name, not
    // as a score.
    if (lua_type(L, 2) != LUA_TNUMBER && lua_type(L, 2) != LUA_TSTRING)
        s.argument_error(2, "score or statistic name");
    u8 details[max_detail_bytes] = {};
    u32 detail_bytes = 0;
    // Details are packed only when exactly four arguments are given and the third is a table.
    // Otherwise the score goes out with zero detail bytes.
    if (s.count() == 4 && s.is_table(3)) {
        DetailField format[max_detail_fields];
        const u32 n = read_format(s, 3, format);
        detail_bytes = pack_values(s, 4, format, n, details);
    }
    // The format and values are read before the transaction is created, so a bad format or value
    // raises before any transaction exists.
    const u32 token = b.create_set_score_transaction();
    if (lua_type(L, 2) == LUA_TSTRING)
        b.set_score_from_stat(token, name, lua_tostring(L, 2), detail_bytes, details);
    else
        b.set_score(token, name, i32(s.get_integer(2, INT32_MIN, INT32_MAX)), detail_bytes, details);
    b.commit(token);
    push_token(s, token);
    return 1;
}

int push_download(const LuaStack &s, const char *name, u32 kind, i32 start, i32 end, i32 format_arg)
{
    SteamLeaderboards &b = boards(s);
    DownloadToken t{};
    // The format is optional. It is read before the transaction is made and travels inside the
    // returned block.
    if (s.count() >= format_arg && s.is_table(format_arg))
        t.count = read_format(s, format_arg, t.fields);
    t.token = b.create_download_transaction();
    b.add_download(t.token, name, kind, start, end);
    b.commit(t.token);
    push_block(s, leaderboard_token, &t, sizeof(t));
    return 1;
}

int ranking_around_self(lua_State *L)
{
    LuaStack s(L);
    boards(s);
    const char *name = s.get_string(1);
    // The window runs from `before` ranks above the user to `after` ranks below. For example, 2
    // and 3 request the range -2..3 around the user.
    const i32 before = i32(s.get_integer(2, 0, 100000)), after = i32(s.get_integer(3, 0, 100000));
    return push_download(s, name, request_around_user, -before, after, 4);
}

int ranking_for_friends(lua_State *L)
{
    LuaStack s(L);
    boards(s);
    // Friends are always requested over the fixed range 1..1000.
    return push_download(s, s.get_string(1), request_friends, 1, 1000, 2);
}

int ranking_range(lua_State *L)
{
    LuaStack s(L);
    boards(s);
    const char *name = s.get_string(1);
    // Both bounds stop at INT32_MAX/2, so `first + count - 1` cannot overflow. For example, first
    // 11 and count 10 request ranks 11..20.
    const i32 first = i32(s.get_integer(2, 1, INT32_MAX / 2)), count = i32(s.get_integer(3, 1, INT32_MAX / 2));
    // Inclusive ranks: `count` entries from `first`.
    return push_download(s, name, request_global, first, first + count - 1, 4);
}

const char *status_name(i32 v)
{
    // Any value outside -1..4 maps to the empty string.
    switch (v) {
    case -1: return "none";
    case 0: return "uncommited";
    case 1: return "commited";
    case 2: return "done";
    case 3: return "failed";
    case 4: return "succeeded";
    default: return "";
    }
}

/// Decodes an entry's details (a copy of them, `size` bytes) with the format of `t`.
void push_decoded(lua_State *L, const u8 *details, u32 size, const DownloadToken &t)
{
    // The array gets one slot per format field, filled in order. A field the bytes cannot fill, or
    // an unknown type, ends decoding early and leaves the table with the fields read so far.
    lua_createtable(L, i32(t.count), 0);
    // Reads stop at the entry's own bytes, whatever the format asks for.
    DetailReader r(details, size);
    for (u32 k = 0; k < t.count; ++k) {
        const DetailField &f = t.fields[k];
        u32 v = 0;
        switch (f.type) {
        case detail_bool:
            if (!r.read_bits(1, &v))
                return;
            lua_pushboolean(L, v);
            break;
        case detail_number: {
            if (!r.read_bits(32, &v))
                return;
            f32 x;
            memcpy(&x, &v, 4);
            lua_pushnumber(L, x);
            break;
        }
        case detail_int:
            if (!r.read_bits(f.bits, &v))
                return;
            // Fields narrower than 32 bits are sign-extended by hand: with 4 bits, a raw 15 (1111)
            // has its top bit set and becomes 15 - 16 = -1. A full 32-bit field is reinterpreted
            // as an i32 instead.
            lua_pushnumber(L, f.bits < 32 && (v >> (f.bits - 1)) ? f64(i64(v) - (i64(1) << f.bits)) : f64(i32(v)));
            break;
        case detail_uint:
            if (!r.read_bits(f.bits, &v))
                return;
            lua_pushnumber(L, f64(v));
            break;
        case detail_string: {
            char text[max_detail_bytes + 1];
            u32 length = 0;
            bool ended = false;
            // All `f.bits` bytes are consumed, so the fields after this one stay aligned. Only the
            // bytes before the first zero are kept.
            for (u32 b = 0; b < f.bits; ++b) {
                if (!r.read_bits(8, &v))
                    return;
                if (v == 0)
                    ended = true;
                if (!ended)
                    text[length++] = char(v);
            }
            lua_pushlstring(L, text, length);
            break;
        }
        default: return;
        }
        lua_rawseti(L, -2, i32(k + 1));
    }
}

int leaderboard_progress(lua_State *L)
{
    LuaStack s(L);
    SteamLeaderboards &b = boards(s);
    DownloadToken t;
    const u32 token = board_token(s, 1, &t);
    const LeaderboardStatusView *view = b.status(token);
    // Unknown tokens and views of any other kind return no values at all.
    if (!view || view->kind < load_view_kind || view->kind > download_view_kind)
        return 0;
    // Each table and string made below can run a finalizer that closes the transaction: the
    // view is read before them, or looked up again after them (entries gone by then are
    // left out).
    const char *transaction_status = status_name(*view->transaction_status);
    const char *work_status = status_name(*view->work_status);
    const bool download = view->kind == download_view_kind;
    // The entry count is captured before any allocation; later reads go through `entry`, which
    // looks the transaction up again.
    const u32 count = view->entry_count;
    lua_createtable(L, 0, 4);
    set_field_string(L, "transaction_status", transaction_status);
    set_field_string(L, "work_status", work_status);
    if (download) {
        lua_createtable(L, i32(count), 0);
        auto entry = [&b, token](u32 k) -> const DownloadedEntry * {
            const LeaderboardStatusView *now = b.status(token);
            return now && k < now->entry_count ? &now->entries[k] : nullptr;
        };
        for (u32 k = 0; k < count; ++k) {
            lua_createtable(L, 0, 4);
            s.push_engine_text([&entry, k](const LuaStack &, u64 &length) -> const char * {
                const DownloadedEntry *e = entry(k);
                length = e ? e->name.size() : 0;
                return e ? e->name.c_str() : nullptr;
            });
            lua_setfield(L, -2, "name");
            // The entry is looked up again after the name string is made. If it has gone, its
            // half-built table is dropped and the loop stops, so `scores` holds only the entries
            // before it.
            const DownloadedEntry *e = entry(k);
            if (!e) {
                lua_pop(L, 1);
                break;
            }
            const i32 global_rank = e->global_rank, score = e->score;
            u8 details[max_detail_bytes];
            // The details are clamped to the local buffer and copied out before the tables below
            // are made, because making them can close the transaction.
            const u32 detail_bytes = u32(std::min<size_t>(e->details.size(), sizeof details));
            if (detail_bytes)
                memcpy(details, e->details.data(), detail_bytes);
            set_field_number(L, "global_rank", global_rank);
            set_field_number(L, "score", score);
            if (detail_bytes) {
                push_decoded(L, details, detail_bytes, t);
                lua_setfield(L, -2, "data");
            }
            lua_rawseti(L, -2, i32(k + 1));
        }
        lua_setfield(L, -2, "scores");
        // `total_scores` is the count captured at the start, even when the loop stopped early.
        set_field_number(L, "total_scores", count);
    }
    return 1;
}

int leaderboard_close(lua_State *L)
{
    LuaStack s(L);
    SteamLeaderboards &b = boards(s);
    DownloadToken t;
    // Any token kind is accepted, since `board_token` reads both block sizes.
    b.close(board_token(s, 1, &t));
    return 0;
}

int make_tag(const LuaStack &s, u32 type, const char *table, u32 min, u32 max, u32 extra)
{
    // The width must lie in [min, max], and `extra` is added to it. So STRING(15) stores 16 bytes,
    // while INT and UINT take 1..32 bits as given.
    const u32 width = u32(s.get_integer(1, min, max));
    const DetailField f{type, width + extra};
    // The block is pushed under the tag's own table name, which is the type `is_tag` looks for.
    push_block(s, table, &f, sizeof(f));
    return 1;
}
int tag_int(lua_State *L) { return make_tag(LuaStack(L), detail_int, "INT", 1, 32, 0); }
int tag_uint(lua_State *L) { return make_tag(LuaStack(L), detail_uint, "UINT", 1, 32, 0); }
int tag_string(lua_State *L) { return make_tag(LuaStack(L), detail_string, "STRING", 0, max_detail_bytes - 1, 1); }

} // namespace

namespace steam_script {

void register_leaderboard_tables(LuaEnvironment &env, void *upvalue)
{
    struct Entry {
        const char *table;
        const char *name;
        LuaFunction function;
    };
        const Entry leaderboard[] = {
            {"Leaderboard", "init_leaderboards", init_leaderboards},
            {"Leaderboard", "register_score", register_score},
            {"Leaderboard", "ranking_around_self", ranking_around_self},
            {"Leaderboard", "ranking_for_friends", ranking_for_friends},
            {"Leaderboard", "ranking_range", ranking_range},
            {"Leaderboard", "progress", leaderboard_progress},
            {"Leaderboard", "close", leaderboard_close},
            {"Leaderboard", "INT", tag_int},
            {"Leaderboard", "UINT", tag_uint},
            {"Leaderboard", "STRING", tag_string},
            {"INT", "_", nothing},
            {"UINT", "_", nothing},
            {"STRING", "_", nothing},
            };
        // The entries for "INT", "UINT" and "STRING" give each tag type a table of its own, which
        // is the name that `make_tag` pushes its blocks under.
        for (const Entry &e : leaderboard)
        env.add_module_function(e.table, e.name, e.function, upvalue);
        env.add_module_number("Leaderboard", "RT_GLOBAL", 0);
        env.add_module_number("Leaderboard", "RT_AROUND_USER", 1);
        env.add_module_number("Leaderboard", "RT_FRIENDS", 2);
        // These two are the plain numbers `read_format` accepts in place of a tag.
        env.add_module_number("Leaderboard", "BOOL", 0);
        env.add_module_number("Leaderboard", "NUMBER", 1);
    }

} // namespace steam_script
} // namespace tallow
