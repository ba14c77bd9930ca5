/*
 * Checks a compiled flow graph blob before it is used and reads values out of it by offset. The
 * header words give the names record (word 0), the node table (word 4), the event and variable
 * tables as count and offset pairs (words 8 to 20) and the variable block size (word 24).
 * validate_flow_graph first works out the node count with flow_graph_node_count, since the table
 * stores none. It then checks the event and variable tables and walks each node's data against its
 * type's letter string in g_layouts through Checker. FlowBlob's word, text and output_list bound
 * their own reads by the blob's size, so an offset that is out of range gives 0 or null.
 */
#include "world/flow/flow_graph.h"

#include "foundation/log.h"

#include <algorithm>
#include <cstring>

namespace tallow {

namespace {

// Data words of each node type, one character per field: w word, m 16-word matrix,
// t text, T text or 0, f/n/p/q/C/H a variable of 4/8/12/16/40/48 bytes, l list, 2/5/8 an
// output table of that many lists, * an open output table, s five script slots,
// X the event table of type 10, Y the field table of type 17.
const char *const g_layouts[flow_node_type_count] = {
    "f*",       "",         "wwmf2",  "",     "mfl",     "tfl",      "fl",   "fl",       "fffwfn2", "wfl",  "X",
    "wwnwpqff", "n*",       "C*",     "Hl",   "nl",      "Tts",      "TtY",  "tsl",      "fl",      "fl",   "fl",
    "wwwwwfwwpf", "fw",     "w",      "f2",   "f8",      "fnpq",     "fnfl", "wwpqfl2",  "fffwfnf2", "wffl", "ff5",
};

// The number of bytes a variable letter of a layout points to; letters that are not variables give
// 0.
u32 var_size(char c)
{
    switch (c) {
    case 'f':
        return 4;
    case 'n':
        return 8;
    case 'p':
        return 12;
    case 'q':
        return 16;
    case 'C':
        return flow_contact_value_size;
    case 'H':
        return flow_mover_hit_value_size;
    default:
        return 0;
    }
}

// Records only the first failure reason, and each check returns false, so the log names the
// earliest problem found.
struct Checker {
    FlowBlob blob;
    u32 node_count = 0;
    u32 block_size = 0;
    u32 node = 0;
    const char *failure = nullptr;

    bool fail(const char *why)
    {
        if (!failure)
            failure = why;
        return false;
    }
    bool word_at(u32 offset) { return blob.has(offset, 4) || fail("a node runs past the end of the graph"); }
    bool var(u32 offset, u32 size)
    {
        if (!word_at(offset))
            return false;
        u32 v = blob.word(offset);
        // flow_not_connected may stand anywhere, because it names no variable.
        if (v == flow_not_connected)
            return true;
        // Written as two comparisons so that v + size cannot wrap: a huge v fails the first test
        // instead of adding up to a small sum.
        return (v <= block_size && size <= block_size - v) || fail("a variable lies outside the variable block");
    }
    bool text(u32 offset, bool optional)
    {
        if (!word_at(offset))
            return false;
        u32 t = blob.word(offset);
        // An optional text ('T') may be 0, meaning none.
        if (optional && t == 0)
            return true;
        return blob.text(t) || fail("a text is not terminated inside the graph");
    }
    // Links carry an input in their high 16 bits, so only the low half is checked against the node
    // count.
    bool target(u32 t) { return (t & 0xFFFF) < node_count || fail("a link names a node that does not exist"); }
    // Checks the list at `offset`; `out_end` receives the offset past it.
    bool list(u32 offset, u32 &out_end)
    {
        if (!word_at(offset))
            return false;
        u32 count = blob.word(offset);
        // The count is compared with the words left after the count itself, so 4 * count is never
        // formed and cannot overflow; word_at has already made size - offset - 4 safe.
        if (count > (blob.size - offset - 4) / 4)
            return fail("a link list runs past the end of the graph");
        for (u32 i = 0; i < count; ++i)
            if (!target(blob.word(offset + 4 + 4 * i)))
                return false;
        out_end = offset + 4 + 4 * count;
        return true;
    }
    bool table(u32 offset, u32 lists, u32 &out_end)
    {
        // The lists of a table lie back to back, and each check moves `offset` past one list.
        for (u32 k = 0; k < lists; ++k)
            if (!list(offset, offset))
                return false;
        out_end = offset;
        return true;
    }
    bool slots(u32 &at)
    {
        // Each slot is 8 bytes: a type word and a variable word whose size depends on that type.
        for (u32 i = 0; i < flow_script_slots; ++i, at += 8) {
            if (!word_at(at) || !var(at + 4, flow_argument_size(blob.word(at))))
                return false;
        }
        return true;
    }
    bool event_table(u32 &at);
    bool field_table(u32 at);
    bool check_node(u32 offset);
};

bool Checker::event_table(u32 &at)
{
    // event count, event ids, slot count, slots, var unit, argument count, arguments, table
    for (u32 i = 0; i < 7; ++i)
        if (!word_at(at + 4 * i))
            return false;
    // Counts are capped by the blob size before any multiplication, so products such as events * 4
    // cannot wrap in 32 bits.
    u32 events = blob.word(at), events_at = blob.word(at + 4);
    u32 slots = blob.word(at + 8), slots_at = blob.word(at + 12);
    u32 args = blob.word(at + 20), args_at = blob.word(at + 24);
    if (events > blob.size / 4 || !blob.has(events_at, events * 4))
        return fail("the event ids of a unit-event node leave the graph");
    if (slots > blob.size / 2 || !blob.has(slots_at, slots * 2))
        return fail("the event slots of a unit-event node leave the graph");
    if (!var(at + 16, 4))
        return false;
    if (args > blob.size / 12 || !blob.has(args_at, args * 12))
        return fail("the arguments of a unit-event node leave the graph");
    for (u32 i = 0; i < args; ++i) {
        u32 a = args_at + 12 * i;
        u32 v = blob.word(a + 4), size = blob.word(a + 8);
        if (v != flow_not_connected && (v > block_size || size > block_size - v))
            return fail("an argument of a unit-event node lies outside the variable block");
    }
    u32 end = 0;
    // The output table has one list per slot and lies inline right after the seven words.
    if (!table(at + 28, slots, end))
        return false;
    at = end;
    return true;
}

bool Checker::field_table(u32 at)
{
    if (!word_at(at) || !word_at(at + 4))
        return false;
    u32 count = blob.word(at), field = blob.word(at + 4);
    // The smallest field is 12 bytes (two words and a name padded to 4), so a larger count cannot
    // fit in the blob.
    if (count > blob.size / 12)
        return fail("a script table node has too many fields");
    for (u32 i = 0; i < count; ++i) {
        if (!word_at(field) || !var(field + 4, flow_argument_size(blob.word(field))))
            return false;
        const char *name = blob.text(field + 8);
        if (!name)
            return fail("a script table field name is not terminated inside the graph");
        u32 length = u32(strlen(name)) + 1;
        // The same padding rule that script_method_with_table uses to step from one field to the
        // next.
        field += 8 + ((length + 3) & ~3u);
    }
    return true;
}

bool Checker::check_node(u32 offset)
{
    // Every node begins with two words: its type and the offset of its link list, where 0 means
    // none.
    if (!blob.has(offset, 8))
        return fail("a node lies outside the graph");
    u32 type = blob.word(offset);
    if (type >= flow_node_type_count)
        return fail("unknown node type");
    u32 links = blob.word(offset + 4), end = 0;
    if (links != 0 && !list(links, end))
        return false;
    u32 at = offset + 8;
    for (const char *c = g_layouts[type]; *c; ++c) {
        switch (*c) {
        case 'w':
            if (!word_at(at))
                return false;
            at += 4;
            break;
        case 'm':
            if (!blob.has(at, 64))
                return fail("a node runs past the end of the graph");
            at += 64;
            break;
        case 't':
        case 'T':
            if (!text(at, *c == 'T'))
                return false;
            at += 4;
            break;
        case 'l':
            if (!list(at, at))
                return false;
            break;
        case '2':
        case '5':
        case '8':
            if (!table(at, u32(*c - '0'), at))
                return false;
            break;
        case '*':
            // An open table is not checked here, because output_list bounds each read of it.
            break; // lists read as the input asks, each inside the blob
        case 's':
            if (!slots(at))
                return false;
            break;
        case 'X':
            if (!event_table(at))
                return false;
            break;
        case 'Y':
            if (!field_table(at))
                return false;
            // Only the field table's two header words are inline; its fields lie elsewhere.
            at += 8;
            break;
        default:
            if (!var(at, var_size(*c)))
                return false;
            at += 4;
            break;
        }
    }
    return true;
}

} // namespace

// A size of 0 for an unknown type makes var() check only that the offset lies inside the block.
u32 flow_argument_size(u32 type)
{
    switch (type) {
    case 1: // unit
    case 5: // float
    case 6: // bool
    case 7: // string (blob offset)
        return 4;
    case 4:
        return 12;
    case 8:
        return 8;
    case 9:
        return 16;
    default:
        return 0;
    }
}

u32 FlowBlob::word(u32 offset) const
{
    // A read out of range gives 0, which readers take as none or as an empty list.
    if (!has(offset, 4))
        return 0;
    u32 v;
    memcpy(&v, data + offset, 4);
    return v;
}

// Calls `bound` with every blob offset the node at `offset` points to: its link list and
// the texts and tables its fixed data words name, up to its first inline list.
template <typename Bound> void node_pointers(const FlowBlob &blob, u32 offset, Bound &&bound)
{
    if (!blob.has(offset, 8))
        return;
    const u32 type = blob.word(offset);
    if (type >= flow_node_type_count)
        return;
    // Offset 0 means the node has no link list.
    if (u32 links = blob.word(offset + 4))
        bound(links);
    u32 at = offset + 8;
    for (const char *c = g_layouts[type]; *c; ++c) {
        switch (*c) {
        case 'm':
            at += 64;
            break;
        case 't':
        case 'T':
            if (u32 text = blob.word(at))
                bound(text);
            at += 4;
            break;
        case 's':
            at += 8 * flow_script_slots;
            break;
        case 'X':
            if (blob.word(at))
                bound(blob.word(at + 4));
            if (blob.word(at + 8))
                bound(blob.word(at + 12));
            if (blob.word(at + 20))
                bound(blob.word(at + 24));
            return; // its output table follows inline
        case 'Y':
            if (blob.word(at))
                bound(blob.word(at + 4));
            at += 8;
            break;
        case 'l':
        case '2':
        case '5':
        case '8':
        case '*':
            return; // inline lists: nothing after them is at a fixed place
        default:
            at += 4;
            break;
        }
    }
}

u32 flow_graph_node_count(const u8 *graph, u32 size)
{
    FlowBlob blob{graph, size};
    if (size < flow_header_size)
        return 0;
    // The table holds no count of its own: it ends where something else the graph points to
    // begins (a node, a link list, a text, a table), or at the blob's end.
    u32 table = blob.word(4), end = size;
    // Pulls `end` down to the nearest offset that something points to inside the table.
    auto bound = [&](u32 offset) {
        if (offset >= table && offset < end)
            end = offset;
    };
    if (blob.word(8))
        bound(blob.word(12));
    if (blob.word(16))
        bound(blob.word(20));
    u32 count = 0;
    // Each entry read is taken as a node, and its pointers can shorten the table. For example,
    // with the table at 100 and the first node at 112, end becomes 112, so only the entries at
    // 100, 104 and 108 count, giving 3.
    for (u32 at = table; at <= end && end - at >= 4 && count < flow_max_nodes; at += 4, ++count) {
        const u32 node = blob.word(at);
        bound(node);
        node_pointers(blob, node, bound);
    }
    // A later node may point inside entries already counted: they were never nodes.
    return end > table ? std::min(count, (end - table) / 4) : 0;
}

u32 FlowBlob::node_offset(u32 index) const
{
    // The index must be below the count found at load time as well as inside the table.
    if (index >= nodes)
        return 0;
    u32 table = word(4);
    if (!has(table, 4) || index > (size - table) / 4 - 1)
        return 0;
    return word(table + 4 * index);
}

const char *FlowBlob::text(u32 offset) const
{
    if (offset >= size)
        return nullptr;
    // Null unless a terminating zero lies before the end of the blob.
    const void *end = memchr(data + offset, 0, size - offset);
    return end ? reinterpret_cast<const char *>(data + offset) : nullptr;
}

const char *FlowBlob::source_name() const
{
    const u32 at = word(0);
    if (at == 0)
        return nullptr;
    if (word(at) != flow_names_marker)
        return text(at); // a graph built before node names were kept
    const u32 source = word(at + 4);
    return source ? text(source) : nullptr;
}

const char *FlowBlob::node_name(u32 index) const
{
    // A record of another count than the graph's nodes is not this graph's: it names none.
    const u32 at = word(0);
    // A names record holds the marker, the source text offset and the node count, then one text
    // offset for each node.
    if (at == 0 || word(at) != flow_names_marker || word(at + 8) != nodes || index >= nodes ||
        u64(at) + 12 + 4 * u64(index) + 4 > size)
        return nullptr;
    const u32 name = word(at + 12 + 4 * index);
    return name ? text(name) : nullptr;
}

u32 FlowBlob::output_list(u32 table, u32 k) const
{
    u32 at = table;
    for (u32 i = 0; i <= k; ++i) {
        if (!has(at, 4))
            return 0;
        u32 count = word(at);
        // Checked without multiplying, as in Checker::list, so that a huge count cannot wrap the
        // step past it.
        if (count > (size - at - 4) / 4)
            return 0;
        if (i == k)
            return at;
        at += 4 + 4 * count;
    }
    return 0;
}

bool validate_flow_graph(const u8 *graph, u32 size, FlowGraphInfo &out_info)
{
    Checker c;
    c.blob = {graph, size};
    const char *why = nullptr;
    if (size < flow_header_size) {
        why = "shorter than its header";
    } else {
        c.node_count = flow_graph_node_count(graph, size);
        c.blob.nodes = c.node_count;
        c.block_size = c.blob.word(24);
        u32 nodes_at = c.blob.word(4);
        u32 events = c.blob.word(8), events_at = c.blob.word(12);
        u32 vars = c.blob.word(16), vars_at = c.blob.word(20);
        // Both tables hold 8-byte entries, and the counts are capped before multiplying.
        if (events > size / 8 || !c.blob.has(events_at, events * 8))
            why = "the event table leaves the graph";
        else if (vars > size / 8 || !c.blob.has(vars_at, vars * 8))
            why = "the variable table leaves the graph";
        else if (c.block_size > (64u << 20))
            why = "the variable block is too large";
        for (u32 i = 0; i < events && !why; ++i) {
            // Entries must be in non-decreasing order of their first word; duplicates are
            // accepted.
            if (i > 0 && c.blob.word(events_at + 8 * i) < c.blob.word(events_at + 8 * i - 8))
                why = "the event table is not sorted";
            else if ((c.blob.word(events_at + 8 * i + 4) & 0xFFFF) >= c.node_count)
                why = "an event names a node that does not exist";
        }
        for (u32 i = 0; i < vars && !why; ++i) {
            u32 offset = c.blob.word(vars_at + 8 * i + 4);
            if (i > 0 && c.blob.word(vars_at + 8 * i) < c.blob.word(vars_at + 8 * i - 8))
                why = "the variable table is not sorted";
            else if (offset >= c.block_size)
                why = "a named variable lies outside the variable block";
        }
        for (u32 i = 0; i < c.node_count && !why; ++i) {
            c.node = i;
            u32 offset = c.blob.word(nodes_at + 4 * i);
            // A node whose offset falls inside the node table itself is refused.
            if (offset >= nodes_at && offset - nodes_at < 4 * c.node_count)
                c.fail("a node lies inside the node table");
            if (c.failure || !c.check_node(offset)) {
                // The message names the node index at which the check stopped.
                log_message("flow", "flow graph refused at node %u: %s", i, c.failure);
                return false;
            }
        }
    }
    if (why) {
        log_message("flow", "flow graph refused: %s", why);
        return false;
    }
    // Written only on success, so a refused graph leaves out_info as it was.
    out_info.node_count = c.node_count;
    out_info.variable_block_size = c.block_size;
    return true;
}

} // namespace tallow
