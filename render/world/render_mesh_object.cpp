/*
 * Builds and draws the render-side mesh object and its game-side handle. Mesh::create makes a
 * RenderMaterial per material slot, then a RenderMeshObject naming them by handle; the object's
 * constructor drops batches that overrun the geometry's indices or name a missing material or bone
 * list, and flattens the skin's bone lists into one word array with start offsets. on_create
 * resolves the material handles and files culling records; render copies each material's constant
 * block per draw, writes object, camera, environment, texture and bone values into the copy, and
 * submits a batch. set_visible sends the VisibilityRecord that apply_visibility takes.
 */
#include "render/world/render_mesh_object.h"

#include "foundation/log.h"
#include "foundation/memory/memory_globals.h"
#include "render/commands/render_context.h"
#include "render/materials/material_resource.h"
#include "render/shaders/shader_manager.h"
#include "render/world/render_camera.h"
#include "render/world/render_scene_graph.h"
#include "render/world/render_shading_environment.h"
#include "render/world/render_state_queue.h"
#include "render/world/render_world.h"
#include "render/world/world_render_link.h"

#include <cstring>

namespace tallow {

namespace {

// resize can leave the array short when memory runs out, so the size is checked before copying; a
// count of 0 gives an empty array and true.
template <typename T> bool copy_into(Array<T> &out, const T *items, u32 count)
{
    out.resize(count);
    if (out.size() != count)
        return false;
    if (count)
        memcpy(out.data(), items, sizeof(T) * count);
    return true;
}

const u32 bones_name = NameId32("bones").value();

} // namespace

RenderMeshObject::RenderMeshObject(Allocator &allocator, const MeshDesc &d, const u32 *materials, u32 material_count)
    : RenderObject(RenderObjectClass::MeshObject), _allocator(allocator), _batches(allocator),
      _material_handles(allocator), _bone_nodes(allocator), _inverse_binds(allocator), _bone_list_words(allocator),
      _bone_list_starts(allocator), _bone_matrices(allocator), _graph_handle(d.scene_graph), _node(d.node),
      _mask(d.mask)
{
    memcpy(_box_min, d.box_min, sizeof _box_min);
    memcpy(_box_max, d.box_max, sizeof _box_max);
    // Bindings start invalid; the early returns below leave them so, and the batch list is still
    // empty then, so render draws nothing.
    _bindings[0] = {render_handle_kind::vertex_buffer, invalid_render_handle};
    _bindings[1] = {render_handle_kind::index_buffer, invalid_render_handle};
    _bindings[2] = {render_handle_kind::vertex_declaration, invalid_render_handle};
    const MeshGeometry *geometry = d.geometry;
    if (geometry && geometry->has_parts()) {
        geometry->bindings(_bindings);
    } else {
        // Once per geometry: a resource loaded without a device would say it per spawn.
        log_message_once(u64(reinterpret_cast<uintptr_t>(geometry)) ^ 0x6E0A11, "render",
                         "mesh: its geometry has no device resources (loaded without a render device?); it draws "
                         "nothing");
        return;
    }
    if (!copy_into(_material_handles, materials, material_count)) {
        log_message("render", "no memory for a mesh of %u vertices; it draws nothing", geometry->vertex_count);
        // The batch list is still empty here, so render returns at once; clearing the vertex
        // handle also marks the geometry as absent.
        _bindings[0].handle = invalid_render_handle;
        return;
    }
    const u32 index_count = geometry->index_count;

    u32 dropped = 0;
    _batches.reserve(d.batch_count);
    for (u32 i = 0; i < d.batch_count; ++i) {
        const MeshBatch &b = d.batches[i];
        // Computed in 64 bits so triangle_count * 3 cannot wrap: start 30 with 10 triangles needs
        // 60 indices and passes when index_count is 60; 11 triangles would need 63 and the batch
        // is dropped.
        const bool in_range = u64(b.start_index) + u64(b.triangle_count) * 3 <= index_count;
        const bool has_material = b.material < material_count;
        // 0xFFFFFFFF means the batch uses no bone list; any other value needs a skin and an index
        // below its list_count.
        const bool has_bones = b.bone_list == 0xFFFFFFFFu || (d.skin && b.bone_list < d.skin->list_count);
        if (!in_range || !has_material || !has_bones) {
            ++dropped;
            continue;
        }
        _batches.push_back({b, nullptr});
    }
    if (dropped)
        log_message("render", "mesh: %u of %u batches name indices, a material slot or a bone list it lacks; "
                              "they are not drawn", dropped, d.batch_count);

    if (const MeshSkinDesc *skin = d.skin) {
        u32 bad = 0;
        copy_into(_bone_nodes, skin->bone_nodes, skin->bone_count);
        copy_into(_inverse_binds, skin->inverse_binds, skin->bone_count);
        // The starts hold list_count + 1 offsets, list l spanning [starts[l], starts[l+1]): lists
        // of 3 and 2 bones give 0, 3, 5. render reads starts[bone_list + 1], which the extra entry
        // keeps in range for the last list.
        _bone_list_starts.push_back(0);
        for (u32 l = 0; l < skin->list_count; ++l) {
            for (u32 k = 0; k < skin->lists[l].count; ++k) {
                u32 bone = skin->lists[l].bones[k];
                if (bone >= skin->bone_count) {
                    ++bad;
                    bone = 0; // the list keeps its length, so constants stay where the shader expects them
                }
                _bone_list_words.push_back(bone);
            }
            _bone_list_starts.push_back(_bone_list_words.size());
        }
        // Also logs for a skin with no bones at all, even when no entry was out of range.
        if (bad || skin->bone_count == 0)
            log_message("render", "mesh skin: %u bone list entries name bones past its %u bones; they use bone 0",
                        bad, skin->bone_count);
    }
}

Matrix4x4 RenderMeshObject::world() const
{
    // A node the graph no longer has falls back to identity rather than leaving the world matrix
    // undefined.
    const Matrix4x4 *m = node_world(_graph, _node);
    return m ? *m : matrix4x4_identity;
}

void RenderMeshObject::on_create(RenderWorld &world, u32 slot)
{
    // world() and render read _graph, which is resolved from the handle only here.
    _graph = scene_graph_of(world, _graph_handle);
    u32 missing = 0;
    for (Batch &b : _batches) {
        // batch.material was checked against material_count in the constructor, so this index is
        // in range; a handle naming an object of another class yields no material.
        RenderObject *o = world.object(_material_handles[b.batch.material]);
        b.material = o && o->class_id() == u32(RenderObjectClass::Material) ? static_cast<RenderMaterial *>(o) : nullptr;
        missing += b.material == nullptr;
    }
    if (missing)
        log_message("render", "mesh: %u batches have no material; they are not drawn", missing);
    if (_mask & mesh_mask::no_record)
        return;
    RenderRecord record{};
    record.world = this->world();
    memcpy(record.box_min, _box_min, sizeof _box_min);
    memcpy(record.box_max, _box_max, sizeof _box_max);
    record.class_id = class_id();
    record.slot = slot;
    // Hidden meshes still get a record, with the visible bit cleared, so apply_visibility can turn
    // it on later.
    record.kind = (_mask & mesh_mask::unculled) ? render_record_always_drawn : render_record_culled;
    if (!_visible)
        record.kind &= ~render_record_visible;
    // A mesh may sit in both sets; on_destroy and apply_visibility reach the same sets by the same
    // mask bits and slot.
    if (_mask & mesh_mask::main_set)
        world.flag1_set().add(record, _graph, _node);
    if (_mask & mesh_mask::second_set)
        world.flag2_set().add(record, _graph, _node);
}

void RenderMeshObject::on_destroy(RenderWorld &world, u32 slot)
{
    if (_mask & mesh_mask::no_record)
        return;
    if (_mask & mesh_mask::main_set)
        world.flag1_set().remove(slot);
    if (_mask & mesh_mask::second_set)
        world.flag2_set().remove(slot);
}

void RenderMeshObject::apply_visibility(RenderWorld &world, u32 slot, const VisibilityRecord &r)
{
    // Reads the mask carried by the record, not the object's own _mask.
    if (!(r.mask & mesh_mask::no_record)) {
        if (r.mask & mesh_mask::main_set)
            world.flag1_set().set_visible(slot, r.visible != 0);
        if (r.mask & mesh_mask::second_set)
            world.flag2_set().set_visible(slot, r.visible != 0);
    }
    // Kept even for no_record meshes, since render tests _visible itself.
    _visible = r.visible;
}

void RenderMeshObject::compute_skin_matrices(const Matrix4x4 &inverse_mesh_world)
{
    (void)compute_skin_matrices(inverse_mesh_world, _bone_matrices);
}

// Resizes out to the bone count (false when memory runs out) and multiplies, per bone, its inverse
// bind by its node's world and by the inverse mesh world, in that order; a missing node counts as
// identity.
bool RenderMeshObject::compute_skin_matrices(const Matrix4x4 &inverse_mesh_world, Array<Matrix4x4> &out) const
{
    const u32 n = _bone_nodes.size();
    out.resize(n);
    if (out.size() != n)
        return false;
    for (u32 i = 0; i < n; ++i) {
        const Matrix4x4 *node = node_world(_graph, _bone_nodes[i]);
        out[i] = _inverse_binds[i] * (node ? *node : matrix4x4_identity) * inverse_mesh_world;
    }
    return true;
}

void RenderMeshObject::render(RenderContext &context, const MeshRenderParams &params)
{
    if (!_visible || _batches.empty() || !params.camera || !has_geometry())
        return;
    const Matrix4x4 world = this->world();
    // The caller's scratch array, when given, replaces the object's own _bone_matrices.
    Array<Matrix4x4> &bone_matrices = params.bone_scratch ? *params.bone_scratch : _bone_matrices;
    // Without memory for the bones the batches still draw, with the material's own bones.
    const bool has_bones = is_skinned() && compute_skin_matrices(rigid_inverse(world), bone_matrices);

    // Depth from the camera's near plane over its far range, clamped to [0, 1].
    const RenderCamera &camera = *params.camera;
    const FrustumPlane &near = camera.planes().planes[frustum_near];
    const Vector3 p = translation(world);
    // A far range of 0 or less is taken as 1 so the division below is always defined.
    const f32 far_range = camera.block().far_range > 0 ? camera.block().far_range : 1.0f;
    // With a near plane (0, 0, 1, d = 1), a mesh at z = 51 and far range 100: (51 - 1) / 100 =
    // 0.5; a mesh behind the plane clamps to 0.
    f32 depth = (near.a * p.x + near.b * p.y + near.c * p.z - near.d) / far_range;
    depth = depth > 0 ? (depth < 1 ? depth : 1) : 0;

    const u32 slot_index = context.shader_slot_index();
    // Most blocks fit the stack; a larger one goes to the heap. Shadow views draw on many
    // threads at once, where an allocation per draw would meet the others' in the allocator.
    alignas(16) u8 local_block[1024];
    Array<u8> heap_block(context.allocator());
    for (const Batch &b : _batches) {
        if (!b.material)
            continue;
        const ShaderContext &shading = b.material->context();
        ShaderSlotEntry entry;
        // Skips a slot out of range, a slot without a shader, or one whose shader changed since
        // the material's context was instantiated.
        if (!shading.slot_entry(slot_index, &entry))
            continue;
        const Shader &shader = *shading.shader(slot_index);
        // The material's block is shared by every mesh drawing it, on every render batch:
        // the per-draw values go into a copy that the draw record carries.
        const u32 size = entry.constant_size_bytes;
        u8 *block = nullptr;
        // A 1024-byte block uses the stack array; 1040 bytes go to heap_block, which is reused and
        // grown across batches; a failed resize skips only this batch.
        if (size > sizeof local_block) {
            heap_block.resize(size);
            if (heap_block.size() != size)
                continue;
            block = heap_block.data();
        } else if (size) {
            block = local_block;
        }
        // A size of 0 leaves block null; every writer below receives that size, which confines its
        // writes to the block.
        if (size)
            memcpy(block, entry.constant_block, size);
        evaluate_object_auto_variables(shader.object_autos().data(), shader.object_autos().size(), world,
                                       camera.view(), camera.projection(), block, size);
        evaluate_camera_auto_variables(shader.camera_autos().data(), shader.camera_autos().size(),
                                       shader.manager().camera_values(), block, size);
        // The writers run in a fixed order (object autos, camera autos, environment, environment
        // values, the caller's variables), so a later one overwrites an earlier one's value for
        // the same variable.
        if (params.environment)
            params.environment->write_constants(shader, block, size);
        if (params.environment_values)
            write_variable_block(*params.environment_values, shader, block, size);
        if (params.variables)
            write_variable_block(*params.variables, shader, block, size);
        const Array<MaterialTextureBinding> &textures = b.material->textures();
        // Texture t goes into the variable named by channel t; an invalid handle, a missing or
        // non-resource variable, or an offset whose 4 bytes pass the block leaves it unwritten.
        for (u32 t = 0; t < textures.size() && t < params.texture_channel_count; ++t) {
            const ShaderVariable *v = shader.find_variable(params.texture_channels[t]);
            if (textures[t].handle != invalid_render_handle && v && v->kind == shader_variable_kind::resource &&
                u64(v->offset) + 4 <= size)
                memcpy(block + v->offset, &textures[t].handle, 4);
        }
        if (has_bones && b.batch.bone_list != 0xFFFFFFFFu && shader.bones_offset() != variable_not_found) {
            // Never more bones than the shader's "bones" array holds.
            const ShaderVariable *bones = shader.find_variable(bones_name);
            const u32 room_bytes = bones ? bones->size_bytes : 0;
            const u32 first = _bone_list_starts[b.batch.bone_list];
            const u32 count = _bone_list_starts[b.batch.bone_list + 1] - first;
            for (u32 k = 0; k < count; ++k) {
                // Each bone is a 64-byte 4x4 float matrix: a 640-byte "bones" array takes at most
                // 10, so a list of 12 writes its first 10.
                const u64 at = u64(shader.bones_offset()) + u64(k) * 64;
                if (u64(k + 1) * 64 > room_bytes || at + 64 > size)
                    break;
                write_transposed(bone_matrices[_bone_list_words[first + k]], block + at);
            }
        }
        // local_block and heap_block are rewritten by the next batch, so the draw is marked to
        // copy its constants.
        entry.constant_block = block;
        RenderBatch draw;
        draw.bindings = _bindings;
        draw.binding_count = 3;
        draw.sort_depth = depth;
        draw.primitive_count = b.batch.triangle_count;
        draw.start_index = b.batch.start_index;
        draw.copy_constants = true;
        // A step key routes the draw to render_step_batch instead of render_batch.
        if (params.step_key)
            context.render_step_batch(draw, entry, params.caller_bits);
        else
            context.render_batch(draw, entry, params.caller_bits);
    }
}

// --- Game side ----------------------------------------------------------------------------------

Mesh::Mesh(Allocator &allocator, u32 name_id, u32 mask)
    : _name(name_id), _mask(mask), _materials(allocator), _material_names(allocator)
{
}

u32 Mesh::create(RenderWorld &world, WorldRenderLink &link, const MeshDesc &desc, const MaterialEntry *const *entries,
                 const u32 *names, u32 material_count)
{
    // Already created: returns the existing handle without making new objects.
    if (_handle != 0xFFFFFFFFu)
        return _handle;
    _materials.resize(material_count);
    _material_names.resize(material_count);
    if (_materials.size() != material_count || _material_names.size() != material_count) {
        log_message("render", "no memory for the materials of mesh %08x", _name);
        return _handle;
    }
    ShaderManager *shaders = world.shader_manager();
    u32 missing = 0;
    for (u32 i = 0; i < material_count; ++i) {
        // Every slot starts invalid, so slots skipped below, or whose material fails to allocate,
        // stay 0xFFFFFFFF, and material() returns that for them.
        _materials[i] = 0xFFFFFFFFu;
        _material_names[i] = names ? names[i] : 0;
        if (!entries || !entries[i] || !shaders) {
            ++missing;
            continue;
        }
        RenderMaterial *m = make_new<RenderMaterial>(world.allocator(), world.allocator(), *entries[i], *shaders);
        // A failed allocation leaves the slot invalid without counting it as missing.
        if (m)
            world.create_object(link, _materials[i], m);
    }
    if (missing)
        log_message("render", "mesh %08x: %u of its %u material slots have no material%s; their batches draw nothing",
                    _name, missing, material_count, shaders ? "" : " (no shader manager)");
    MeshDesc d = desc;
    d.mask = _mask;
    RenderMeshObject *object =
        make_new<RenderMeshObject>(world.allocator(), world.allocator(), d, _materials.data(), _materials.size());
    if (!object) {
        log_message("render", "no memory for mesh %08x", _name);
        // Destroys the materials made above so a failed mesh leaves no objects behind.
        destroy(world, link);
        return _handle;
    }
    world.create_object(link, _handle, object);
    _link = &link;
    return _handle;
}

void Mesh::destroy(RenderWorld &world, WorldRenderLink &link)
{
    world.destroy_object(link, _handle);
    for (u32 &m : _materials)
        world.destroy_object(link, m);
    _link = nullptr;
}

void Mesh::set_visible(bool visible)
{
    _visible = visible;
    // The flag is stored first; a record goes out only for a mesh in one of the sets, already
    // created, and linked to a state.
    if (!(_mask & (mesh_mask::main_set | mesh_mask::second_set)) || !_link || _handle == 0xFFFFFFFFu ||
        !_link->state())
        return;
    VisibilityRecord r{u32(RenderObjectClass::MeshObject), _handle, _mask, u8(visible ? 1 : 0), {}};
    if (!_link->state()->update_stream(0).write(0, r))
        log_message("render", "no room for the visibility record of mesh %08x", _name);
}

// A linear search returning the first slot with that name; an unknown name gives 0xFFFFFFFF.
u32 Mesh::material(u32 name_id) const
{
    for (u32 i = 0; i < _material_names.size(); ++i)
        if (_material_names[i] == name_id)
            return _materials[i];
    return 0xFFFFFFFFu;
}

} // namespace tallow
