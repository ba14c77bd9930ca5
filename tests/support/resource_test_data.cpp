/*
 * Builds resource bundles, databases and single resources for tests from plain vectors. A
 * resource's id is the NameId64 of its type string and its name string. Both fill overloads add
 * every property before any variant. The public helpers either write the result through a
 * DiskFileSystem or return the built bytes as a std::vector or std::string.
 */
#include "tests/support/resource_test_data.h"

#include "foundation/io/disk_file_system.h"
#include "foundation/memory/memory_globals.h"
#include "resource/resource_properties.h"

namespace tallow::test {

namespace {

ResourceId id_of(const TestResource &r) { return {NameId64(r.type.c_str()), NameId64(r.name.c_str())}; }

std::vector<u8> to_vector(const Array<u8> &bytes) { return std::vector<u8>(bytes.begin(), bytes.end()); }

void fill(BundleWriter &writer, const std::vector<TestResource> &resources, const std::vector<std::string> &properties)
{
    for (const std::string &p : properties)
        writer.add_property(NameId64(p.c_str()));
    for (const TestResource &r : resources)
        writer.add_variant(id_of(r), r.mask, r.bytes.data(), r.bytes.size());
}

void fill(DatabaseWriter &writer, const std::vector<TestResource> &resources,
          const std::vector<std::string> &properties)
{
    for (const std::string &p : properties)
        writer.add_property(NameId64(p.c_str()));
    for (const TestResource &r : resources)
        writer.add_variant(id_of(r), r.mask, r.bytes.data(), r.bytes.size());
}

} // namespace

std::string bundle_file_name(const char *package)
{
    // The buffer holds the 16 hex digits of a 64-bit value plus a terminator.
    char name[17];
    hex64(NameId64(package).value(), name);
    return name;
}

bool write_bundle(const DiskFileSystem &files, const std::string &file_name, const std::vector<TestResource> &resources,
                  const std::vector<std::string> &properties)
{
    BundleWriter writer(default_allocator());
    fill(writer, resources, properties);
    return writer.write_file(files, file_name.c_str());
}

std::vector<u8> bundle_payload(const std::vector<TestResource> &resources, const std::vector<std::string> &properties)
{
    BundleWriter writer(default_allocator());
    fill(writer, resources, properties);
    Array<u8> payload(default_allocator());
    // Returns the bundle body before compression; bundle_file_from_payload turns such a body,
    // edited or not, into file bytes.
    writer.build_payload(payload);
    return to_vector(payload);
}

std::vector<u8> bundle_file_from_payload(const std::vector<u8> &payload)
{
    Array<u8> in(default_allocator()), out(default_allocator());
    append_bytes(in, payload.data(), payload.size());
    // Compression takes the body and resource_format_word and writes the complete file bytes into
    // out.
    compress_bundle_payload(in, resource_format_word, out);
    return to_vector(out);
}

bool write_database(const DiskFileSystem &files, const std::vector<TestResource> &resources,
                    const std::vector<std::string> &properties)
{
    DatabaseWriter writer(default_allocator());
    fill(writer, resources, properties);
    return writer.write(files);
}

std::vector<u8> database_index(const std::vector<TestResource> &resources, const std::vector<std::string> &properties)
{
    DatabaseWriter writer(default_allocator());
    fill(writer, resources, properties);
    Array<u8> index(default_allocator());
    // Only the index is built here; no variant bytes are returned.
    writer.build_index(index);
    return to_vector(index);
}

std::string package_resource(const std::vector<std::pair<std::string, std::string>> &resources)
{
    std::vector<ResourceId> ids;
    // Each pair is (type, name) and is hashed the same way id_of hashes a TestResource.
    for (const auto &r : resources)
        ids.push_back({NameId64(r.first.c_str()), NameId64(r.second.c_str())});
    Array<u8> bytes(default_allocator());
    build_package_resource(ids.data(), u32(ids.size()), bytes);
    return std::string(bytes.begin(), bytes.end());
}

std::string mouse_cursor_resource(u32 width, u32 height, u32 hot_spot_x, u32 hot_spot_y)
{
    // Four bytes per pixel, with the size taken in u64 so width * height * 4 cannot wrap in u32; a
    // 2x2 cursor has 16 bytes.
    std::vector<u8> pixels(u64(width) * height * 4);
    for (u64 i = 0; i < pixels.size(); ++i)
        pixels[i] = u8(i & 0xFF);
    Array<u8> bytes(default_allocator());
    build_mouse_cursor_resource(width, height, hot_spot_x, hot_spot_y, pixels.data(), bytes);
    return std::string(bytes.begin(), bytes.end());
}

bool write_bytes(const DiskFileSystem &files, const std::string &name, const std::vector<u8> &bytes)
{
    return write_file_bytes(files, name.c_str(), bytes.data(), bytes.size());
}

} // namespace tallow::test
