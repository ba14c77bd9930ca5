/*
 * Decodes render update streams and sorted command entries into plain values, and checks device
 * contracts along the way. decode_updates and decode_entry walk records with a CommandCursor and
 * bounds-check each payload through the local readers. A record that fails is reported and
 * skipped; decoding does not stop. The device calls them on each execute_resource_updates and
 * dispatch. It tracks live handles in _objects to flag duplicate creates and unknown releases, and
 * it keeps each dispatch's sorted entries plus, when keeping frames, the decoded commands.
 */
#include "tests/support/fakes/recording_render_device.h"

#include <cstdio>
#include <cstring>

namespace tallow::test {

namespace {
// Builds the message from the record type and offset; snprintf cuts off anything past 159
// characters.
std::string describe(const char *what, u32 type, u32 offset)
{
    char text[160];
    snprintf(text, sizeof text, "%s (record type %u at offset %u)", what, type, offset);
    return text;
}

// Reads a CommandItems header, then count items of T stored at items_offset inside the same
// payload.
template <typename T> bool read_items(const CommandView &view, std::vector<T> &out)
{
    CommandItems items{};
    if (!read_payload(view, &items))
        return false;
    // The offset is checked first so the subtraction cannot wrap, and the product is taken in u64
    // so a huge count cannot overflow. With a 64-byte payload, offset 16 and 8-byte items, at most
    // 6 items fit.
    if (items.items_offset > view.payload_size || u64(items.count) * sizeof(T) > view.payload_size - items.items_offset)
        return false;
    out.resize(items.count);
    // The copy is skipped for zero items, where data() may be null.
    if (items.count)
        memcpy(out.data(), view.payload + items.items_offset, items.count * sizeof(T));
    return true;
}

bool read_bytes(const CommandView &view, u32 offset, u32 size, std::vector<u8> &out)
{
    // The bound is checked in two steps so no sum can wrap: offset 60 with size 8 in a 64-byte
    // payload fails.
    if (offset > view.payload_size || size > view.payload_size - offset)
        return false;
    out.assign(view.payload + offset, view.payload + offset + size);
    return true;
}

// Reads the texture header and checks that its array of data pointers lies inside the payload.
// out_data may be null when only the header is wanted, as in decode_entry.
bool read_texture(const CommandView &view, UpdateTexture *out, std::vector<const void *> *out_data)
{
    if (!read_payload(view, out))
        return false;
    if (out->data_offset > view.payload_size ||
        u64(out->data_count) * sizeof(const void *) > view.payload_size - out->data_offset)
        return false;
    if (out_data) {
        out_data->resize(out->data_count);
        if (out->data_count)
            memcpy(out_data->data(), view.payload + out->data_offset, out->data_count * sizeof(const void *));
    }
    return true;
}
} // namespace

// Walks the records between the stream's start and write offsets. A record that fails to decode
// gets a message and is left out. A failed cursor adds one more error after the loop.
std::vector<DecodedUpdate> decode_updates(const CommandBuffer &stream, std::vector<std::string> &errors)
{
    std::vector<DecodedUpdate> out;
    CommandCursor cursor(stream.data(), stream.start_offset(), stream.write_offset());
    CommandView view;
    while (cursor.next(&view)) {
        DecodedUpdate u;
        u.type = ResourceUpdate(view.type);
        bool ok = true;
        switch (u.type) {
        case ResourceUpdate::CreateVertexBuffer:
        case ResourceUpdate::CreateIndexBuffer: {
            UpdateCreateBuffer record{};
            ok = read_payload(view, &record);
            u.buffer = record.description;
            u.data = record.data;
            u.resource_type = record.description.resource.type;
            u.handle = record.description.resource.handle;
            break;
        }
        case ResourceUpdate::CreateVertexDeclaration: {
            VertexDeclaration record{};
            ok = read_payload(view, &record);
            u.resource_type = record.resource.type;
            u.handle = record.resource.handle;
            u.channel_count = record.channel_count;
            break;
        }
        case ResourceUpdate::CreateShader: {
            UpdateCreateShader record{};
            // A null shader pointer counts as a failed decode, because the resource type is read
            // through it.
            ok = read_payload(view, &record) && record.shader;
            if (ok) {
                u.shader = record.shader;
                u.resource_type = record.shader->type;
                u.handle = record.handle;
            }
            break;
        }
        case ResourceUpdate::CreateRenderTarget: {
            UpdateCreateRenderTarget record{};
            ok = read_payload(view, &record) && record.target;
            if (ok) {
                u.target = record.target;
                u.resource_type = record.target->type;
                u.handle = record.handle;
            }
            break;
        }
        case ResourceUpdate::CreateTexture: {
            UpdateTexture record;
            // The texture's data pointers are copied into u.texture_data together with the header.
            ok = read_texture(view, &record, &u.texture_data);
            u.resource_type = record.type;
            u.handle = record.handle;
            u.texture = record.description;
            break;
        }
        case ResourceUpdate::ReleaseVertexBuffer:
        case ResourceUpdate::ReleaseVertexDeclaration:
        case ResourceUpdate::ReleaseIndexBuffer:
        case ResourceUpdate::ReleaseShader:
        case ResourceUpdate::ReleaseRenderTarget:
        case ResourceUpdate::ReleaseTexture: {
            UpdateRelease record{};
            ok = read_payload(view, &record);
            u.resource_type = record.type;
            u.handle = record.handle;
            break;
        }
        // An unknown record type is reported and not recorded.
        default: ok = false; break;
        }
        if (!ok) {
            errors.push_back(describe("update record does not decode", view.type, view.offset));
            continue;
        }
        out.push_back(std::move(u));
    }
    if (cursor.failed())
        errors.push_back(describe("update stream broken", 0, 0));
    return out;
}

void decode_entry(const RenderSortEntry &entry, u32 entry_index, std::vector<DecodedCommand> &out,
                  std::vector<std::string> &errors)
{
    const CommandBuffer &buffer = *entry.buffer;
    // The sum is taken in u64 so offset plus length cannot wrap before it is compared with the
    // buffer size.
    if (u64(entry.offset) + entry.length > buffer.size_bytes()) {
        errors.push_back(describe("sort entry outside its buffer", 0, entry.offset));
        return;
    }
    // The cursor covers only this entry's byte range, so records from neighbouring entries are
    // never read.
    CommandCursor cursor(buffer.data(), entry.offset, entry.offset + entry.length);
    CommandView view;
    u32 records = 0;
    while (cursor.next(&view)) {
        ++records;
        DecodedCommand c;
        c.type = RenderCommand(view.type);
        c.key = entry.key;
        c.segment = entry.segment != 0;
        c.entry_index = entry_index;
        bool ok = true;
        switch (c.type) {
        case RenderCommand::UpdateVertexBuffer:
        case RenderCommand::UpdateIndexBuffer: ok = read_payload(view, &c.buffer); break;
        // For a vertex declaration only the payload size is checked; no field of it is kept.
        case RenderCommand::UpdateVertexDeclaration: ok = view.payload_size >= sizeof(VertexDeclaration); break;
        case RenderCommand::UpdateTexture: ok = read_texture(view, &c.texture, nullptr); break;
        case RenderCommand::CopyTarget: ok = read_payload(view, &c.copy); break;
        case RenderCommand::SetRenderTarget: ok = read_payload(view, &c.set_target); break;
        case RenderCommand::SetDepthStencil: ok = read_payload(view, &c.depth); break;
        case RenderCommand::SetViewports: ok = read_items(view, c.viewports); break;
        case RenderCommand::SetScissors: ok = read_items(view, c.scissors); break;
        case RenderCommand::Clear: {
            CommandClear clear{};
            ok = read_payload(view, &clear);
            c.clear_flags = clear.flags;
            break;
        }
        case RenderCommand::DrawBatch: {
            ok = read_payload(view, &c.draw);
            if (ok && c.draw.binding_count) {
                std::vector<u8> bytes;
                // read_bytes checks that the binding array lies inside the payload. c.bindings is
                // sized even when that check fails, but the command is then dropped.
                ok = read_bytes(view, c.draw.bindings_offset, c.draw.binding_count * u32(sizeof(GeometryBinding)), bytes);
                c.bindings.resize(c.draw.binding_count);
                if (ok)
                    memcpy(c.bindings.data(), bytes.data(), bytes.size());
            }
            // A nonzero constants_offset means the draw carries its own copy of the constants in
            // the payload; otherwise a non-null block with a nonzero size is read directly.
            if (ok && c.draw.constants_offset)
                ok = read_bytes(view, c.draw.constants_offset, c.draw.constant_size_bytes, c.constants);
            else if (ok && c.draw.constant_block && c.draw.constant_size_bytes) {
                // No copy: a device reads the shader context's block as it stands when the
                // draw executes, which is now.
                const u8 *block = static_cast<const u8 *>(c.draw.constant_block);
                c.constants.assign(block, block + c.draw.constant_size_bytes);
            }
            if (ok && c.draw.extra_offset)
                ok = read_bytes(view, c.draw.extra_offset, c.draw.extra_size_bytes, c.extra);
            break;
        }
        // Ignored records are kept with their type only.
        case RenderCommand::Ignored: break;
        case RenderCommand::ResolveCount: {
            CommandResolveCount resolve{};
            ok = read_payload(view, &resolve);
            c.resolve_count = resolve.max_resolve_count;
            break;
        }
        default: ok = false; break;
        }
        if (!ok) {
            errors.push_back(describe("command does not decode", view.type, view.offset));
            continue;
        }
        out.push_back(std::move(c));
    }
    if (cursor.failed())
        errors.push_back(describe("command stream broken", 0, entry.offset));
    // A non-segment entry must hold exactly one record. Zero records or two records each give this
    // error, with the record count written where the type normally goes.
    if (!entry.segment && records != 1)
        errors.push_back(describe("a single-command entry covers other than one record", records, entry.offset));
}

// The shuffle is seeded, so equal keys land in the same order on every run with the same seed but
// in no order a test may rely on.
RecordingRenderDevice::RecordingRenderDevice(Allocator &parent, u64 shuffle_seed) : RenderDevice(parent), _sorted(parent)
{
    set_shuffle_equal_keys(shuffle_seed);
}

// There is nothing to create, so initialization always succeeds.
bool RecordingRenderDevice::initialize(const DeviceSettings &) { return true; }

void RecordingRenderDevice::present(u32) { ++_presents; }

void RecordingRenderDevice::execute_resource_updates(u32 count, RenderResourceContext *const *contexts)
{
    for (u32 i = 0; i < count; ++i) {
        // Null contexts in the array are skipped.
        if (!contexts[i])
            continue;
        std::vector<DecodedUpdate> updates = decode_updates(contexts[i]->stream(), _errors);
        for (DecodedUpdate &u : updates) {
            // Creates have even ResourceUpdate values and releases odd ones (the record numbers 0,
            // 2, 4, 6, 8 and 10 are the creates), so the low bit tells them apart.
            const bool create = (u32(u.type) & 1u) == 0;
            if (create) {
                // A duplicate create is reported but still overwrites the entry, so _objects keeps
                // the newer resource type.
                if (_objects.count(u.handle))
                    _errors.push_back(describe("create under a handle that names a live object", u32(u.type), u.handle));
                _objects[u.handle] = u.resource_type;
                // As the device does: a dependent target takes its size when it is created.
                if (u.target && u.target->type == RenderResourceType::DependentRenderTarget)
                    static_cast<DependentRenderTarget *>(u.target)->resolve(*this);
            } else {
                auto it = _objects.find(u.handle);
                // A release of an unknown handle is reported and changes nothing in _objects.
                if (it == _objects.end())
                    _errors.push_back(describe("release of a handle that names no object", u32(u.type), u.handle));
                else
                    _objects.erase(it);
            }
            // Every decoded update is recorded, including ones that broke a contract, so tests can
            // see them in order.
            _updates.push_back(std::move(u));
        }
    }
}

void RecordingRenderDevice::dispatch(u32 count, RenderContext *const *contexts)
{
    // _sorted is reused for every dispatch and holds only this dispatch's merged and sorted
    // entries.
    merge_and_sort_commands(_sorted, count, contexts);
    Frame frame;
    frame.entries.assign(_sorted.begin(), _sorted.end());
    // Each command is tagged with its entry's position in the sorted list, which links
    // frame.commands back to frame.entries.
    if (_keep_frames)
        for (u32 i = 0; i < _sorted.size(); ++i)
            decode_entry(_sorted[i], i, frame.commands, _errors);
    _frames.push_back(std::move(frame));
}

} // namespace tallow::test
