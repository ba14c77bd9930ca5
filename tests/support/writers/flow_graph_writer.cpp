/*
 * Serialises a flow graph built up in memory into one byte blob. Callers add variables to a
 * separate defaults block, texts and word tables to a data area, and nodes, links and events.
 * write() then lays out the header, the data area, an optional names record, the node table,
 * sorted event and variable tables, the node records and the link lists, in the order the layout
 * chooses. Data-area offsets handed out earlier stay correct because the data area always begins
 * right after the 28-byte header. The node table and each node's link field are patched once every
 * part has its place, and the header is filled last.
 */
#include "tests/support/writers/flow_graph_writer.h"

#include "foundation/strings/name_id.h"

#include <algorithm>
#include <cstring>

namespace tallow::test {

namespace {

// Seven u32 header words, written as zeros first and overwritten at the end of write().
constexpr u32 header_size = 28;

// Appends the word's four bytes in the host's byte order.
void put(std::vector<u8> &out, u32 v)
{
    u8 b[4];
    memcpy(b, &v, 4);
    out.insert(out.end(), b, b + 4);
}

// Overwrites a word that must already have been appended at byte offset `at`.
void set(std::vector<u8> &out, u32 at, u32 v) { memcpy(out.data() + at, &v, 4); }

} // namespace

// Gives a float's bit pattern as a word, so float constants can sit among raw node data words.
u32 flow_word(f32 value)
{
    u32 v;
    memcpy(&v, &value, 4);
    return v;
}

// For example, {3, 5} becomes {2, 3, 5}: the count comes first.
std::vector<u32> flow_list(const std::vector<u32> &targets)
{
    std::vector<u32> words{u32(targets.size())};
    words.insert(words.end(), targets.begin(), targets.end());
    return words;
}

// The offset is the block size before the call, so variables lie in call order. The size is
// rounded up to 4 with zero padding: size 6 reserves 8 bytes, and `initial` fills the first 6. An
// id of 0 still reserves space but adds no table entry.
u32 FlowGraphWriter::add_variable(u32 name_id, u32 size, const void *initial)
{
    u32 offset = u32(_defaults.size());
    _defaults.resize(offset + ((size + 3) & ~3u), 0);
    if (initial)
        memcpy(_defaults.data() + offset, initial, size);
    if (name_id)
        _variables.push_back({name_id, offset});
    return offset;
}

// A null or empty name gives id 0, which makes the variable unnamed.
u32 FlowGraphWriter::add_variable(const char *name, u32 size, const void *initial)
{
    return add_variable(name && *name ? NameId32(name).value() : 0, size, initial);
}

// The offset counts the header, so it is the text's position in the final blob. "ab" takes 4
// bytes: two characters, the terminator and one pad byte. The padding keeps later words 4-aligned.
u32 FlowGraphWriter::add_text(const std::string &text)
{
    u32 offset = header_size + u32(_data.size());
    _data.insert(_data.end(), text.begin(), text.end());
    _data.push_back(0);
    while (_data.size() % 4)
        _data.push_back(0);
    return offset;
}

// Like add_text, the offset is the words' position in the final blob.
u32 FlowGraphWriter::add_words(const std::vector<u32> &words)
{
    u32 offset = header_size + u32(_data.size());
    for (u32 w : words)
        put(_data, w);
    return offset;
}

// Indices are dense and follow call order; flow_target builds references from them.
u32 FlowGraphWriter::add_node(u32 type, const std::vector<u32> &data)
{
    _nodes.push_back({type, data, {}, false});
    return u32(_nodes.size() - 1);
}

// Replaces any earlier list. has_links tells an empty list, written as {0}, apart from no list,
// whose link field stays 0.
void FlowGraphWriter::set_links(u32 node, const std::vector<u32> &targets)
{
    _nodes[node].links = targets;
    _nodes[node].has_links = true;
}

// Unnamed nodes below the highest named index keep 0. Each call appends a new text, so renaming a
// node leaves the old text in the data area.
void FlowGraphWriter::set_node_name(u32 node, const std::string &name)
{
    if (_node_names.size() <= node)
        _node_names.resize(node + 1, 0);
    _node_names[node] = add_text(name);
}

void FlowGraphWriter::add_event(u32 event_id, u32 target) { _events.push_back({event_id, target}); }

void FlowGraphWriter::push(std::vector<u32> &words, const std::vector<u32> &more)
{
    words.insert(words.end(), more.begin(), more.end());
}

// Low word first.
void FlowGraphWriter::push_u64(std::vector<u32> &words, u64 value)
{
    words.push_back(u32(value));
    words.push_back(u32(value >> 32));
}

// The 16 words follow the matrix's memory order.
void FlowGraphWriter::push_matrix(std::vector<u32> &words, const Matrix4x4 &m)
{
    u32 w[16];
    memcpy(w, &m, 64);
    words.insert(words.end(), w, w + 16);
}

// Sorting copies keeps write() const and repeatable. stable_sort keeps duplicate keys in insertion
// order.
std::vector<u8> FlowGraphWriter::write(FlowLayout layout) const
{
    std::vector<Entry> events = _events, variables = _variables;
    std::stable_sort(events.begin(), events.end(), [](const Entry &a, const Entry &b) { return a.key < b.key; });
    std::stable_sort(variables.begin(), variables.end(), [](const Entry &a, const Entry &b) { return a.key < b.key; });
    std::vector<u8> out;
    for (u32 i = 0; i < 7; ++i)
        put(out, 0);
    out.insert(out.end(), _data.begin(), _data.end());
    // With node names, header word 0 points instead at a record: a 0xFFFFFFFF word, the
    // source-name offset, the name count, and then one offset per node.
    u32 names = _source_name; // header word 0
    if (!_node_names.empty()) {
        names = u32(out.size());
        put(out, 0xFFFFFFFFu);
        put(out, _source_name);
        put(out, u32(_node_names.size()));
        for (u32 name : _node_names)
            put(out, name);
    }
    u32 node_table = 0;
    auto write_node_table = [&] {
        node_table = u32(out.size());
        for (size_t i = 0; i < _nodes.size(); ++i)
            put(out, 0);
    };
    // Stays 0 for nodes without links.
    std::vector<u32> link_lists(_nodes.size(), 0);
    auto write_links = [&] {
        for (size_t i = 0; i < _nodes.size(); ++i) {
            if (!_nodes[i].has_links)
                continue;
            link_lists[i] = u32(out.size());
            for (u32 w : flow_list(_nodes[i].links))
                put(out, w);
        }
    };
    // NodesFirst and LinksBeforeNodes reserve the table here. Only LinksBeforeNodes puts the link
    // lists before the event table.
    if (layout != FlowLayout::NodeTableLast)
        write_node_table();
    if (layout == FlowLayout::LinksBeforeNodes)
        write_links();
    u32 event_table = u32(out.size());
    for (const Entry &e : events)
        put(out, e.key), put(out, e.value);
    u32 variable_table = u32(out.size());
    for (const Entry &v : variables)
        put(out, v.key), put(out, v.value);
    std::vector<u32> node_offsets, link_fields;
    // Each node record holds its type, a placeholder for its link-list offset, and then its data
    // words.
    for (size_t i = 0; i < _nodes.size(); ++i) {
        node_offsets.push_back(u32(out.size()));
        put(out, _nodes[i].type);
        link_fields.push_back(u32(out.size()));
        put(out, 0);
        for (u32 w : _nodes[i].data)
            put(out, w);
    }
    if (layout != FlowLayout::LinksBeforeNodes)
        write_links();
    if (layout == FlowLayout::NodeTableLast)
        write_node_table();
    // node_table is known by now in every layout, so each table slot and each link field can take
    // its final offset.
    for (size_t i = 0; i < _nodes.size(); ++i) {
        set(out, node_table + 4 * u32(i), node_offsets[i]);
        set(out, link_fields[i], link_lists[i]);
    }
    u32 header[7] = {names, node_table, u32(events.size()), event_table, u32(variables.size()),
                     variable_table, u32(_defaults.size())};
    memcpy(out.data(), header, sizeof header);
    return out;
}

} // namespace tallow::test
