/*
 * Builds a self-contained render world test bed in which the allocator, thread registry, recording
 * device and shader manager are constructed before the world and link that use them. Tests add
 * geometry through graph() and mesh(), which queue state into the link. frame() then applies that
 * state to the world and flushes its device resource updates. render() dispatches a frame to the
 * recording device, and draws() filters the last recorded frame down to batch draws. offset_of and
 * f32_at let a test read a named constant of the mesh shader out of recorded bytes.
 */
#pragma once
// A small render scene for the render-object tests and benchmarks: a recording device
// with a 1280 x 720 back buffer, one layer configuration ("main" with layer "opaque"), a
// shader library with a "mesh" template, a render world on a thread pool, and helpers
// that make scene graphs, cube meshes and lights through the game-side classes.

#include "foundation/memory/memory_globals.h"
#include "foundation/memory/trace_allocator.h"
#include "foundation/threads/thread.h"
#include "foundation/threads/thread_pool.h"
#include "foundation/threads/thread_registry.h"
#include "render/config/layer_config_set.h"
#include "render/materials/material_resource.h"
#include "render/resources/render_resource_set.h"
#include "render/shaders/shader_library_loader.h"
#include "render/shaders/shader_manager.h"
#include "render/viewports/viewport.h"
#include "render/world/render_light.h"
#include "render/world/render_lod_object.h"
#include "render/world/render_mesh_object.h"
#include "render/world/render_scene_graph.h"
#include "render/world/render_state_queue.h"
#include "render/world/render_world.h"
#include "render/world/world_render_link.h"
#include "tests/render/shaders/shader_test_support.h"
#include "tests/support/fakes/recording_render_device.h"

#include <cstring>
#include <memory>
#include <vector>

namespace tallow::test {

// Writes x, y and z into the fourth row of an identity matrix, giving a pure translation;
// placed_at(2, 0, 0) puts a node two units along x.
inline Matrix4x4 placed_at(f32 x, f32 y, f32 z)
{
    Matrix4x4 m = matrix4x4_identity;
    m.m[3][0] = x;
    m.m[3][1] = y;
    m.m[3][2] = z;
    return m;
}

/// A unit cube around the origin: 8 positions, 36 16-bit indices, one batch. Its geometry
/// is shared by every mesh made from it, as a unit resource's is; its device resources
/// exist once create_parts has run (RenderScene does it).
struct CubeGeometry {
    f32 positions[8][3];
    u16 indices[36];
    VertexChannel channel{0, 2, 0, 0, 0, {}}; // POSITION, float3
    MeshBatch batch{0, 12, 0, 0xFFFFFFFFu};
    MeshGeometry geometry;

    CubeGeometry()
    {
        // Bits of i pick each coordinate: bit 0 for x, bit 1 for y, bit 2 for z. Vertex 5 (binary
        // 101) is therefore (0.5, -0.5, 0.5).
        for (u32 i = 0; i < 8; ++i) {
            positions[i][0] = (i & 1) ? 0.5f : -0.5f;
            positions[i][1] = (i & 2) ? 0.5f : -0.5f;
            positions[i][2] = (i & 4) ? 0.5f : -0.5f;
        }
        // Each face lists its four corners in winding order and is split into triangles (q0, q1,
        // q2) and (q0, q2, q3), so 6 faces of 6 indices fill all 36 entries.
        const u16 faces[6][4] = {{0, 1, 3, 2}, {4, 6, 7, 5}, {0, 4, 5, 1}, {2, 3, 7, 6}, {0, 2, 6, 4}, {1, 5, 7, 3}};
        for (u32 f = 0; f < 6; ++f) {
            const u16 *q = faces[f];
            const u16 tri[6] = {q[0], q[1], q[2], q[0], q[2], q[3]};
            memcpy(indices + f * 6, tri, sizeof tri);
        }
        // geometry points into this object's own arrays, which is why copying is deleted: a copy's
        // geometry would still point at the source's arrays.
        geometry.vertices = positions;
        geometry.vertex_count = 8;
        // 12 bytes per vertex: three f32 position components, with no other data interleaved.
        geometry.vertex_stride = 12;
        geometry.indices = indices;
        geometry.index_count = 36;
        set_geometry_channels(geometry, &channel, 1);
    }
    CubeGeometry(const CubeGeometry &) = delete;
    CubeGeometry &operator=(const CubeGeometry &) = delete;

    /// Makes the geometry's device resources on `device` (executed at once).
    void create_parts(RenderDevice &device)
    {
        // Records the geometry's creation into a fresh resource context, submits that single
        // context, then returns it to the device.
        RenderResourceContext *context = device.alloc_resource_context();
        create_resource_parts(*context, geometry);
        device.update_resources(1, &context);
        device.release_resource_context(context);
    }
    // Points the desc at the shared geometry and its single batch, with a bounding box of ±0.5 on
    // each axis matching the cube's positions; graph, node and mask pass through unchanged.
    MeshDesc desc(u32 graph, u32 node, u32 mask) const
    {
        MeshDesc d;
        d.geometry = &geometry;
        d.batches = &batch;
        d.batch_count = 1;
        for (int i = 0; i < 3; ++i) {
            d.box_min[i] = -0.5f;
            d.box_max[i] = 0.5f;
        }
        d.scene_graph = graph;
        d.node = node;
        d.mask = mask;
        return d;
    }
};

class RenderScene {
  public:
    /// `workers` 0: no pool (everything runs on the calling thread).
    explicit RenderScene(u32 workers = 3, std::vector<VariableSpec> constants = default_constants())
    {
        back_buffer.description.width = 1280;
        back_buffer.description.height = 720;
        device.add_window_targets(0, &back_buffer);
        // Registers the device's back buffer under "back_buffer", the same name the opaque layer
        // uses as its render target.
        globals.add(id32("back_buffer"), const_cast<RenderTarget *>(device.back_buffer_key()), false, true);
        Layer opaque;
        opaque.name = id32("opaque");
        opaque.sort_mode = SortMode::FrontBack;
        opaque.render_targets[0] = id32("back_buffer");
        layers.add_layer(id32("main"), opaque);

        ShaderLibrarySource source;
        // The shader declares the constants, a diffuse_map resource and an "opaque" pass.
        // resolve_passes receives the layer set, so the layer is added before it.
        source.shaders.push_back(build_shader({"mesh", constants, {"diffuse_map"}, {{"opaque", "v", "p"}}}));
        source.templates.push_back({id32("mesh"), {{id32("default"), {{id32("mesh"), {}}}}}});
        library = read_library(source);
        resolve_passes(*library, &layers);
        shaders.add_shader_library(*library);
        shaders.update_templates(*library);

        material.name = id32("crate");
        material.shader_template = id32("mesh");
        MaterialValue tint;
        tint.kind = 2;
        tint.variable = id32("tint");
        tint.value[0] = 1.0f;
        tint.value[1] = 0.5f;
        tint.value[2] = 0.25f;
        material.values.push_back(tint);

        // With workers 0 the pool stays null and the world receives nullptr. Otherwise the calling
        // thread is also registered as a worker.
        if (workers) {
            pool = std::make_unique<ThreadPool>(allocator, workers, registry);
            pool->add_worker(current_thread_id());
            pool->set_wait_without_helping(false);
        }
        world = std::make_unique<RenderWorld>(allocator, pool.get());
        world->set_shader_manager(&shaders);
        // The link starts with a state buffer taken from the world; frame() later trades it for
        // another.
        link = std::make_unique<WorldRenderLink>(allocator, world->acquire_state_buffer());
        cube.create_parts(device);
        rect.layer_config = id32("main");
        rect.output_target = id32("back_buffer");
    }
    ~RenderScene()
    {
        // Link and world go first, then the cube's device resources are released through one more
        // context. The pool goes last because the world was given a pointer to it.
        link.reset();
        world.reset();
        RenderResourceContext *context = device.alloc_resource_context();
        release_resource_parts(*context, cube.geometry);
        device.update_resources(1, &context);
        device.release_resource_context(context);
        pool.reset();
    }

    static std::vector<VariableSpec> default_constants()
    {
        return {{"world", ShaderValueType::Matrix4x4},
                {"world_view_proj", ShaderValueType::Matrix4x4},
                {"bones", ShaderValueType::Matrix4x4, 4},
                {"tint", ShaderValueType::Vector3},
                {"sun_color", ShaderValueType::Vector3}};
    }

    /// Hands this frame's state across and applies it, with its device resources.
    void frame()
    {
        // swap_state installs a fresh buffer and returns the one filled since the last frame. That
        // buffer is applied, its resource changes are submitted, and then it is given back to the
        // world.
        RenderStateQueue *filled = link->swap_state(world->acquire_state_buffer());
        RenderResourceContext *context = device.alloc_resource_context();
        world->update_state(*filled, context);
        device.update_resources(1, &context);
        device.release_resource_context(context);
        world->release_state_buffer(filled);
        link->handles().collect();
    }

    u32 graph(const std::vector<Matrix4x4> &nodes)
    {
        // handle is passed by reference to create_scene_graph; the method returns that call's
        // result, with one node per matrix in nodes.
        u32 handle = no_render_handle;
        return world->create_scene_graph(*link, handle, nodes.data(), u32(nodes.size()));
    }

    Mesh &mesh(u32 graph, u32 node, u32 mask = mesh_mask::main_set, const MeshSkinDesc *skin = nullptr,
               const MeshBatch *batch = nullptr)
    {
        // Meshes are held through unique_ptr, so the returned reference stays valid as the vector
        // grows.
        meshes.push_back(std::make_unique<Mesh>(allocator, id32("cube"), mask));
        MeshDesc d = cube.desc(graph, node, mask);
        d.skin = skin;
        // A caller's batch replaces the cube's, but batch_count stays 1.
        if (batch)
            d.batches = batch;
        const MaterialEntry *entries[1] = {&material};
        const u32 names[1] = {id32("crate")};
        meshes.back()->create(*world, *link, d, entries, names, 1);
        return *meshes.back();
    }

    RenderWorldStats render(u32 camera = no_render_handle, u32 environment = no_render_handle)
    {
        // Each call builds fresh params around the fixture's device, globals, layers and viewport
        // rectangle. The channel count 2 matches the channels array.
        RenderWorldParams p;
        p.device = &device;
        p.camera = camera;
        p.shading_environment = environment;
        p.global_resources = &globals;
        p.layer_configs = &layers;
        p.default_viewport = &rect;
        p.texture_channels = channels;
        p.texture_channel_count = 2;
        return world->render(p);
    }

    /// The draws of the last dispatched frame, in execution order.
    std::vector<DecodedCommand> draws() const
    {
        std::vector<DecodedCommand> out;
        // Returns an empty list if no frame has been recorded yet.
        if (device.frames().empty())
            return out;
        for (const DecodedCommand &c : device.frames().back().commands)
            if (c.type == RenderCommand::DrawBatch)
                out.push_back(c);
        return out;
    }

    /// Offset of a constant of the "mesh" shader.
    u32 offset_of(const char *name) const { return shaders.find_shader(id32("mesh"))->find_variable(id32(name))->offset; }

    // Declared first, so every member that takes it is built after it and destroyed before it.
    TraceAllocator allocator{"render_scene", default_allocator()};
    ThreadRegistry registry{allocator, "main"};
    std::unique_ptr<ThreadPool> pool;
    RecordingRenderDevice device{allocator};
    BackBufferWrapper back_buffer{allocator, 0};
    RenderResourceSet globals{allocator};
    LayerConfigSet layers{allocator};
    ShaderManager shaders{device, allocator};
    LibraryPtr library;
    MaterialEntry material{allocator};
    CubeGeometry cube;
    std::unique_ptr<RenderWorld> world;
    std::unique_ptr<WorldRenderLink> link;
    std::vector<std::unique_ptr<Mesh>> meshes;
    ViewportPlacement rect;
    const u32 channels[2] = {id32("normal_map"), id32("diffuse_map")};
};

// Returns 0 when the four bytes would run past the end. With 16 bytes, offset 12 reads the last
// float, while offset 13 returns 0.
inline f32 f32_at(const std::vector<u8> &bytes, u32 offset)
{
    f32 v = 0;
    if (offset + 4 <= bytes.size())
        memcpy(&v, bytes.data() + offset, 4);
    return v;
}

} // namespace tallow::test
