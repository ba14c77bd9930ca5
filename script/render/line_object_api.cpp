// Script table `LineObject` and the World's line-object functions: debug lines, circles,
// spheres, boxes, capsules and axes. See script/render/render_api.h.

#include "foundation/math/quaternion.h"
#include "render/lines/line_object.h"
#include "script/runtime/lua_environment.h"
#include "script/runtime/lua_stack.h"
#include "script/math/math_api_internal.h"
#include "script/render/render_api.h"
#include "script/world/world_api.h"
#include "world/world.h"

#include <lua.hpp>

namespace tallow {

namespace {

/// Counts scripts pass are read within this range; the line object clamps them further.
constexpr i64 count_min = -(i64(1) << 31);
// With count_min this spans exactly the i32 range, so whatever opt_integer lets through fits the
// i32 cast in count_arg without wrapping.
constexpr i64 count_max = (i64(1) << 31) - 1;

// A line object's value names the object and its World's serial, one value per object while
// a script holds it: one of a released world, or one destroyed (its value is cleared), is
// never taken for a later line object in its memory.
constexpr const char *line_object_table = "LineObject";

// Resolves argument arg to its LineObject, or raises through argument_message: the value's object
// must still have an owning World, and that World's serial must equal the serial stored when the
// value was pushed.
LineObject *line_object_arg(const LuaStack &stack, i32 arg)
{
    const ObjectValue *value = to_object_value(stack.state(), stack.index(arg), line_object_table);
    auto *object = value ? static_cast<LineObject *>(value->object) : nullptr;
    const World *owner = object ? World::line_object_owner(object) : nullptr;
    // A missing value, an object cleared by world_destroy_line_object and an object with no owner
    // all leave owner null; a differing serial means the value outlived the world that made it.
    if (!owner || owner->serial() != value->serial)
        stack.argument_message(arg, "not a live LineObject (destroyed, of a released world, or another value)");
    return object;
}

/// A Color temporary: a Quaternion holding (a, r, g, b) in 0 to 255.
u32 color_arg(const LuaStack &stack, i32 arg)
{
    // The four floats go to pack_line_color in the order the Quaternion holds them, a first.
    const f32 *c = stack.get_quaternion(arg);
    return pack_line_color(c[0], c[1], c[2], c[3]);
}

i32 count_arg(const LuaStack &stack, i32 arg, i32 fallback)
{
    // An absent argument gives fallback; a present one is read within count_min to count_max.
    return i32(stack.opt_integer(arg, fallback, count_min, count_max));
}

int add_line(lua_State *L)
{
    LuaStack stack(L);
    LineObject *lines = line_object_arg(stack, 1);
    lines->add_line(color_arg(stack, 2), math_api::vector3_arg(stack, 3), math_api::vector3_arg(stack, 4));
    return 0;
}

int add_circle(lua_State *L)
{
    LuaStack stack(L);
    LineObject *lines = line_object_arg(stack, 1);
    // Arguments after the color: centre, radius, a Vector3 and a count that defaults to 20 when
    // omitted.
    lines->add_circle(color_arg(stack, 2), math_api::vector3_arg(stack, 3), stack.get_float(4),
                      math_api::vector3_arg(stack, 5), count_arg(stack, 6, 20));
    return 0;
}

int add_sphere(lua_State *L)
{
    LuaStack stack(L);
    LineObject *lines = line_object_arg(stack, 1);
    u32 color = color_arg(stack, 2);
    Vector3 centre = math_api::vector3_arg(stack, 3);
    f32 radius = stack.get_float(4);
    i32 segments = count_arg(stack, 5, 20), parts = count_arg(stack, 6, 2);
    // Every argument is read, and so checked, before this test; a seventh argument then makes the
    // call return without drawing rather than raise.
    if (stack.count() > 6)
        return 0; // more arguments than the function takes: nothing is drawn
    lines->add_sphere(color, centre, radius, segments, parts);
    return 0;
}

int add_half_sphere(lua_State *L)
{
    LuaStack stack(L);
    LineObject *lines = line_object_arg(stack, 1);
    u32 color = color_arg(stack, 2);
    Vector3 centre = math_api::vector3_arg(stack, 3);
    f32 radius = stack.get_float(4);
    Vector3 normal = math_api::vector3_arg(stack, 5);
    i32 segments = count_arg(stack, 6, 20), parts = count_arg(stack, 7, 2);
    // Same rule as add_sphere: an eighth argument draws nothing.
    if (stack.count() > 7)
        return 0;
    lines->add_half_sphere(color, centre, radius, normal, segments, parts);
    return 0;
}

int add_box(lua_State *L)
{
    LuaStack stack(L);
    LineObject *lines = line_object_arg(stack, 1);
    lines->add_box(color_arg(stack, 2), math_api::matrix4x4_arg(stack, 3), math_api::vector3_arg(stack, 4));
    return 0;
}

int add_capsule(lua_State *L)
{
    LuaStack stack(L);
    LineObject *lines = line_object_arg(stack, 1);
    u32 color = color_arg(stack, 2);
    Vector3 from = math_api::vector3_arg(stack, 3), to = math_api::vector3_arg(stack, 4);
    f32 radius = stack.get_float(5);
    // Defaults when omitted: 20, 4 and 10.
    i32 segments = count_arg(stack, 6, 20), parts = count_arg(stack, 7, 4), sides = count_arg(stack, 8, 10);
    // A ninth argument draws nothing.
    if (stack.count() > 8)
        return 0;
    lines->add_capsule(color, from, to, radius, segments, parts, sides);
    return 0;
}

int add_axes(lua_State *L)
{
    LuaStack stack(L);
    LineObject *lines = line_object_arg(stack, 1);
    Matrix4x4 pose = math_api::matrix4x4_arg(stack, 2);
    // Length defaults to 1 and scales each axis vector taken from the pose.
    f32 length = stack.opt_float(3, 1.0f);
    Vector3 origin = translation(pose);
    // One packed color per axis; index i pairs colors[i] with axis(pose, i).
    const u32 colors[3] = {0xFFFF0000u, 0xFF00FF00u, 0xFF0000FFu};
    for (int i = 0; i < 3; ++i)
        lines->add_line(colors[i], origin, origin + axis(pose, i) * length);
    return 0;
}

int reset(lua_State *L)
{
    LuaStack stack(L);
    line_object_arg(stack, 1)->reset();
    return 0;
}

// line_object_arg only proves the object live in some world, so its owner is also compared with
// world argument 1.
int dispatch(lua_State *L)
{
    LuaStack stack(L);
    World *world = get_world(stack, 1);
    LineObject *lines = line_object_arg(stack, 2);
    if (World::line_object_owner(lines) != world)
        stack.argument_message(2, "the line object belongs to another world");
    world->dispatch_line_object(*lines);
    return 0;
}

} // namespace

// Argument 2 defaults to false; the pushed value carries the world's serial that line_object_arg
// compares on every later call.
int world_create_line_object(lua_State *L)
{
    LuaStack stack(L);
    World *world = get_world(stack, 1);
    LineObject *lines = world->create_line_object(stack.opt_bool(2, false));
    // A null result raises, so nothing is pushed for it.
    if (!lines)
        stack.error("no line object could be made (out of memory)");
    stack.push_shared_object(lines, line_object_table, world->serial());
    return 1;
}

int world_destroy_line_object(lua_State *L)
{
    LuaStack stack(L);
    World *world = get_world(stack, 1);
    LineObject *lines = line_object_arg(stack, 2);
    if (!world->destroy_line_object(lines))
        stack.argument_message(2, "the line object belongs to another world");
    // The shared userdata's object is cleared after a successful destroy, so any copy of this
    // value the script holds now fails line_object_arg instead of pointing at freed memory.
    to_object_value(L, stack.index(2), line_object_table)->object = nullptr;
    return 0;
}

int world_clear_permanent_lines(lua_State *L)
{
    LuaStack stack(L);
    get_world(stack, 1)->clear_permanent_lines();
    return 0;
}

void register_line_object_api(LuaEnvironment &env)
{
    // Every entry belongs to the LineObject table; the World functions above are registered by
    // register_world_api.
    static const ScriptFunction functions[] = {
        {"LineObject", "add_line", add_line, nullptr},
        {"LineObject", "add_circle", add_circle, nullptr},
        {"LineObject", "add_sphere", add_sphere, nullptr},
        {"LineObject", "add_half_sphere", add_half_sphere, nullptr},
        {"LineObject", "add_box", add_box, nullptr},
        {"LineObject", "add_capsule", add_capsule, nullptr},
        {"LineObject", "add_axes", add_axes, nullptr},
        {"LineObject", "reset", reset, nullptr},
        {"LineObject", "dispatch", dispatch, nullptr},
    };
    // The count comes from the array itself, nine entries here.
    add_script_functions(env, functions, sizeof(functions) / sizeof(functions[0]));
}

} // namespace tallow
