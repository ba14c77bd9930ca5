#pragma once
// The geometry of one mesh of a loaded resource: where its vertex and index bytes are, its
// vertex declaration, and the three device resources made from them. They are made once,
// when the resource that holds the mesh loads, and every mesh object drawn from that
// resource names them: a thousand crates draw from one vertex buffer, one index buffer and
// one declaration, and a spawn uploads nothing.
//
//   MeshGeometry geometry;                          // filled from the resource's record
//   geometry.vertices = bytes; geometry.vertex_count = 24; geometry.vertex_stride = 32; ...
//   set_geometry_channels(geometry, channels, 3);
//   create_resource_parts(context, geometry);       // loader thread: handles valid at once
//   ... mesh objects copy geometry.bindings() and draw with them ...
//   release_resource_parts(context, geometry);      // when the resource is freed
//
// The bytes are the resource's own: creating the parts copies them into the context (the
// device reads the copy when it executes the context), so the resource keeps no second copy
// and may go once its parts are released. The resource is freed only after the last mesh
// object drawn from it is gone (its holders keep it; resource/resource_manager.h), so no
// draw ever names a released part.
//
// Threads: create on the thread that writes the context (the resource loader's), release on
// the main thread when the resource is freed; mesh objects read the handles afterwards.

#include "render/commands/render_records.h"
#include "render/resources/render_resource.h"

namespace tallow {

class RenderResourceContext;

struct MeshGeometry {
    const void *vertices = nullptr; // vertex_count x vertex_stride bytes
    u32 vertex_count = 0;
    u32 vertex_stride = 0;
    const void *indices = nullptr; // index_count x 2 or 4 bytes
    u32 index_count = 0;
    bool index_32bit = false;

    BufferDescription vertex_buffer{{RenderResourceType::VertexBuffer}};
    BufferDescription index_buffer{{RenderResourceType::IndexBuffer}};
    VertexDeclaration declaration;

    /// True once create_resource_parts made all three parts (until they are released).
    bool has_parts() const
    {
        return vertex_buffer.resource.handle != invalid_render_handle &&
               index_buffer.resource.handle != invalid_render_handle &&
               declaration.resource.handle != invalid_render_handle;
    }
    /// The (kind, handle) pairs a draw of this geometry names, in the order the parts are
    /// created: vertex buffer, index buffer, vertex declaration.
    void bindings(GeometryBinding (&out)[3]) const;
};

/// Copies up to max_vertex_channels channels into the geometry's declaration.
void set_geometry_channels(MeshGeometry &geometry, const VertexChannel *channels, u32 count);

/// Files the creation of the vertex buffer, the index buffer and the vertex declaration in
/// `context`, in that order, with a copy of the bytes. False (logged, nothing left made)
/// when the geometry holds no vertices or indices or the context refuses a part; a
/// geometry whose parts exist already is left as it is (true).
bool create_resource_parts(RenderResourceContext &context, MeshGeometry &geometry);
/// Files the release of every part that exists; their handles become invalid.
void release_resource_parts(RenderResourceContext &context, MeshGeometry &geometry);

} // namespace tallow
