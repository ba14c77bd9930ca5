/*
 * Resource data is written here in two storage forms, along with helpers that build the bytes of
 * "package" and "mouse_cursor" resources. BundleWriter collects up to 32 properties, distinct
 * resource ids and variants whose bytes sit back to back in _bytes. write_payload lays these out,
 * and they are stored behind an uncompressed format word as a segment-compressed stream.
 * DatabaseWriter gives each variant a numbered loose file and writes a sorted index beside them.
 * All integers are written little-endian.
 */
#include "resource/resource_writer.h"

#include "foundation/io/compressed_buffer.h"
#include "foundation/io/disk_file_system.h"
#include "foundation/io/little_endian.h"
#include "foundation/log.h"
#include "foundation/io/memory_buffer.h"
#include "foundation/memory/memory_globals.h"
#include "foundation/io/output_archive.h"
#include "resource/exploded_database.h"

#include <algorithm>
#include <cstring>

namespace tallow {

void append_u32(Array<u8> &out, u32 value)
{
    // Low byte first: 0x11223344 becomes 44 33 22 11.
    for (u32 i = 0; i < 4; ++i)
        out.push_back(u8(value >> (8 * i)));
}

void append_u64(Array<u8> &out, u64 value)
{
    // The low word goes first, keeping the whole u64 little-endian.
    append_u32(out, u32(value));
    append_u32(out, u32(value >> 32));
}

void append_bytes(Array<u8> &out, const void *data, u64 size)
{
    u32 at = out.size();
    // The array grows first, then the data is copied into the new tail.
    out.resize(u32(at + size));
    if (size)
        memcpy(out.data() + at, data, size);
}

bool write_file_bytes(const DiskFileSystem &file_system, const char *name, const void *data, u64 size)
{
    OutputArchive archive(file_system.open_output(name, default_allocator(), false));
    archive.write(data, size);
    // The flush result tells whether the bytes reached the file.
    if (!archive.flush()) {
        log_message("resource", "could not write '%s'", name);
        return false;
    }
    return true;
}

namespace {
void copy_out(MemoryOutputBuffer &memory, Array<u8> &out);
}

bool compress_bundle_payload(const Array<u8> &payload, u32 format_word, Array<u8> &out_file)
{
    Allocator &allocator = out_file.allocator();
    auto memory = make_shared_reference<MemoryOutputBuffer>(allocator, allocator);
    if (!memory)
        return false;
    bool ok = true;
    {
        OutputArchive file(memory);
        // The format word is written uncompressed ahead of the compressed stream.
        file.write(format_word);
        {
            auto compressed = make_segment_compressed_output_buffer(allocator, file);
            OutputArchive stream(compressed);
            stream.write(payload.data(), payload.size());
            // The stream is flushed into the compressor before finish, and the inner scope ends
            // before the outer file is flushed. The bytes are copied out even when a step failed,
            // and ok reports that failure.
            ok = stream.flush() && compressed && compressed->finish();
        }
        ok = file.flush() && ok;
    }
    copy_out(*memory, out_file);
    return ok;
}

BundleWriter::BundleWriter(Allocator &allocator)
    : _allocator(allocator), _properties(allocator), _resources(allocator), _variants(allocator), _bytes(allocator)
{
}

bool BundleWriter::add_property(NameId64 property)
{
    // There are 32 property slots, the number write_payload reserves.
    if (_properties.size() >= 32)
        return false;
    _properties.push_back(property.value());
    return true;
}

void BundleWriter::add_variant(ResourceId id, u32 mask, const void *data, u64 size)
{
    u32 resource = _resources.size();
    // Ids are compared linearly and an existing id is reused. A new id is appended and gets the
    // next index.
    for (u32 i = 0; i < _resources.size(); ++i)
        if (_resources[i] == id)
            resource = i;
    if (resource == _resources.size())
        _resources.push_back(id);
    // Each variant records its offset into _bytes, where its data is appended.
    _variants.push_back(Variant{resource, mask, _bytes.size(), size});
    append_bytes(_bytes, data, size);
}

namespace {

void write_u32(OutputArchive &out, u32 value)
{
    u8 b[4];
    store_u32_le(b, value);
    out.write(b, 4);
}

void write_u64(OutputArchive &out, u64 value)
{
    u8 b[8];
    store_u64_le(b, value);
    out.write(b, 8);
}

void copy_out(MemoryOutputBuffer &memory, Array<u8> &out)
{
    out.resize(u32(memory.total_size()));
    if (out.size())
        memory.copy_to(out.data());
}

} // namespace

void BundleWriter::write_payload(OutputArchive &out) const
{
    // The layout is the u32 resource count, 32 u64 property slots padded with zeros, the (type,
    // name) table, then per resource its type, name, variant count, (mask, size) pairs and the
    // variant bytes in the order they were added. For example, two resources give 4 + 256 + 32
    // bytes before the per-resource records.
    write_u32(out, _resources.size());
    for (u32 k = 0; k < 32; ++k)
        write_u64(out, k < _properties.size() ? _properties[k] : 0);
    for (const ResourceId &id : _resources) {
        write_u64(out, id.type.value());
        write_u64(out, id.name.value());
    }
    for (u32 r = 0; r < _resources.size(); ++r) {
        write_u64(out, _resources[r].type.value());
        write_u64(out, _resources[r].name.value());
        u32 count = 0;
        for (const Variant &v : _variants)
            count += v.resource == r;
        write_u32(out, count);
        for (const Variant &v : _variants)
            if (v.resource == r) {
                write_u32(out, v.mask);
                write_u32(out, u32(v.size));
            }
        for (const Variant &v : _variants)
            if (v.resource == r)
                out.write(_bytes.data() + v.offset, v.size);
    }
}

void BundleWriter::build_payload(Array<u8> &out) const
{
    auto memory = make_shared_reference<MemoryOutputBuffer>(_allocator, _allocator);
    {
        OutputArchive archive(memory);
        write_payload(archive);
        (void)archive.flush();
    }
    copy_out(*memory, out);
}

bool BundleWriter::write_compressed(OutputArchive &file) const
{
    // The word precedes the compressed data uncompressed, as in compress_bundle_payload.
    file.write(resource_format_word);
    auto compressed = make_segment_compressed_output_buffer(_allocator, file);
    if (!compressed)
        return false;
    bool ok;
    {
        OutputArchive stream(compressed);
        write_payload(stream);
        ok = stream.flush();
    }
    // finish runs even when the stream flush failed, and both results are combined.
    ok = compressed->finish() && ok;
    return file.flush() && ok;
}

bool BundleWriter::build_file(Array<u8> &out) const
{
    auto memory = make_shared_reference<MemoryOutputBuffer>(_allocator, _allocator);
    bool ok;
    {
        OutputArchive file(memory);
        // The file is the same as write_file's, built in memory instead.
        ok = write_compressed(file);
    }
    copy_out(*memory, out);
    return ok;
}

bool BundleWriter::write_file(const DiskFileSystem &file_system, const char *name) const
{
    OutputArchive file(file_system.open_output(name, _allocator, false));
    if (!write_compressed(file)) {
        log_message("resource", "could not write bundle '%s'", name);
        return false;
    }
    return true;
}

DatabaseWriter::DatabaseWriter(Allocator &allocator)
    : _allocator(allocator), _properties(allocator), _entries(allocator), _bytes(allocator)
{
}

bool DatabaseWriter::add_property(NameId64 property)
{
    if (_properties.size() >= 32)
        return false;
    _properties.push_back(property.value());
    return true;
}

void DatabaseWriter::add_variant(ResourceId id, u32 mask, const void *data, u64 size)
{
    // File ids are the entry's position plus one, so they start at 1 and follow the order of
    // calls. Repeated ids and masks each get their own file.
    _entries.push_back(Entry{id, mask, _entries.size() + 1, _bytes.size(), size});
    append_bytes(_bytes, data, size);
}

void DatabaseWriter::build_index(Array<u8> &out) const
{
    // The sort runs on a copy ordered by type, name, mask and file id, so _entries keeps the order
    // in which it was filled.
    Array<Entry> sorted(_entries);
    std::stable_sort(sorted.begin(), sorted.end(), [](const Entry &a, const Entry &b) {
        if (a.id.type.value() != b.id.type.value())
            return a.id.type.value() < b.id.type.value();
        if (a.id.name.value() != b.id.name.value())
            return a.id.name.value() < b.id.name.value();
        if (a.mask != b.mask)
            return a.mask < b.mask;
        return a.file_id < b.file_id;
    });
    out.clear();
    // The index holds the format word, the entry count, 24 bytes per entry, the property count and
    // the properties.
    append_u32(out, resource_format_word);
    append_u32(out, sorted.size());
    for (const Entry &e : sorted) {
        append_u64(out, e.id.type.value());
        append_u64(out, e.id.name.value());
        append_u32(out, e.mask);
        append_u32(out, e.file_id);
    }
    append_u32(out, _properties.size());
    for (u64 p : _properties)
        append_u64(out, p);
}

bool DatabaseWriter::write(const DiskFileSystem &file_system) const
{
    Array<u8> index(_allocator);
    build_index(index);
    if (!write_file_bytes(file_system, ExplodedDatabase::index_file_name, index.data(), index.size()))
        return false;
    // Loose files are grouped 100 to a folder, so file id 257 goes under folder "2". The first
    // failure stops the loop, leaving the index and earlier files written.
    for (const Entry &e : _entries) {
        char folder[16], name[24];
        snprintf(folder, sizeof(folder), "%u", e.file_id / 100);
        ExplodedDatabase::loose_file_name(e.file_id, name);
        if (!file_system.create_directory(folder) ||
            !write_file_bytes(file_system, name, _bytes.data() + e.offset, e.size))
            return false;
    }
    return true;
}

void build_package_resource(const ResourceId *resources, u32 count, Array<u8> &out)
{
    out.clear();
    // This is the layout load_package_resource reads: a count, then 16 bytes per id.
    append_u32(out, count);
    for (u32 i = 0; i < count; ++i) {
        append_u64(out, resources[i].type.value());
        append_u64(out, resources[i].name.value());
    }
}

void build_mouse_cursor_resource(u32 width, u32 height, u32 hot_spot_x, u32 hot_spot_y, const u8 *pixels,
                                 Array<u8> &out)
{
    out.clear();
    // The product is taken in 64 bits, but the header stores it as a u32. For example, 32x32 gives
    // 4096.
    const u64 bytes = u64(width) * height * 4;
    for (u32 word : {width, height, hot_spot_x, hot_spot_y, u32(bytes)})
        append_u32(out, word);
    append_bytes(out, pixels, bytes);
}

} // namespace tallow
