// Script tables `Viewport`, `ShadingEnvironment` and `Material`, and the World's shading
// environment functions. See script/render/render_api.h.

#include "foundation/log.h"
#include "render/materials/material_resource.h"
#include "render/viewports/viewport.h"
#include "render/world/render_shading_environment.h"
#include "resource/resource_manager.h"
#include "script/math/math_api_internal.h"
#include "script/render/render_api.h"
#include "script/runtime/lua_environment.h"
#include "script/world/world_api.h"
#include "world/units/unit.h"
#include "world/world.h"

#include <lua.hpp>

#include <cmath>

namespace tallow {

namespace {

using Kind = World::ScriptObjectKind;

// Fallback for the shading environment's name, installed by set_default_shading_environment_source
// and asked by world_create_shading_environment only when argument 2 is none or nil; null means
// there is no fallback and creation raises.
DefaultShadingEnvironmentSource default_environment_source = nullptr;

// The tag is compared with every bit above the low 33 of a reference, so each tag must leave bits
// 0 to 32 clear for the serial and the marker bit; a kind outside the three yields 0.
u64 reference_tag(Kind kind)
{
    switch (kind) {
    case Kind::Viewport: return viewport_reference_tag;
    case Kind::ShadingEnvironment: return shading_environment_reference_tag;
    case Kind::Material: return material_reference_tag;
    }
    return 0;
}

// Used only to name the expected kind in argument errors; a value outside the enum reads as
// "object".
const char *kind_name(Kind kind)
{
    switch (kind) {
    case Kind::Viewport: return "Viewport";
    case Kind::ShadingEnvironment: return "ShadingEnvironment";
    case Kind::Material: return "Material";
    }
    return "object";
}

ShadingEnvironment &environment_of(const World::ScriptObject &o) { return *static_cast<ShadingEnvironment *>(o.object); }

/// The environment at `arg`, when its resource may be read; raises when its package was
/// unloaded under it (the data is gone).
ShadingEnvironment &readable_environment_arg(const LuaStack &stack, i32 arg)
{
    // The check comes before the reference is returned, so callers never read an environment whose
    // package is gone.
    World::ScriptObject o = get_script_object(stack, arg, Kind::ShadingEnvironment);
    check_environment_resource(stack, arg, *o.world, environment_of(o));
    return environment_of(o);
}

/// A number the render side can use: NaN and infinities raise.
f32 finite_float(const LuaStack &stack, i32 arg)
{
    // std::isfinite rejects NaN, +inf and -inf.
    const f32 v = stack.get_float(arg);
    if (!std::isfinite(v))
        stack.argument_message(arg, "not a finite number");
    return v;
}

// Arguments 2 to 5 are the rect's four numbers, passed to the world in that order; the first
// non-finite one raises before the viewport changes.
int viewport_set_rect(lua_State *L)
{
    LuaStack stack(L);
    World::ScriptObject o = get_script_object(stack, 1, Kind::Viewport);
    f32 rect[4];
    for (i32 i = 0; i < 4; ++i)
        rect[i] = finite_float(stack, 2 + i);
    o.world->set_viewport_rect(*static_cast<GameViewport *>(o.object), rect[0], rect[1], rect[2], rect[3]);
    return 0;
}

int environment_material(lua_State *L)
{
    LuaStack stack(L);
    World::ScriptObject o = get_script_object(stack, 1, Kind::ShadingEnvironment);
    // Argument 1 must be a live environment before the name at 2 is read, so a dead environment is
    // reported first.
    const u32 id = stack.get_id32(2).value();
    // nil for a name the environment's material resource does not hold.
    push_script_object(L, Kind::Material, o.world->environment_material_serial(environment_of(o), id));
    return 1;
}

int environment_update(lua_State *L)
{
    LuaStack stack(L);
    (void)readable_environment_arg(stack, 1).update(); // without a "default" setting the values stay
    return 0;
}

/// The material at argument 1 and the variable name at 2.
Material material_arg(const LuaStack &stack, u32 &out_variable)
{
    // A mesh's material (Mesh.material) is a full userdata naming its unit's mesh slot.
    if (lua_type(stack.state(), 1) == LUA_TUSERDATA) {
        Unit *unit = nullptr;
        u32 handle = 0;
        if (!material_reference(stack, 1, unit, handle))
            stack.argument_message(1, "the mesh's material no longer exists");
        // Read only after the mesh slot is known to exist, so a vanished material is reported
        // before a bad name.
        out_variable = stack.get_id32(2).value();
        return unit->world().mesh_material(handle);
    }
    World::ScriptObject o = get_script_object(stack, 1, Kind::Material);
    out_variable = stack.get_id32(2).value();
    return o.world->environment_material(environment_of(o), o.id);
}

int material_set_scalar(lua_State *L)
{
    LuaStack stack(L);
    u32 variable = 0;
    Material material = material_arg(stack, variable);
    material.set_scalar(variable, finite_float(stack, 3));
    return 0;
}

int material_set_vector2(lua_State *L)
{
    LuaStack stack(L);
    u32 variable = 0;
    Material material = material_arg(stack, variable);
    // Only x and y of the vector reach the material; z is dropped.
    const Vector3 v = math_api::vector3_arg(stack, 3);
    material.set_vector2(variable, v.x, v.y);
    return 0;
}

int material_set_vector3(lua_State *L)
{
    LuaStack stack(L);
    u32 variable = 0;
    Material material = material_arg(stack, variable);
    const Vector3 v = math_api::vector3_arg(stack, 3);
    material.set_vector3(variable, v.x, v.y, v.z);
    return 0;
}

/// A loaded "shading_environment" resource name at `arg`; raises for one that is not loaded.
NameId64 loaded_environment_arg(const LuaStack &stack, World &world, i32 arg, const char *name)
{
    // The name is hashed, and the manager is asked for it under the type "shading_environment"; a
    // world with no resource manager counts as not loaded.
    const NameId64 id(name);
    ResourceManager *manager = world.resource_manager();
    if (!manager || !manager->can_get(NameId64("shading_environment"), id))
        stack.argument_message(arg, "the shading environment '%s' is not loaded", name);
    return id;
}

} // namespace

void check_environment_resource(const LuaStack &stack, i32 arg, World &world, const ShadingEnvironment &environment)
{
    // Raises when the world no longer holds the resource the environment was made from;
    // world_set_shading_environment gives it a loaded one again.
    if (!world.has_environment_resource(environment))
        stack.argument_message(arg, "the shading environment's resource has been unloaded; set another one first");
}

void set_default_shading_environment_source(DefaultShadingEnvironmentSource source)
{
    // Replaces any earlier source; null turns the fallback off.
    default_environment_source = source;
}

// Decodes the light userdata that push_script_object makes: bit 0 must be set, so an even value
// such as an aligned pointer is refused at once. The bits above 32 must equal one kind's tag, and
// the serial is bits 1 to 32.
bool is_script_object_reference(const void *value, World::ScriptObjectKind &out_kind, u32 &out_serial)
{
    const u64 v = reinterpret_cast<uintptr_t>(value);
    if (!(v & 1))
        return false;
    for (Kind kind : {Kind::Viewport, Kind::ShadingEnvironment, Kind::Material})
        if ((v & ~u64(0x1FFFFFFFFull)) == reference_tag(kind)) {
            out_kind = kind;
            out_serial = u32(v >> 1);
            return true;
        }
    return false;
}

const char *script_object_kind_name(World::ScriptObjectKind kind) { return kind_name(kind); }

void push_script_object(lua_State *L, World::ScriptObjectKind kind, u32 serial)
{
    // Serial 0 means no object, so the script sees nil instead of a reference that can never
    // resolve.
    if (serial == 0) {
        lua_pushnil(L);
        return;
    }
    // Example: serial 5 becomes tag | (5 << 1) | 1, that is tag | 11; get_script_object gets 5
    // back by shifting right by one and keeping 32 bits.
    LuaStack(L).push_lightuserdata(reinterpret_cast<void *>(uintptr_t(reference_tag(kind) | (u64(serial) << 1) | 1u)));
}

World::ScriptObject get_script_object(const LuaStack &stack, i32 arg, World::ScriptObjectKind kind)
{
    lua_State *L = stack.state();
    World::ScriptObject o;
    // Only light userdata are decoded, and only when both the kind's tag and the marker bit match,
    // so a Material reference passed where a Viewport is wanted fails the lookup like any stale
    // one.
    if (lua_type(L, stack.index(arg)) == LUA_TLIGHTUSERDATA) {
        const u64 v = reinterpret_cast<uintptr_t>(lua_touserdata(L, stack.index(arg)));
        if ((v & ~u64(0x1FFFFFFFFull)) == reference_tag(kind) && (v & 1))
            o = World::find_script_object(kind, u32(v >> 1));
    }
    // A null world covers all three failures the message names: wrong value, destroyed object,
    // released world.
    if (!o.world)
        stack.argument_message(arg, "not a live %s (destroyed, of a released world, or another value)", kind_name(kind));
    return o;
}

World::ScriptObject get_world_object(const LuaStack &stack, World &world, i32 arg, World::ScriptObjectKind kind)
{
    World::ScriptObject o = get_script_object(stack, arg, kind);
    // Passes only when the object is live and also belongs to the world at argument 1.
    if (o.world != &world)
        stack.argument_message(arg, "the %s belongs to another world", kind_name(kind));
    return o;
}

int world_create_shading_environment(lua_State *L)
{
    LuaStack stack(L);
    World *world = get_world(stack, 1);
    NumberText room;
    const char *name = stack.is_none_or_nil(2) ? nullptr : stack.get_text(2, room);
    // An explicit name always wins; the default source is asked only when none was given.
    if (!name && default_environment_source)
        name = default_environment_source(stack.environment());
    if (!name)
        stack.argument_message(2, "no name given and no setting \"default_shading_environment\"");
    // Errors are reported against argument 2 even when the name came from the default source.
    const NameId64 id = loaded_environment_arg(stack, *world, 2, name);
    ShadingEnvironment *environment = world->create_shading_environment(id);
    if (!environment)
        stack.error("the shading environment '%s' cannot be made in this world (no render world, or no memory)", name);
    // The serial handed out is the world's own for this environment, which get_script_object later
    // looks up.
    push_script_object(L, Kind::ShadingEnvironment, world->script_serial(Kind::ShadingEnvironment, environment));
    return 1;
}

int world_set_shading_environment(lua_State *L)
{
    LuaStack stack(L);
    World *world = get_world(stack, 1);
    World::ScriptObject o = get_world_object(stack, *world, 2, Kind::ShadingEnvironment);
    NumberText room;
    // The new resource must be loaded before the environment is changed; otherwise it raises and
    // the old resource stays.
    const NameId64 id = loaded_environment_arg(stack, *world, 3, stack.get_text(3, room));
    world->set_shading_environment(environment_of(o), id);
    return 0;
}

int world_destroy_shading_environment(lua_State *L)
{
    LuaStack stack(L);
    World *world = get_world(stack, 1);
    World::ScriptObject o = get_world_object(stack, *world, 2, Kind::ShadingEnvironment);
    world->destroy_shading_environment(environment_of(o));
    return 0;
}

void register_viewport_api(LuaEnvironment &env)
{
    // Only the methods on script objects are registered here; the World functions above are not.
    env.add_module_function("Viewport", "set_rect", viewport_set_rect);
    env.add_module_function("ShadingEnvironment", "material", environment_material);
    env.add_module_function("ShadingEnvironment", "update", environment_update);
    env.add_module_function("Material", "set_scalar", material_set_scalar);
    env.add_module_function("Material", "set_vector2", material_set_vector2);
    env.add_module_function("Material", "set_vector3", material_set_vector3);
}

} // namespace tallow
