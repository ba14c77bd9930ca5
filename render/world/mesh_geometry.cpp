/*
 * Fills the three device-resource descriptions of a MeshGeometry and files their creation and
 * release in a RenderResourceContext. create_resource_parts describes the vertex buffer, index
 * buffer and declaration, then files them in that order; when one is refused it releases what was
 * filed, so a geometry holds all three handles or none, the state has_parts tests. bindings then
 * hands those handles to every mesh object drawn from the geometry.
 */
#include "render/world/mesh_geometry.h"

#include "foundation/log.h"
#include "render/resources/render_resource_context.h"

namespace tallow {

void MeshGeometry::bindings(GeometryBinding (&out)[3]) const
{
    out[0] = {render_handle_kind::vertex_buffer, vertex_buffer.resource.handle};
    out[1] = {render_handle_kind::index_buffer, index_buffer.resource.handle};
    out[2] = {render_handle_kind::vertex_declaration, declaration.resource.handle};
}

void set_geometry_channels(MeshGeometry &geometry, const VertexChannel *channels, u32 count)
{
    VertexDeclaration &d = geometry.declaration;
    // Channels past max_vertex_channels are dropped rather than written past the declaration's
    // channel array.
    d.channel_count = count < max_vertex_channels ? count : max_vertex_channels;
    for (u32 i = 0; i < d.channel_count; ++i)
        d.channels[i] = channels[i];
}

bool create_resource_parts(RenderResourceContext &context, MeshGeometry &g)
{
    // A second call on a geometry that already holds all three parts files nothing new and reports
    // success.
    if (g.has_parts())
        return true;
    if (!g.vertices || !g.indices || g.vertex_count == 0 || g.vertex_stride == 0 || g.index_count == 0) {
        log_message("render", "mesh geometry without vertices or indices (%u of %u bytes, %u indices); not made",
                    g.vertex_count, g.vertex_stride, g.index_count);
        return false;
    }
    g.vertex_buffer.resource = {RenderResourceType::VertexBuffer, invalid_render_handle};
    g.vertex_buffer.mode = buffer_mode::gpu;
    g.vertex_buffer.element_count = g.vertex_count;
    g.vertex_buffer.element_size = g.vertex_stride;
    g.vertex_buffer.dynamic = 0;
    g.vertex_buffer.data = nullptr;
    g.vertex_buffer.fill = nullptr;
    g.index_buffer.resource = {RenderResourceType::IndexBuffer, invalid_render_handle};
    g.index_buffer.mode = buffer_mode::gpu;
    g.index_buffer.element_count = g.index_count;
    // element_size holds a flag here, not a byte count: 1 for 32-bit indices, 0 for 16-bit ones.
    g.index_buffer.element_size = g.index_32bit ? 1 : 0;
    g.index_buffer.dynamic = 0;
    g.index_buffer.data = nullptr;
    g.index_buffer.fill = nullptr;
    g.declaration.resource = {RenderResourceType::VertexDeclaration, invalid_render_handle};
    // The && chain stops at the first refusal, so later parts are never filed; the release below
    // undoes the ones that were.
    if (context.create_buffer(g.vertex_buffer, g.vertices) && context.create_buffer(g.index_buffer, g.indices) &&
        context.create_resource(&g.declaration.resource))
        return true;
    // All three or none: a draw naming one part alone would read what is not there.
    release_resource_parts(context, g);
    log_message("render", "mesh geometry of %u vertices: the resource context refused a part; not made",
                g.vertex_count);
    return false;
}

void release_resource_parts(RenderResourceContext &context, MeshGeometry &g)
{
    // release_resource writes nothing for a part without a handle.
    context.release_resource(&g.vertex_buffer.resource);
    // Released in the order the parts were created.
    context.release_resource(&g.index_buffer.resource);
    context.release_resource(&g.declaration.resource);
}

} // namespace tallow
