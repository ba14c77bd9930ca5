// Script tables `Camera`, `Light` and `Mesh` (the render objects of units), the Unit
// functions that hand them out, and the Material values `Mesh.material` names. See
// script/render/render_api.h.
//
// A script's Camera, Light, Mesh or Material value is a small full userdata whose metatable
// is its table; it holds the unit's handle and the object's index in the unit (and the
// material's slot), never an address. Every call looks the unit and the object up again,
// so a value kept past its unit's destruction raises instead of reading freed memory. Each
// look-up of one object answers the same userdata while a script holds it, so values
// compare equal and serve as table keys.

#include "foundation/math/rotation.h"
#include "render/world/render_camera.h"
#include "render/world/render_light.h"
#include "render/world/render_mesh_object.h"
#include "script/math/math_api_internal.h"
#include "script/render/render_api.h"
#include "script/runtime/lua_environment.h"
#include "script/runtime/lua_stack.h"
#include "world/flow/flow.h"
#include "world/units/unit.h"
#include "world/units/unit_handle.h"
#include "world/units/unit_resource.h"
#include "world/world.h"

#include <lua.hpp>

#include <cfloat>
#include <cmath>
#include <cstring>

namespace tallow {

namespace {

using math_api::matrix4x4_arg;
using math_api::push;
using math_api::quaternion_arg;
using math_api::vector3_arg;

/// Frames a unit stays awake after a script moved one of its nodes.
constexpr u32 awake_frames_after_move = 5;

// The order indexes table_of and noun_of: Camera 0, Light 1, Mesh 2; a new kind must extend both
// arrays in the same order.
enum class Kind : u32 { Camera, Light, Mesh };
constexpr const char *table_of[] = {"Camera", "Light", "Mesh"};
constexpr const char *noun_of[] = {"camera", "light", "mesh"};
constexpr const char *material_table = "Material";

/// unit handle | index << 32 | slot << 48 (never 0: a live unit's handle is not).
u64 encode(UnitHandle unit, u32 index, u32 slot = 0) { return u64(unit) | u64(index) << 32 | u64(slot) << 48; }

// A decoded script value: the unit found from the handle, the object's index in that unit and, for
// a Material, the slot; slot is 0 for the other tables.
struct Reference {
    Unit *unit;
    u32 index;
    u32 slot;
};

// Splits the word made by encode: low 32 bits the unit handle, the next 16 the index, bits 48 and
// up the slot. Example: handle 7, index 2, slot 1 encode to 7 | 2<<32 | 1<<48 and decode back to
// those three numbers.
Reference reference_arg(const LuaStack &stack, i32 arg, const char *table)
{
    // get_object gives the pointer-sized value stored under table, which here is the encoded word,
    // not an address.
    const u64 v = reinterpret_cast<uintptr_t>(stack.get_object(arg, table));
    Unit *unit = unit_handle_table().get(UnitHandle(v & 0xFFFFFFFFu));
    if (!unit)
        stack.argument_message(arg, "the %s's unit has been destroyed", table);
    // The 0xFFFF mask keeps the index from taking the slot's bits.
    return {unit, u32(v >> 32) & 0xFFFF, u32(v >> 48)};
}

// The unit's accessor for the kind gives a pointer; object_arg treats null as a vanished object.
template <Kind K> auto *object_of(const Reference &r)
{
    if constexpr (K == Kind::Camera)
        return r.unit->camera(r.index);
    else if constexpr (K == Kind::Light)
        return r.unit->light(r.index);
    else
        return r.unit->mesh(r.index);
}

// Resolves the unit, then the object, raising with the kind's noun when the object is gone;
// out_reference is filled only after both checks pass.
template <Kind K> auto &object_arg(const LuaStack &stack, i32 arg, Reference *out_reference = nullptr)
{
    Reference r = reference_arg(stack, arg, table_of[u32(K)]);
    auto *object = object_of<K>(r);
    if (!object)
        stack.argument_message(arg, "the %s no longer exists", noun_of[u32(K)]);
    if (out_reference)
        *out_reference = r;
    return *object;
}

// Node of the index-th object of the kind in the unit's resource, or 0xFFFFFFFF past the list,
// which node_arg then rejects unless the graph has that many nodes.
template <Kind K> u32 resource_node(const UnitResource &r, u32 index)
{
    if constexpr (K == Kind::Camera)
        return index < r.cameras.size() ? r.cameras[index].node : 0xFFFFFFFFu;
    else if constexpr (K == Kind::Light)
        return index < r.lights.size() ? r.lights[index].node : 0xFFFFFFFFu;
    else
        return index < r.meshes.size() ? r.meshes[index].node : 0xFFFFFFFFu;
}

/// The object's node in its unit's scene graph; raises when the graph lacks it.
template <Kind K> u32 node_arg(const LuaStack &stack, i32 arg, Reference &out_reference)
{
    object_arg<K>(stack, arg, &out_reference);
    const u32 node = resource_node<K>(out_reference.unit->resource(), out_reference.index);
    // The node index must lie inside the unit's scene graph before any pose is read or written
    // through it.
    if (node >= out_reference.unit->scene_graph().node_count())
        stack.argument_message(arg, "the %s has no node in its unit's scene graph", noun_of[u32(K)]);
    return node;
}

// Pushes the scene-graph node index found by node_arg.
template <Kind K> int object_node(lua_State *L)
{
    LuaStack stack(L);
    Reference r;
    stack.push_integer(node_arg<K>(stack, 1, r));
    return 1;
}

enum class Part { Position, Rotation, Pose };

// Inside this template World is the bool parameter, not the class: true reads the node's world
// pose, false its local pose. What picks translation, rotation as a quaternion, or the whole
// matrix.
template <Kind K, bool World, Part What> int object_pose_get(lua_State *L)
{
    LuaStack stack(L);
    Reference r;
    const u32 node = node_arg<K>(stack, 1, r);
    const SceneGraph &graph = r.unit->scene_graph();
    const Matrix4x4 &m = World ? graph.world_pose(node) : graph.local_pose(node);
    if (What == Part::Position)
        push(stack, translation(m));
    else if (What == Part::Rotation)
        push(stack, matrix_to_quaternion(m));
    else
        push(stack, m);
    return 1;
}

// Writes only the node's local pose, starting from its current value so the parts not being set
// are kept, then wakes the unit.
template <Kind K, Part What> int object_pose_set(lua_State *L)
{
    LuaStack stack(L);
    Reference r;
    const u32 node = node_arg<K>(stack, 1, r);
    // The unit is named again by the caller: it must be the object's own.
    if (unit_handle_table().get(stack.get_unit_handle(2)) != r.unit)
        stack.argument_message(2, "is not the unit of this %s", noun_of[u32(K)]);
    SceneGraph &graph = r.unit->scene_graph();
    // Copy of the current local pose; Position replaces only the translation, Pose replaces
    // everything.
    Matrix4x4 m = graph.local_pose(node);
    if (What == Part::Position)
        set_translation(m, vector3_arg(stack, 3));
    else if (What == Part::Rotation)
        m = pose_from_quaternion(quaternion_arg(stack, 3), translation(m)); // scale dropped
    else
        m = matrix4x4_arg(stack, 3);
    graph.set_local_pose(node, m);
    // After the write the unit's world keeps it awake for awake_frames_after_move frames.
    r.unit->world().wake_unit(*r.unit, awake_frames_after_move);
    return 0;
}

// Registers the same ten node and pose functions under the kind's table, so Camera, Light and Mesh
// share one set.
template <Kind K> void register_node_functions(LuaEnvironment &env)
{
    const char *t = table_of[u32(K)];
    env.add_module_function(t, "node", object_node<K>);
    env.add_module_function(t, "local_position", object_pose_get<K, false, Part::Position>);
    env.add_module_function(t, "local_rotation", object_pose_get<K, false, Part::Rotation>);
    env.add_module_function(t, "local_pose", object_pose_get<K, false, Part::Pose>);
    env.add_module_function(t, "world_position", object_pose_get<K, true, Part::Position>);
    env.add_module_function(t, "world_rotation", object_pose_get<K, true, Part::Rotation>);
    env.add_module_function(t, "world_pose", object_pose_get<K, true, Part::Pose>);
    env.add_module_function(t, "set_local_position", object_pose_set<K, Part::Position>);
    env.add_module_function(t, "set_local_rotation", object_pose_set<K, Part::Rotation>);
    env.add_module_function(t, "set_local_pose", object_pose_set<K, Part::Pose>);
}

// Raises for NaN and either infinity; the float setters below read through this or positive_arg.
f32 finite_arg(const LuaStack &stack, i32 arg)
{
    const f32 v = stack.get_float(arg);
    if (!std::isfinite(v))
        stack.argument_message(arg, "a finite number expected");
    return v;
}

f32 positive_arg(const LuaStack &stack, i32 arg)
{
    const f32 v = finite_arg(stack, arg);
    // v is already finite, so this rejects exactly zero and negatives; the message prints the
    // value as a double.
    if (!(v > 0))
        stack.argument_message(arg, "a positive number expected, got %g", f64(v));
    return v;
}

// --- Camera -------------------------------------------------------------------------------

Camera &camera_of(const LuaStack &stack) { return object_arg<Kind::Camera>(stack, 1); }

int camera_near_range(lua_State *L)
{
    LuaStack stack(L);
    // Each getter resolves the camera again on every call, so a destroyed unit raises here too.
    stack.push_float(camera_of(stack).near_range());
    return 1;
}

int camera_far_range(lua_State *L)
{
    LuaStack stack(L);
    stack.push_float(camera_of(stack).far_range());
    return 1;
}

int camera_vertical_fov(lua_State *L)
{
    LuaStack stack(L);
    stack.push_float(camera_of(stack).vertical_fov());
    return 1;
}

int camera_set_near_range(lua_State *L)
{
    LuaStack stack(L);
    Camera &c = camera_of(stack);
    // Each range is checked only on its own; near and far are not compared here.
    c.set_near_range(positive_arg(stack, 2));
    return 0;
}

int camera_set_far_range(lua_State *L)
{
    LuaStack stack(L);
    Camera &c = camera_of(stack);
    c.set_far_range(positive_arg(stack, 2));
    return 0;
}

int camera_set_vertical_fov(lua_State *L)
{
    LuaStack stack(L);
    Camera &c = camera_of(stack);
    const f32 fov = positive_arg(stack, 2);
    // The bound keeps fov / 2 under pi / 2, where the tan used by the conversions grows without
    // limit; 3.2 raises, 1.5 passes.
    if (fov >= 3.14159265f)
        stack.argument_message(2, "the field of view must be below pi, got %g", f64(fov));
    c.set_vertical_fov(fov);
    return 0;
}

int camera_projection_type(lua_State *L)
{
    LuaStack stack(L);
    stack.push_integer(camera_of(stack).projection_type());
    return 1;
}

int camera_set_projection_type(lua_State *L)
{
    LuaStack stack(L);
    Camera &c = camera_of(stack);
    // The integer must lie between camera_orthographic and camera_perspective.
    c.set_projection_type(u32(stack.get_integer(2, camera_orthographic, camera_perspective)));
    return 0;
}

int camera_set_orthographic_view(lua_State *L)
{
    LuaStack stack(L);
    Camera &c = camera_of(stack);
    // All four extents must be finite; equal extents are not rejected here, and ortho_matrix later
    // widens a zero span to 1e-6.
    const f32 left = finite_arg(stack, 2), right = finite_arg(stack, 3);
    const f32 bottom = finite_arg(stack, 4), top = finite_arg(stack, 5);
    c.set_orthographic_view(left, right, bottom, top);
    return 0;
}

/// What the conversions need: the camera's settings, its node's world pose and the back
/// buffer's size.
struct View {
    // A copy of the camera's block, so the conversions read the settings as they were at the call.
    CameraBlock block;
    Matrix4x4 pose;
    // Back buffer size in pixels as floats, never zero once view_arg returns.
    f32 width, height;
};

// Needs both a camera node and a known, non-zero back buffer; either missing raises before any
// conversion divides by width or height.
View view_arg(const LuaStack &stack)
{
    Reference r;
    const u32 node = node_arg<Kind::Camera>(stack, 1, r);
    u32 w = 0, h = 0;
    if (!script_screen_size(stack.environment(), w, h) || w == 0 || h == 0)
        stack.error("the back buffer's size is not known");
    return {r.unit->camera(r.index)->block(), r.unit->scene_graph().world_pose(node), f32(w), f32(h)};
}

/// The orthographic projection the conversions use (rows act on row vectors): camera x to
/// clip x, z to clip y, y to clip depth. Zero extents count as a tiny step.
Matrix4x4 ortho_matrix(const CameraBlock &b, f32 w, f32 h)
{
    // A span under 1e-6 in magnitude becomes +1e-6, whatever its sign, so the divisions below stay
    // finite.
    auto span = [](f32 d) { return std::fabs(d) < 1e-6f ? 1e-6f : d; };
    const f32 rl = span(b.ortho_right - b.ortho_left), tb = span(b.ortho_top - b.ortho_bottom);
    const f32 fn = span(b.far_range - b.near_range);
    Matrix4x4 m{};
    // The x scale folds in the aspect: left -1, right 1 on 1920 by 1080 gives rl * w / h = 3.556,
    // so m[0][0] = 0.5625.
    m.m[0][0] = 2.0f / (rl * w / h);
    m.m[2][1] = 2.0f / tb;
    // Depth maps camera y linearly: with near 1 and far 11, y = 6 gives 6/10 - 1/10 = 0.5; near
    // gives 0, far gives 1.
    m.m[1][2] = 1.0f / fn;
    // Offsets centre the extents: with left -1 and right 1 the x offset is 0.
    m.m[3][0] = -(b.ortho_left + b.ortho_right) / rl;
    m.m[3][1] = -(b.ortho_bottom + b.ortho_top) / tb;
    m.m[3][2] = -b.near_range / fn;
    m.m[3][3] = 1.0f;
    return m;
}

// Takes (screen x, depth, screen y) in pixels and returns a world point; in perspective the depth
// is the distance along the camera's y axis, in orthographic the 0 to 1 fraction between near and
// far.
int camera_screen_to_world(lua_State *L)
{
    LuaStack stack(L);
    const View v = view_arg(stack);
    const Vector3 s = vector3_arg(stack, 2); // (screen x, depth, screen y)
    Vector3 p;
    if (v.block.projection_type == camera_perspective) {
        // Both are divided by the height: on 1920 by 1080, x 1920 gives nx = 1.778 and y 1080
        // gives ny = 1, so the aspect comes out in nx.
        const f32 nx = (2 * s.x - v.width) / v.height, ny = (2 * s.z - v.height) / v.height;
        const f32 t = std::tan(v.block.vertical_fov / 2);
        // Scales by depth and tan(fov / 2): with tan 1, depth 10 and nx 1 the point lies 10 units
        // along camera x.
        p = {nx * s.y * t, s.y, ny * s.y * t};
    } else {
        const Matrix4x4 m = ortho_matrix(v.block, v.width, v.height);
        // Here x is divided by the width, because ortho_matrix already carries the aspect in
        // m[0][0].
        const f32 nx = (2 * s.x - v.width) / v.width, ny = (2 * s.z - v.height) / v.height;
        // Undoes the matrix's x and z rows and maps the 0 to 1 depth back onto near to far.
        p = {(nx - m.m[3][0]) / m.m[0][0], v.block.near_range + s.y * (v.block.far_range - v.block.near_range),
             (ny - m.m[3][1]) / m.m[2][1]};
    }
    push(stack, transform_point(v.pose, p));
    return 1;
}

int camera_world_to_screen(lua_State *L)
{
    LuaStack stack(L);
    const View v = view_arg(stack);
    // The world point goes into camera space through rigid_inverse of the node's world pose.
    const Vector3 p = transform_point(rigid_inverse(v.pose), vector3_arg(stack, 2));
    if (v.block.projection_type == camera_perspective) {
        // A point in the camera's plane has no screen position: it is pushed to infinity
        // with its sign rather than divided by zero.
        const f32 depth = p.y != 0 ? p.y : FLT_MIN;
        // Inverse of screen_to_world: tan 1, depth 10, p.x 10 on 1920 by 1080 give k = 0.1 and
        // screen x (1080 + 1920) / 2 = 1500, which screen_to_world maps back to 10.
        const f32 k = 1.0f / (std::tan(v.block.vertical_fov / 2) * depth);
        push(stack, Vector3{(k * p.x * v.height + v.width) / 2, p.y, (k * p.z + 1) * v.height / 2});
    } else {
        // Orthographic clip coordinates run -1 to 1 in x and y and 0 to 1 in depth; the pushed
        // middle value is that depth fraction.
        const Vector3 c = transform_point(ortho_matrix(v.block, v.width, v.height), p);
        push(stack, Vector3{(c.x + 1) * v.width / 2, c.z, (c.y + 1) * v.height / 2});
    }
    return 1;
}

// Returns the smallest of a*x + b*y + c*z - d over the frustum planes, so one number answers for
// all: it is at least zero only when the point is on the non-negative side of every plane.
int camera_inside_frustum(lua_State *L)
{
    LuaStack stack(L);
    const View v = view_arg(stack);
    const Vector3 p = vector3_arg(stack, 2);
    // A temporary RenderCamera from the copied block and pose, so building its frustum changes
    // nothing of the unit's camera.
    RenderCamera copy(v.block, 0xFFFFFFFFu, no_scene_node);
    copy.set_pose(v.pose);
    copy.compute_frustum(v.width, v.height, -1.0f);
    // With no planes the result stays FLT_MAX.
    f32 nearest = FLT_MAX;
    for (const FrustumPlane &plane : copy.planes().planes)
        nearest = std::fmin(nearest, plane.a * p.x + plane.b * p.y + plane.c * p.z - plane.d);
    stack.push_float(nearest);
    return 1;
}

// --- Light --------------------------------------------------------------------------------

Light &light_of(const LuaStack &stack) { return object_arg<Kind::Light>(stack, 1); }

int light_falloff_start(lua_State *L)
{
    LuaStack stack(L);
    // Getters read straight from the light's block; setters go through Light methods or
    // set_properties.
    stack.push_float(light_of(stack).block().falloff_start);
    return 1;
}

int light_falloff_end(lua_State *L)
{
    LuaStack stack(L);
    stack.push_float(light_of(stack).block().falloff_end);
    return 1;
}

int light_set_falloff_start(lua_State *L)
{
    LuaStack stack(L);
    Light &l = light_of(stack);
    // Any finite value is accepted; start and end are not compared here.
    l.set_falloff_start(finite_arg(stack, 2));
    return 0;
}

int light_set_falloff_end(lua_State *L)
{
    LuaStack stack(L);
    Light &l = light_of(stack);
    l.set_falloff_end(finite_arg(stack, 2));
    return 0;
}

int light_color(lua_State *L)
{
    LuaStack stack(L);
    const f32 *c = light_of(stack).block().color;
    // The first three floats of the block's color.
    push(stack, Vector3{c[0], c[1], c[2]});
    return 1;
}

int light_set_color(lua_State *L)
{
    LuaStack stack(L);
    Light &l = light_of(stack);
    const Vector3 c = vector3_arg(stack, 2);
    l.set_color(c.x, c.y, c.z);
    return 0;
}

/// The three properties set through a copy of the whole block.
enum class Property { FalloffExponent, SpotAngleStart, SpotAngleEnd };

// Copies the whole block, changes one word (word6, word7 or spot_angle for FalloffExponent,
// SpotAngleStart, SpotAngleEnd) and sends it back, so the other fields keep their current values.
template <Property P> int light_set_property(lua_State *L)
{
    LuaStack stack(L);
    Light &l = light_of(stack);
    const f32 v = finite_arg(stack, 2);
    LightBlock b = l.block();
    if (P == Property::FalloffExponent)
        b.word6 = v;
    else if (P == Property::SpotAngleStart)
        b.word7 = v;
    else
        b.spot_angle = v;
    l.set_properties(b);
    return 0;
}

int light_set_casts_shadows(lua_State *L)
{
    LuaStack stack(L);
    Light &l = light_of(stack);
    const bool casts = stack.get_bool(2);
    LightBlock b = l.block();
    u32 flags;
    // memcpy moves the raw four bytes both ways, keeping the bit pattern whatever type word9 is
    // declared with.
    memcpy(&flags, &b.word9, 4); // the flags word: bit 0 casts shadows
    // Only bit 0 changes; every other flag bit is written back as read.
    flags = casts ? flags | 1u : flags & ~1u;
    memcpy(&b.word9, &flags, 4);
    l.set_properties(b);
    return 0;
}

int light_set_type(lua_State *L)
{
    LuaStack stack(L);
    Light &l = light_of(stack);
    NumberText room;
    const char *name = stack.get_text(2, room);
    // The index in this array becomes b.type: omni 0, spot 1, directional 2; the comparison is
    // exact and case-sensitive.
    static const char *const types[] = {"omni", "spot", "directional"};
    LightBlock b = l.block();
    for (u32 t = 0; t < 3; ++t)
        if (strcmp(name, types[t]) == 0)
            b.type = t;
    l.set_properties(b); // a name of no type sends the block unchanged
    return 0;
}

// Copies argument 2's whole block onto argument 1; both must be live Light values, and a light may
// be passed as its own source.
int light_set_data(lua_State *L)
{
    LuaStack stack(L);
    Light &l = light_of(stack);
    const Light &source = object_arg<Kind::Light>(stack, 2);
    l.set_properties(source.block());
    return 0;
}

// --- Mesh and its materials ---------------------------------------------------------------

int mesh_material(lua_State *L)
{
    // Gives a Material value for the mesh's material of the name in argument 2, or nil.
    LuaStack stack(L);
    Reference r;
    const Mesh &mesh = object_arg<Kind::Mesh>(stack, 1, &r);
    const u32 name = stack.get_id32(2).value();
    for (u32 slot = 0; slot < mesh.material_count(); ++slot)
        if (mesh.material(name) == mesh.material_at(slot) && mesh.material_at(slot) != 0xFFFFFFFFu) {
            // The encoded word carries the slot, which material_reference reads back.
            stack.push_shared_object(reinterpret_cast<void *>(uintptr_t(encode(r.unit->handle(), r.index, slot))),
                                     material_table);
            return 1;
        }
    stack.push_nil(); // no slot of that name (or its material could not be made)
    return 1;
}

// --- Unit functions -----------------------------------------------------------------------

Unit &unit_arg(const LuaStack &stack, i32 arg)
{
    // A dead handle resolves to null and raises naming the argument.
    Unit *unit = unit_handle_table().get(stack.get_unit_handle(arg));
    if (!unit)
        stack.argument_message(arg, "the unit has been destroyed");
    return *unit;
}

// A negative index or a null object pushes nil; otherwise the shared value encodes the handle and
// index with slot 0.
template <Kind K> int push_reference(const LuaStack &stack, Unit &unit, i32 index)
{
    Reference r{&unit, u32(index), 0};
    if (index < 0 || !object_of<K>(r)) {
        stack.push_nil(); // the unit has none of that name (or it was not made)
        return 1;
    }
    stack.push_shared_object(reinterpret_cast<void *>(uintptr_t(encode(unit.handle(), u32(index)))), table_of[u32(K)]);
    return 1;
}

} // namespace

int unit_camera(lua_State *L)
{
    LuaStack stack(L);
    Unit &unit = unit_arg(stack, 1);
    // find_camera's index goes straight through; push_reference turns a negative one into nil.
    return push_reference<Kind::Camera>(stack, unit, unit.find_camera(stack.get_id32(2).value()));
}

int unit_mesh(lua_State *L)
{
    LuaStack stack(L);
    Unit &unit = unit_arg(stack, 1);
    return push_reference<Kind::Mesh>(stack, unit, unit.find_mesh(stack.get_id32(2).value()));
}

int unit_light(lua_State *L)
{
    LuaStack stack(L);
    Unit &unit = unit_arg(stack, 1);
    // A string names the light; any other argument is read as an index.
    if (stack.is_string(2))
        return push_reference<Kind::Light>(stack, unit, unit.find_light(stack.get_id32(2).value()));
    const i64 index = stack.get_integer(2, -(i64(1) << 31), (i64(1) << 31) - 1);
    // Indexes at or past the resource's light count become -1 and so nil; with three lights, index
    // 3 gives nil and index 2 a Light value if object_of finds it.
    return push_reference<Kind::Light>(stack, unit, index < i64(unit.resource().lights.size()) ? i32(index) : -1);
}

Camera &camera_arg(const LuaStack &stack, i32 arg, Unit **out_unit)
{
    Reference r;
    // Same checks as every Camera call; out_unit receives the unit only when asked.
    Camera &camera = object_arg<Kind::Camera>(stack, arg, &r);
    if (out_unit)
        *out_unit = r.unit;
    return camera;
}

// Raises only for a destroyed unit or another value; a missing mesh or a slot at or past its
// material count gives false and leaves both outputs untouched.
bool material_reference(const LuaStack &stack, i32 arg, Unit *&out_unit, u32 &out_render_handle)
{
    const Reference r = reference_arg(stack, arg, material_table);
    const Mesh *mesh = r.unit->mesh(r.index);
    if (!mesh || r.slot >= mesh->material_count())
        return false;
    out_unit = r.unit;
    // The slot's current render handle, read anew at each call.
    out_render_handle = mesh->material_at(r.slot);
    return true;
}

void register_render_object_api(LuaEnvironment &env)
{
    // Node and pose functions first, one set per kind, then each table's own functions.
    register_node_functions<Kind::Camera>(env);
    register_node_functions<Kind::Light>(env);
    register_node_functions<Kind::Mesh>(env);

    env.add_module_function("Camera", "near_range", camera_near_range);
    env.add_module_function("Camera", "far_range", camera_far_range);
    env.add_module_function("Camera", "vertical_fov", camera_vertical_fov);
    env.add_module_function("Camera", "set_near_range", camera_set_near_range);
    env.add_module_function("Camera", "set_far_range", camera_set_far_range);
    env.add_module_function("Camera", "set_vertical_fov", camera_set_vertical_fov);
    env.add_module_function("Camera", "projection_type", camera_projection_type);
    env.add_module_function("Camera", "set_projection_type", camera_set_projection_type);
    env.add_module_function("Camera", "set_orthographic_view", camera_set_orthographic_view);
    env.add_module_function("Camera", "screen_to_world", camera_screen_to_world);
    env.add_module_function("Camera", "world_to_screen", camera_world_to_screen);
    env.add_module_function("Camera", "inside_frustum", camera_inside_frustum);
    // The projection constants go out as Lua numbers through f32; camera_set_projection_type reads
    // them back with get_integer.
    env.add_module_number("Camera", "PERSPECTIVE", f32(camera_perspective));
    env.add_module_number("Camera", "ORTHOGRAPHIC", f32(camera_orthographic));

    env.add_module_function("Light", "falloff_start", light_falloff_start);
    env.add_module_function("Light", "falloff_end", light_falloff_end);
    env.add_module_function("Light", "set_falloff_start", light_set_falloff_start);
    env.add_module_function("Light", "set_falloff_end", light_set_falloff_end);
    env.add_module_function("Light", "color", light_color);
    env.add_module_function("Light", "set_color", light_set_color);
    env.add_module_function("Light", "set_falloff_exponent", light_set_property<Property::FalloffExponent>);
    env.add_module_function("Light", "set_spot_angle_start", light_set_property<Property::SpotAngleStart>);
    env.add_module_function("Light", "set_spot_angle_end", light_set_property<Property::SpotAngleEnd>);
    env.add_module_function("Light", "set_casts_shadows", light_set_casts_shadows);
    env.add_module_function("Light", "set_type", light_set_type);
    env.add_module_function("Light", "set_data", light_set_data);

    env.add_module_function("Mesh", "material", mesh_material);
}

} // namespace tallow
