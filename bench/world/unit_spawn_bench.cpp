// Spawning 1000 crates into a world mirrored into a render world on the Direct3D device over
// the headless layer (which stores every buffer's bytes, as a driver uploads them): the
// engine's path, where every crate's mesh names the vertex buffer, index buffer and vertex
// declaration its unit resource made once when it loaded, against the copy-per-instance
// path, where each mesh object copies the vertex and index bytes and makes its own three
// device objects (kept here, not in the engine, only to compare with).
//
// One iteration: spawn 1000 crates, hand the frame's state over and execute its resource
// context (what the render thread does with the first frame after the spawns). Destroying
// them again is outside the timing. Two crates: the sample's box (24 vertices) and a
// modelled one (4096 vertices, 6144 triangles). The crate's mesh has no material slots, so
// no material is made per spawn on either path and nothing is logged.
#include "bench/support/bench_support.h"
#include "foundation/containers/array.h"
#include "foundation/memory/memory_globals.h"
#include "platform/d3d11/d3d11_headless.h"
#include "render/d3d11/d3d_render_device.h"
#include "render/d3d11/d3d_resource_manager.h"
#include "render/device/device_settings.h"
#include "render/world/render_state_queue.h"
#include "render/world/render_world.h"
#include "render/world/world_render_link.h"
#include "tests/support/writers/unit_mesh_writer.h"
#include "tests/support/writers/unit_resource_writer.h"
#include "world/units/unit.h"
#include "world/units/unit_resource.h"
#include "world/world.h"

#include <cstring>
#include <memory>
#include <type_traits>
#include <vector>

using namespace tallow;
using render::d3d11::D3DRenderDevice;
using render::d3d11::D3DRenderDeviceParams;

namespace {

constexpr u32 crate_count = 1000;

/// A crate with `vertices` vertices (position, normal, texture coordinate; 32 bytes each)
/// and as many triangles as a closed model of that size has, in one mesh without material.
test::MeshSource crate_mesh(u32 vertices)
{
    if (vertices <= 24) {
        test::MeshSource box = test::box_mesh(0.5f, 0.5f, 0.5f, "crate");
        box.batches.clear();
        box.materials.clear();
        return box;
    }
    test::MeshSource m;
    m.channels = {{0, 2}, {1, 2}, {4, 1}};
    m.stride = 32;
    m.vertices.resize(size_t(vertices) * m.stride);
    for (u32 v = 0; v < vertices; ++v) {
        const f32 values[8] = {f32(v % 64) / 64 - 0.5f, f32(v / 64 % 64) / 64 - 0.5f, f32(v % 3) / 3, 0, 0, 1,
                               f32(v % 64) / 64, f32(v / 64 % 64) / 64};
        memcpy(m.vertices.data() + size_t(v) * m.stride, values, sizeof values);
    }
    const u32 triangles = vertices * 3 / 2;
    for (u32 t = 0; t < triangles; ++t)
        for (u32 k = 0; k < 3; ++k)
            m.indices.push_back((t + k * 7) % vertices);
    for (int i = 0; i < 3; ++i) {
        m.box_min[i] = -0.5f;
        m.box_max[i] = 0.5f;
    }
    return m;
}

/// What each mesh object made for itself before its geometry was shared: a copy of the
/// bytes and three device objects over it.
struct OwnGeometry {
    explicit OwnGeometry(Allocator &a) : vertices(a), indices(a) {}
    Array<u8> vertices;
    Array<u8> indices;
    BufferDescription vertex_buffer{{RenderResourceType::VertexBuffer}};
    BufferDescription index_buffer{{RenderResourceType::IndexBuffer}};
    VertexDeclaration declaration;
};

struct Scenario {
    explicit Scenario(u32 vertices)
    {
        d3d11::headless_reset();
        d3d11::HeadlessConfig config = d3d11::default_headless_config();
        config.journal = false;
        config.keep_released_objects = false; // as in a program run
        d3d11::headless_configure(config);
        device = std::make_unique<D3DRenderDevice>(default_allocator(), D3DRenderDeviceParams{});
        ok = device->initialize(DeviceSettings{});
        render_world = std::make_unique<RenderWorld>(default_allocator(), nullptr);
        link = std::make_unique<WorldRenderLink>(default_allocator(), render_world->acquire_state_buffer());
        test::UnitSource crate;
        crate.add_node("root", matrix4x4_identity, test::no_parent);
        test::UnitSourceMesh mesh{NameId32("crate").value(), 0, {0, 0}, 1};
        test::add_mesh_geometry(crate, mesh, crate_mesh(vertices));
        crate.meshes.push_back(mesh);
        const std::vector<u8> bytes = test::write_unit_resource(crate);
        resource = read_unit_resource(bytes.data(), bytes.size(), default_allocator(), NameId64("units/crate"));
        ok = ok && resource;
        if (ok) {
            // What the unit type's load does: the geometry, once, on the device.
            RenderResourceContext *context = device->alloc_resource_context();
            ok = create_unit_resource_parts(*resource, *context) == 1;
            device->update_resources(1, &context);
            device->release_resource_context(context);
        }
        WorldParams params;
        params.render_world = render_world.get();
        params.render_link = link.get();
        world = std::make_unique<World>(default_allocator(), params);
        units.reserve(crate_count);
    }
    ~Scenario()
    {
        world.reset();
        hand_over(nullptr);
        if (resource) {
            RenderResourceContext *context = device->alloc_resource_context();
            release_unit_resource_parts(*resource, *context);
            device->update_resources(1, &context);
            device->release_resource_context(context);
        }
        destroy_unit_resource(resource, default_allocator());
        render_world->release_state_buffer(link->swap_state(nullptr));
        link.reset();
        render_world.reset();
        device.reset();
    }

    /// The frame's state to the render world, then its resource context to the device
    /// (RenderInterface::update_world on the render thread); `extra` files more into it.
    template <typename F> void hand_over(F extra)
    {
        RenderStateQueue *filled = link->swap_state(render_world->acquire_state_buffer());
        RenderResourceContext *context = device->alloc_resource_context();
        render_world->update_state(*filled, context);
        if constexpr (!std::is_same_v<F, std::nullptr_t>)
            extra(*context);
        device->update_resources(1, &context);
        device->release_resource_context(context);
        render_world->release_state_buffer(filled);
        link->handles().collect();
    }

    void spawn()
    {
        for (u32 i = 0; i < crate_count; ++i) {
            Matrix4x4 pose = matrix4x4_identity;
            set_translation(pose, {f32(i % 40), f32(i / 40), 0});
            units.push_back(world->spawn_unit_from_resource(*resource, nullptr, pose)->handle());
        }
    }

    /// The copy-per-instance path's share of the spawns: each crate's mesh copies the
    /// bytes (main thread), then makes its buffers and declaration from the copy (the
    /// render thread, as the mesh's create record is applied).
    void copy_per_instance(RenderResourceContext &context)
    {
        const MeshGeometry &g = resource->mesh_geometries[0];
        const u32 vertex_bytes = g.vertex_count * g.vertex_stride;
        const u32 index_bytes = g.index_count * (g.index_32bit ? 4 : 2);
        for (u32 i = 0; i < crate_count; ++i) {
            auto own = std::make_unique<OwnGeometry>(default_allocator());
            own->vertices.resize(vertex_bytes);
            memcpy(own->vertices.data(), g.vertices, vertex_bytes);
            own->indices.resize(index_bytes);
            memcpy(own->indices.data(), g.indices, index_bytes);
            own->vertex_buffer.element_count = g.vertex_count;
            own->vertex_buffer.element_size = g.vertex_stride;
            own->vertex_buffer.dynamic = 1;
            own->vertex_buffer.data = &own->vertices;
            own->index_buffer.element_count = g.index_count;
            own->index_buffer.element_size = g.index_32bit ? 1 : 0;
            own->index_buffer.dynamic = 1;
            own->index_buffer.data = &own->indices;
            own->declaration = g.declaration;
            own->declaration.resource.handle = invalid_render_handle;
            context.create_resource(&own->vertex_buffer.resource);
            context.create_resource(&own->index_buffer.resource);
            context.create_resource(&own->declaration.resource);
            owned.push_back(std::move(own));
        }
    }

    void destroy_all()
    {
        for (UnitHandle h : units)
            if (Unit *u = world->unit(h))
                world->destroy_unit(*u);
        units.clear();
        hand_over([this](RenderResourceContext &context) {
            for (auto &own : owned) {
                context.release_resource(&own->vertex_buffer.resource);
                context.release_resource(&own->index_buffer.resource);
                context.release_resource(&own->declaration.resource);
            }
        });
        owned.clear();
        for (u32 i = 0; i < render_handle_release_frames; ++i)
            hand_over(nullptr);
    }

    u32 device_buffers() const
    {
        return device->resource_manager()->live_count(RenderResourceType::VertexBuffer) +
               device->resource_manager()->live_count(RenderResourceType::IndexBuffer);
    }

    bool ok = false;
    std::unique_ptr<D3DRenderDevice> device;
    std::unique_ptr<RenderWorld> render_world;
    std::unique_ptr<WorldRenderLink> link;
    UnitResource *resource = nullptr;
    std::unique_ptr<World> world;
    std::vector<UnitHandle> units;
    std::vector<std::unique_ptr<OwnGeometry>> owned;
};

void run(benchmark::State &state, bool shared)
{
    Scenario s(u32(state.range(0)));
    if (!s.ok) {
        state.SkipWithError("no device or crate");
        return;
    }
    u32 buffers = 0;
    for (auto _ : state) {
        s.spawn();
        if (shared)
            s.hand_over(nullptr);
        else
            s.hand_over([&s](RenderResourceContext &context) { s.copy_per_instance(context); });
        state.PauseTiming();
        buffers = s.device_buffers();
        s.destroy_all();
        state.ResumeTiming();
    }
    state.counters["device_buffers"] = buffers;
}

void BM_SpawnShared(benchmark::State &state) { run(state, true); }
void BM_SpawnCopyPerInstance(benchmark::State &state) { run(state, false); }

BENCHMARK(BM_SpawnShared)->Arg(24)->Arg(4096)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_SpawnCopyPerInstance)->Arg(24)->Arg(4096)->Unit(benchmark::kMillisecond)->UseRealTime();

} // namespace

int main(int argc, char **argv)
{
    bench::BenchProgram program(argc, argv);
    printf("spawning %u crates into a world on the headless Direct3D device\n", crate_count);
    const bench::RatioReporter &runs = program.run();
    const bench::TimeRatio ratios[] = {
        {"box crate (24 vertices)", "BM_SpawnShared/24", "BM_SpawnCopyPerInstance/24"},
        {"modelled crate (4096 vertices)", "BM_SpawnShared/4096", "BM_SpawnCopyPerInstance/4096"},
    };
    bench::print_time_ratios(runs, "shared geometry time / copy-per-instance time (below 1: sharing is faster)",
                             ratios);
    return 0;
}
