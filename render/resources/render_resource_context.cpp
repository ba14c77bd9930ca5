/*
 * Queues render resource creation and release as records in a byte stream that the render device
 * executes, taking handles from a shared pool. Static buffer data is copied into the context's own
 * allocator, so the caller's bytes need not outlive the call. Released handles and retired render
 * targets are kept until complete_updates, which returns the handles to the pool, frees the
 * targets and empties the stream. Template render targets bypass the stream and go straight to the
 * device.
 */
#include "render/resources/render_resource_context.h"

#include "foundation/log.h"
#include "render/device/render_device.h"
#include "render/resources/render_resource_handle_pool.h"

#include <cstring>

namespace tallow {

namespace {
constexpr u32 resource_stream_bytes = 10240;
// A buffer larger than this is a broken description, not geometry.
constexpr u64 max_buffer_bytes = 1ull << 31;

// Maps a resource type to its release record. For any other type it sets out_known to false, and
// the returned record must be ignored.
ResourceUpdate release_record_of(RenderResourceType type, bool *out_known)
{
    *out_known = true;
    switch (type) {
    case RenderResourceType::Texture: return ResourceUpdate::ReleaseTexture;
    case RenderResourceType::RenderTarget:
    case RenderResourceType::DependentRenderTarget: return ResourceUpdate::ReleaseRenderTarget;
    case RenderResourceType::VertexBuffer: return ResourceUpdate::ReleaseVertexBuffer;
    case RenderResourceType::IndexBuffer: return ResourceUpdate::ReleaseIndexBuffer;
    case RenderResourceType::VertexDeclaration: return ResourceUpdate::ReleaseVertexDeclaration;
    case RenderResourceType::Shader: return ResourceUpdate::ReleaseShader;
    default: *out_known = false; return ResourceUpdate::ReleaseTexture;
    }
}

bool is_render_target_type(RenderResourceType type)
{
    return type == RenderResourceType::RenderTarget || type == RenderResourceType::DependentRenderTarget;
}
} // namespace

RenderResourceContext::RenderResourceContext(RenderResourceHandlePool &pool, Allocator &allocator, RenderDevice &device)
    : _pool(&pool), _event(true, true), _copies(allocator), _stream(allocator, resource_stream_bytes),
      _pending_releases(allocator), _retired_targets(allocator), _device(&device)
{
}

// Waits on the event first. Handles still pending are logged and never returned to the pool, while
// retired targets are freed.
RenderResourceContext::~RenderResourceContext()
{
    _event.wait();
    if (!_stream.is_empty() || !_pending_releases.empty())
        log_message("render",
                    "resource context destroyed with updates the device never executed (%u released handles kept "
                    "out of the pool)",
                    _pending_releases.size());
    free_retired_targets();
}

// Targets belong to the device's allocator and are freed only here, not when they are retired.
void RenderResourceContext::free_retired_targets()
{
    for (RenderTarget *instance : _retired_targets)
        delete_with_allocator(_device->allocator(), instance);
    _retired_targets.clear();
}

// Null is ignored.
void RenderResourceContext::retire_target(RenderTarget *instance)
{
    if (!instance)
        return;
    if (!_retired_targets.push_back(instance)) {
        // Kept alive rather than freed under a reader; the device's allocator reports it.
        log_message("render", "no memory to keep a released render target until its release executes; it leaks");
    }
}

void RenderResourceContext::wait() { _event.wait(); }
bool RenderResourceContext::wait(u32 timeout_ms) { return _event.wait_timeout(timeout_ms); }

// true resets the event and false sets it; create_resource and release_resource wait on it before
// writing.
void RenderResourceContext::set_event(bool reset)
{
    if (reset)
        _event.reset();
    else
        _event.set();
}

// Handle indices return to the pool here rather than at release, so an index cannot be reused
// while a record still queued in the stream names it; the stream is then emptied for the next
// batch.
void RenderResourceContext::complete_updates()
{
    for (RenderResourceHandle handle : _pending_releases)
        _pool->free_handle(handle);
    _pending_releases.clear();
    free_retired_targets();
    _stream.reset();
}

// Dynamic buffers pass the description's own data pointer. Static ones get a copy filled from
// initial, else from the fill callback, else with zeros; for example, 1000 elements of 32 bytes
// copy 32000 bytes. A zero-size buffer sends a null data pointer.
bool RenderResourceContext::write_buffer_create(ResourceUpdate type, BufferDescription &description,
                                                const void *initial)
{
    UpdateCreateBuffer record{description, nullptr};
    if (description.dynamic) {
        record.data = description.data ? description.data->data() : nullptr;
    } else {
        // The product is taken in 64 bits so a large count cannot wrap below the limit.
        const u64 bytes = u64(description.element_count) * buffer_element_bytes(description);
        if (bytes > max_buffer_bytes) {
            log_message("render", "buffer of %u elements of %u bytes is too large; not created",
                        description.element_count, buffer_element_bytes(description));
            return false;
        }
        if (bytes > 0) {
            void *copy = _copies.allocate(bytes, 4);
            if (!copy) {
                log_message("render", "no memory for %llu bytes of buffer data; not created", (unsigned long long)bytes);
                return false;
            }
            if (initial)
                memcpy(copy, initial, bytes);
            else if (description.fill)
                description.fill(copy, description.element_size, description.element_count);
            else
                memset(copy, 0, bytes);
            record.data = copy;
        }
    }
    return _stream.write(u32(type), &record, sizeof record);
}

// In the same stream entry, the record is followed by the texture's n data pointers, and
// data_offset tells the reader they start right after the record. For example, three pointers add
// 24 bytes on a 64-bit build.
bool RenderResourceContext::write_texture_create(Texture &texture)
{
    const u32 n = texture.data.size();
    UpdateTexture record;
    record.type = texture.type;
    record.handle = texture.handle;
    record.description = texture.description;
    record.data_count = n;
    record.data_offset = sizeof(UpdateTexture);
    u8 *payload = static_cast<u8 *>(
        _stream.append(u32(ResourceUpdate::CreateTexture), u32(sizeof record + u64(n) * sizeof(const void *))));
    if (!payload)
        return false;
    memcpy(payload, &record, sizeof record);
    if (n)
        memcpy(payload + sizeof record, texture.data.data(), n * sizeof(const void *));
    return true;
}

// Waits on the event, assigns a pool handle and queues the create record for the type. Returns
// false for null, an unsupported type, a resource that already has a handle, or a failed write.
bool RenderResourceContext::create_resource(RenderResource *resource)
{
    _event.wait();
    if (!resource)
        return false;
    // Template render targets go to the device directly and take no handle here.
    if (is_render_target_type(resource->type) && static_cast<RenderTarget *>(resource)->is_template()) {
        _device->create_render_target(static_cast<RenderTarget *>(resource), *this);
        return true;
    }
    u32 kind = 0;
    if (!render_kind_for_type(resource->type, &kind))
        return false;
    if (resource->handle != invalid_render_handle) {
        log_message("render", "render resource of type %u already has handle 0x%08x; not created again",
                    u32(resource->type), resource->handle);
        return false;
    }
    const RenderResourceHandle handle = _pool->alloc_handle(kind);
    if (handle == invalid_render_handle)
        return false;
    resource->handle = handle;

    bool written = false;
    switch (resource->type) {
    case RenderResourceType::Texture: written = write_texture_create(*static_cast<Texture *>(resource)); break;
    case RenderResourceType::RenderTarget:
    case RenderResourceType::DependentRenderTarget: {
        UpdateCreateRenderTarget record{static_cast<RenderTarget *>(resource), handle};
        written = _stream.write(u32(ResourceUpdate::CreateRenderTarget), &record, sizeof record);
        break;
    }
    case RenderResourceType::VertexBuffer:
        // The buffer resource must be a BufferDescription's resource member placed at its start,
        // as create_buffer provides. _initial_bytes is null unless the call comes through
        // create_buffer.
        written = write_buffer_create(ResourceUpdate::CreateVertexBuffer, *reinterpret_cast<BufferDescription *>(resource),
                                      _initial_bytes);
        break;
    case RenderResourceType::IndexBuffer:
        written = write_buffer_create(ResourceUpdate::CreateIndexBuffer, *reinterpret_cast<BufferDescription *>(resource),
                                      _initial_bytes);
        break;
    case RenderResourceType::VertexDeclaration:
        // The declaration itself is the record payload.
        written = _stream.write(u32(ResourceUpdate::CreateVertexDeclaration), resource, sizeof(VertexDeclaration));
        break;
    case RenderResourceType::Shader: {
        UpdateCreateShader record{resource, handle};
        written = _stream.write(u32(ResourceUpdate::CreateShader), &record, sizeof record);
        break;
    }
    default: break;
    }
    if (!written) {
        // Nothing names the handle yet, so its index can go straight back.
        _pool->free_handle(handle);
        resource->handle = invalid_render_handle;
        return false;
    }
    return true;
}

bool RenderResourceContext::create_buffer(BufferDescription &buffer, const void *bytes)
{
    if (buffer.resource.type != RenderResourceType::VertexBuffer &&
        buffer.resource.type != RenderResourceType::IndexBuffer) {
        log_message("render", "create_buffer of a resource of type %u, which is no buffer; not created",
                    u32(buffer.resource.type));
        return false;
    }
    // The initial bytes reach write_buffer_create through a member for this one call, and are
    // cleared afterwards so a later create does not reuse them.
    _initial_bytes = bytes;
    const bool made = create_resource(&buffer.resource);
    _initial_bytes = nullptr;
    return made;
}

// Waits on the event, clears the resource's handle and queues a release record; the handle index
// returns to the pool only in complete_updates.
void RenderResourceContext::release_resource(RenderResource *resource)
{
    _event.wait();
    if (!resource)
        return;
    if (is_render_target_type(resource->type) && static_cast<RenderTarget *>(resource)->is_template()) {
        _device->destroy_render_target(static_cast<RenderTarget *>(resource), *this);
        resource->handle = invalid_render_handle;
        return;
    }
    const RenderResourceHandle handle = resource->handle;
    // Clearing the handle before queueing makes a second release of the same resource do nothing.
    resource->handle = invalid_render_handle;
    if (handle == invalid_render_handle)
        return; // never created, or released already
    bool known = false;
    const ResourceUpdate type = release_record_of(resource->type, &known);
    // Types without a release record queue nothing.
    if (!known)
        return;
    const UpdateRelease record{resource->type, handle};
    if (!_stream.write(u32(type), &record, sizeof record)) {
        log_message("render", "release of handle 0x%08x could not be filed; its index stays out of the pool", handle);
        return;
    }
    if (!_pending_releases.push_back(handle))
        log_message("render", "released handle 0x%08x cannot be remembered; its index stays out of the pool", handle);
}

} // namespace tallow
