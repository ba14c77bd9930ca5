// The physics keys of unit sources: shape sizes written as the floats physics reads, joint
// templates from their keys (kind, frames, limits, motor, springs, breaking), mover
// templates, and the mistakes that fail the compile instead of making a wrong template.
#include "foundation/memory/memory_globals.h"
#include "platform/physics/cooked_mesh.h"
#include "tools/world/unit_compiler.h"
#include "world/units/unit_resource.h"

#include <gtest/gtest.h>

#include <cfloat>
#include <cmath>
#include <cstring>
#include <string>

namespace tallow {
namespace {

// One actor "body" on root with a kind 2 shape, which the touch test shows is a capsule; the joint
// sources name this actor.
const char *actors = "nodes = [ { name = \"root\" } ]\n"
                     "actors = [ { name = \"body\" node = \"root\" template = \"dynamic\"\n"
                     "  shapes = [ { kind = 2 parameters = [0.25 1.5] } ] } ]\n";

/// Two nodes a mover's reports may run.
const char *const flow = "flow = { variables = [ { name = \"hits\" type = \"float\" } ]\n"
                         "  nodes = [ { name = \"bumped\" type = \"float_arithmetic\" target = \"hits\" }\n"
                         "            { name = \"met\" type = \"float_arithmetic\" target = \"hits\" } ] }\n";

// Returns null with the message in error when the compile fails, otherwise the resource read back
// from the bytes, which the caller must destroy.
UnitResource *compile(const std::string &source, std::string &error)
{
    std::vector<u8> bytes;
    if (!compile_unit_source(source.data(), source.size(), bytes, error))
        return nullptr;
    return read_unit_resource(bytes.data(), bytes.size(), default_allocator());
}

// Shape parameters are kept as 32-bit words; this reads a word's bits back as the float it holds.
f32 as_float(u32 bits)
{
    f32 f;
    memcpy(&f, &bits, 4);
    return f;
}

TEST(UnitPhysicsCompiler, JointsMoversAndSizesBecomeTheirTemplates)
{
    std::string error;
    // Three joints covering a full revolute, a distance joint created later, and a bare one that
    // takes defaults; a mover whose targets name the flow nodes appended at the end.
    UnitResource *r = compile(std::string(actors) +
                                  "joints = [ { name = \"hinge\" actors = [\"\" \"body\"] kind = \"revolute\"\n"
                                  "             anchor = [0 0 2] axis = [0 1 0] limit = [-0.5 0.25]\n"
                                  "             motor = [2 50] spring = [10 1 0.1] max_force = 100 }\n"
                                  "           { name = \"rope\" actors = [\"body\" \"\"] kind = \"distance\"\n"
                                  "             distance = [0.5 2] create = false }\n"
                                  "           { name = \"weld\" actors = [\"body\" \"\"] } ]\n"
                                  "movers = [ { height = 1.8 radius = 0.4 collision_filter = \"all\"\n"
                                  "             slope_limit = 0.5 step_offset = 0.3 shape_hit_target = \"bumped\"\n"
                                  "             mover_hit_target = \"met:2\" } ]\n" +
                                  flow,
                              error);
    ASSERT_NE(r, nullptr) << error;
    // An actor's shapes are a range in the resource's shape array; first is the index of its first
    // shape.
    const UnitShape &shape = r->shapes[r->actors[0].shapes.first];
    // Sizes are stored as the float bits physics reads, so 0.25 comes back exactly.
    EXPECT_EQ(as_float(shape.parameters[0]), 0.25f);
    EXPECT_EQ(as_float(shape.parameters[1]), 1.5f);

    ASSERT_EQ(r->joints.size(), 3u);
    const JointTemplate &hinge = r->joints[0].joint;
    // A joint without a create key gets 1; the rope's create = false gives 0.
    EXPECT_EQ(r->joints[0].create, 1);
    EXPECT_EQ(hinge.name_id(), NameId32("hinge").value());
    // The empty actor name compiles to 0 rather than to the 32-bit name of "".
    EXPECT_EQ(hinge.actor_name(0), 0u);
    EXPECT_EQ(hinge.actor_name(1), NameId32("body").value());
    EXPECT_EQ(hinge.kind(), JointKind::Revolute);
    // Both anchor and axis were given, so both global flags are set; the rope gives neither and
    // has flags 0.
    EXPECT_EQ(hinge.flags(), joint_flag_global_anchor | joint_flag_global_axis);
    EXPECT_EQ(hinge.global_anchor(), (Vector3{0, 0, 2}));
    EXPECT_EQ(hinge.global_axis(), (Vector3{0, 1, 0}));
    // The revolute parameters follow the keys: limit low and high, motor [2 50], then spring [10 1
    // 0.1], seven floats in all.
    const f32 revolute[7] = {-0.5f, 0.25f, 2, 50, 10, 1, 0.1f};
    for (u32 i = 0; i < 7; ++i)
        EXPECT_EQ(hinge.parameter(i), revolute[i]) << i;
    EXPECT_EQ(hinge.max_force(), 100.0f);
    // Only max_force was given, so max_torque keeps FLT_MAX.
    EXPECT_EQ(hinge.max_torque(), FLT_MAX) << "unbreakable unless given";

    const JointTemplate &rope = r->joints[1].joint;
    EXPECT_EQ(r->joints[1].create, 0);
    EXPECT_EQ(rope.kind(), JointKind::Distance);
    EXPECT_EQ(rope.parameter(0), 0.5f);
    EXPECT_EQ(rope.parameter(1), 2.0f);
    EXPECT_EQ(rope.flags(), 0u);
    // The weld has no kind key, so it becomes a fixed joint.
    EXPECT_EQ(r->joints[2].joint.kind(), JointKind::Fixed) << "the default kind";

    ASSERT_EQ(r->movers.size(), 1u);
    const MoverTemplate &m = r->movers[0].mover;
    // Mover values are plain floats, unlike the shape parameters, so they compare directly.
    EXPECT_EQ(m.height, 1.8f);
    EXPECT_EQ(m.radius, 0.4f);
    EXPECT_EQ(m.collision_filter, NameId32("all").value());
    EXPECT_EQ(m.slope_limit, 0.5f);
    EXPECT_EQ(m.step_offset, 0.3f);
    // Node index high, input low, as an actor's touch and trigger targets.
    EXPECT_EQ(m.shape_hit_target, 0u << 16 | 0);
    // "met:2" names flow node 1 with input 2, so 1 << 16 | 2 = 65538; "bumped" is node 0 with no
    // input, so 0.
    EXPECT_EQ(m.mover_hit_target, 1u << 16 | 2);
    destroy_unit_resource(r, default_allocator());
}

TEST(UnitPhysicsCompiler, MistakesFailNamingTheEntry)
{
    struct Case {
        const char *name;
        const char *source; // after the actors
        const char *error;
    };
    // Each message starts with the entry's path, such as joints[0] or movers[0].shape_hit_target,
    // so a source with many entries points to the wrong one.
    const Case cases[] = {
        {"unknown kind", "joints = [ { name = \"j\" kind = \"hinge\" } ]", "joints[0]: 'kind' must be one of"},
        {"a limit on a fixed joint", "joints = [ { name = \"j\" limit = [0 1] } ]",
         "joints[0]: 'limit' does not apply to a fixed joint"},
        {"an unknown joint key", "joints = [ { name = \"j\" anchr = [0 0 0] } ]", "joints[0]: unknown key 'anchr'"},
        {"a vector of two", "joints = [ { name = \"j\" anchor = [0 0] } ]", "'anchor' must be an array of 3 numbers"},
        {"an actor the unit lacks", "joints = [ { name = \"j\" actors = [\"nobody\" \"\"] } ]", "no actor named 'nobody'"},
        {"a mover as numbers", "movers = [ [0 0 0 0 0 0] ]", "a mover is an object"},
        {"a mover without a radius", "movers = [ { radius = 0 } ]", "a radius and height above zero"},
        {"an unknown mover key", "movers = [ { hieght = 2 } ]", "unknown key 'hieght'"},
        {"a mover target as a raw word", "movers = [ { shape_hit_target = 7 } ]",
         "movers[0].shape_hit_target: a target is a string \"node\" or \"node:input\""},
        {"a mover target naming no node", "movers = [ { mover_hit_target = \"mat\" } ]",
         "movers[0].mover_hit_target: the unit's flow has no node named 'mat'"},
        {"a mover target's input that is no number", "movers = [ { mover_hit_target = \"met:x\" } ]",
         "the input of target 'met:x' must be a number from 0 to 65535"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        std::string error;
        // The actors and flow are added around each case, so the case's own key is the only fault
        // and the mover targets can resolve.
        UnitResource *r = compile(std::string(actors) + c.source + "\n" + flow, error);
        EXPECT_EQ(r, nullptr);
        EXPECT_NE(error.find(c.error), std::string::npos) << error;
        // Frees a resource a case failed to refuse, so one wrong case does not leak into the rest.
        if (r)
            destroy_unit_resource(r, default_allocator());
    }
    // Shape mistakes sit inside the actor's own braces, so they get a source of their own with no
    // flow.
    const Case shapes[] = {
        {"a zero box size", "shapes = [ { kind = 1 parameters = [1 0 1] } ]", "shape sizes must be above zero"},
        {"a sphere without its radius", "shapes = [ { kind = 0 } ]", "a shape needs its 'parameters'"},
        {"sizes that are not numbers", "shapes = [ { kind = 0 parameters = [\"big\"] } ]", "must hold numbers"},
        {"a mesh with sizes", "shapes = [ { kind = 4 parameters = [1] } ]", "mesh shapes take no 'parameters'"},
    };
    for (const Case &c : shapes) {
        SCOPED_TRACE(c.name);
        std::string error;
        // c.source is put inside the actor object after its name and node.
        UnitResource *r = compile(std::string("nodes = [ { name = \"root\" } ]\nactors = [ { name = \"a\" node = \"root\" ") +
                                      c.source + " } ]\n",
                                  error);
        EXPECT_EQ(r, nullptr);
        EXPECT_NE(error.find(c.error), std::string::npos) << error;
        if (r)
            destroy_unit_resource(r, default_allocator());
    }
}

} // namespace
} // namespace tallow

namespace tallow {
namespace {

// Collisions reach a unit's flow graph through its actors' touch and trigger targets; named
// shape kinds, light and camera values compile to the words their numbers gave.
TEST(UnitPhysicsCompiler, TouchAndTriggerTargetsNameFlowNodes)
{
    // A flow of two nodes: "first" is node 0 and "bump" node 1, whose outputs give it the inputs
    // the targets name.
    const std::string flow = "flow = { variables = [ { name = \"c\" type = \"contact\" } ]\n"
                             "  nodes = [ { name = \"first\" type = \"level_event\" event = \"x\" }\n"
                             "            { name = \"bump\" type = \"contact_event\" contact = \"c\" outputs = [ [] [] ] } ] }\n";
    std::string error;
    UnitResource *r = compile("nodes = [ { name = \"root\" } ]\n"
                              "actors = [ { name = \"body\" node = \"root\" template = \"dynamic\"\n"
                              "  shapes = [ { kind = \"capsule\" parameters = [0.25 1.5] } ]\n"
                              "  touch = { begin = \"bump\" end = \"bump:1\" } trigger = { stay = \"first:2\" } } ]\n" +
                                  flow,
                              error);
    ASSERT_NE(r, nullptr) << error;
    const UnitActorTemplate &a = r->actors[0];
    // begin = "bump" is node 1 input 0, so 1 << 16 = 65536, and end = "bump:1" is 65537.
    EXPECT_EQ(a.flow_targets[0], 1u << 16);
    EXPECT_EQ(a.flow_targets[1], 1u << 16 | 1);
    // Slots not set in the source hold unit_no_flow_target.
    EXPECT_EQ(a.flow_targets[2], unit_no_flow_target);
    EXPECT_EQ(a.flow_targets[3], unit_no_flow_target);
    // The trigger's stay = "first:2" lands in slot 4 as node 0, input 2, so 0 << 16 | 2 = 2.
    EXPECT_EQ(a.flow_targets[4], 2u);
    // A named kind compiles to the number it stands for, so "capsule" gives the same kind 2 as the
    // number in the shared actors source.
    EXPECT_EQ(r->shapes[r->actors[0].shapes.first].kind, 2u) << "\"capsule\" is kind 2";
    destroy_unit_resource(r, default_allocator());

    struct Case {
        const char *name;
        const char *actor_keys;
        const char *error;
    } cases[] = {
        {"no such node", "touch = { begin = \"bmp\" }", "actors[0].touch.begin: the unit's flow has no node named 'bmp'"},
        {"unknown key", "touch = { start = \"bump\" }", "unknown key 'start'"},
        {"unknown shape kind", "shapes = [ { kind = \"cube\" } ]", "shape kind 'cube' is none of"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        std::string e;
        EXPECT_EQ(compile(std::string("nodes = [ { name = \"root\" } ]\nactors = [ { name = \"body\" node = \"root\" ") +
                              c.actor_keys + " } ]\n" + flow,
                          e),
                  nullptr);
        EXPECT_NE(e.find(c.error), std::string::npos) << e;
    }
}

// Mesh shapes name their geometry (a mesh of the unit, or points and triangles), which the
// compiler cooks into the bytes the physics layer reads; what cannot make a mesh fails.
TEST(UnitPhysicsCompiler, MeshShapesCookTheGeometryTheyName)
{
    // Three meshes on root: a box "crate" of [1 2 3], a geometry "floor" whose vertices put the
    // normal before the position, and "bare", which has neither.
    const std::string meshes =
        "nodes = [ { name = \"root\" } ]\n"
        "meshes = [ { name = \"crate\" node = \"root\" box = [1 2 3] material = \"wood\" }\n"
        "           { name = \"floor\" node = \"root\" geometry = { channels = [ \"normal\" \"position\" ]\n"
        "               vertices = [ 0 0 1 0 0 0  0 0 1 4 0 0  0 0 1 0 4 0 ] indices = [ 0 1 2 ]\n"
        "               materials = [ \"m\" ] batches = [ { material = \"m\" } ] } }\n"
        "           { name = \"bare\" node = \"root\" } ]\n";
    // Wraps one shape's keys in a source with a single actor after the three meshes.
    auto actor = [&](const std::string &shape) {
        return meshes + "actors = [ { name = \"a\" node = \"root\" shapes = [ { " + shape + " } ] } ]\n";
    };
    struct Cooked {
        const char *name;
        const char *shape;
        px::CookedMeshKind kind;
        u32 vertices, triangles;
        Vector3 last; // the last vertex
    };
    // Convex hulls report 0 triangles; the box cases give no last vertex, since only the sizes of
    // box corners are checked.
    const Cooked cooked[] = {
        {"hull of points", "kind = \"convex_mesh\" points = [ [0 0 0] [1 0 0] [0 1 0] [0 0 1] [0.2 0.2 0.2] ]",
         px::CookedMeshKind::Convex, 5, 0, {0.2f, 0.2f, 0.2f}},
        {"hull of a box mesh", "kind = 4 mesh = \"crate\"", px::CookedMeshKind::Convex, 24, 0, {}},
        {"triangles of points", "kind = \"triangle_mesh\" points = [ [0 0 0] [1 0 0] [1 1 0] [0 1 0] ] "
                                "triangles = [ [0 1 2] [0 2 3] ]",
         px::CookedMeshKind::Triangles, 4, 2, {0, 1, 0}},
        {"triangles of a geometry", "kind = \"triangle_mesh\" mesh = \"floor\"", px::CookedMeshKind::Triangles, 3, 1,
         {0, 4, 0}},
        {"triangles of a box mesh", "kind = \"triangle_mesh\" mesh = \"crate\"", px::CookedMeshKind::Triangles, 24, 12,
         {}},
    };
    for (const Cooked &c : cooked) {
        SCOPED_TRACE(c.name);
        std::string error;
        UnitResource *r = compile(actor(c.shape), error);
        ASSERT_NE(r, nullptr) << error;
        const auto &shape = r->shapes[r->actors[0].shapes.first];
        px::CookedMesh mesh;
        // The cooked bytes lie inside the resource's own data at the range mesh_data gives.
        ASSERT_TRUE(px::read_cooked_mesh(r->bytes(shape.mesh_data), shape.mesh_data.size, mesh));
        EXPECT_EQ(mesh.kind, c.kind);
        EXPECT_EQ(mesh.vertex_count, c.vertices);
        EXPECT_EQ(mesh.triangle_count, c.triangles);
        f32 v[3];
        mesh.vertex(mesh.vertex_count - 1, v);
        // Box cases check only the corner's distances from the centre, since the order of its
        // corners is not pinned here.
        if (std::string(c.name).find("box") == std::string::npos) {
            EXPECT_EQ((Vector3{v[0], v[1], v[2]}), c.last) << "positions, not the channels beside them";
        } else {
            // Box [1 2 3] gives corners at ±1, ±2, ±3.
            EXPECT_EQ(std::fabs(v[0]), 1.0f);
            EXPECT_EQ(std::fabs(v[1]), 2.0f);
            EXPECT_EQ(std::fabs(v[2]), 3.0f);
        }
        destroy_unit_resource(r, default_allocator());
    }

    struct Mistake {
        const char *name;
        const char *shape;
        const char *error;
    };
    // Kind 3 is a triangle mesh and kind 4 a convex hull, as the cooked cases above show; each
    // case fails at a different check on the geometry.
    const Mistake mistakes[] = {
        {"no geometry", "kind = \"convex_mesh\"", "a convex_mesh shape needs its geometry"},
        {"both kinds of geometry", "kind = 3 mesh = \"floor\" points = [ [0 0 0] ]", "a 'mesh' or 'points', not both"},
        {"a mesh the unit lacks", "kind = 3 mesh = \"flor\"", "no mesh named 'flor'"},
        {"a mesh without geometry", "kind = 3 mesh = \"bare\"", "the mesh has no box or geometry to collide with"},
        {"a flat hull", "kind = 4 points = [ [0 0 0] [1 0 0] [0 1 0] [1 1 0] ]", "must span a volume"},
        {"a hull of three points", "kind = 4 points = [ [0 0 0] [1 0 0] [0 1 0] ]", "needs 4 to 65536 points"},
        {"a hull with triangles", "kind = 4 points = [ [0 0 0] [1 0 0] [0 1 0] [0 0 1] ] triangles = [ [0 1 2] ]",
         "takes no 'triangles'"},
        {"points without triangles", "kind = 3 points = [ [0 0 0] [1 0 0] [0 1 0] ]", "needs its 'triangles'"},
        {"an index past the points", "kind = 3 points = [ [0 0 0] [1 0 0] [0 1 0] ] triangles = [ [0 1 3] ]",
         "names none of the 3 points"},
        {"a point of two numbers", "kind = 4 points = [ [0 0] ]", "each of 'points' must be three numbers"},
        {"geometry on a box", "kind = \"box\" parameters = [1 1 1] mesh = \"crate\"",
         "only triangle_mesh and convex_mesh shapes take"},
    };
    for (const Mistake &m : mistakes) {
        SCOPED_TRACE(m.name);
        std::string error;
        EXPECT_EQ(compile(actor(m.shape), error), nullptr);
        EXPECT_NE(error.find(m.error), std::string::npos) << error;
    }
}

TEST(UnitPhysicsCompiler, NamedLightAndCameraValuesAreTheRawWords)
{
    // Gives a float's bit pattern, since light and camera settings are stored as raw words.
    auto bits = [](f32 f) {
        u32 u;
        memcpy(&u, &f, 4);
        return u;
    };
    std::string error;
    UnitResource *named = compile("nodes = [ { name = \"root\" } ]\n"
                                  "lights = [ { name = \"sun\" node = \"root\" type = \"directional\" "
                                  "color = [1 0.95 0.85] falloff = [0 0] } ]\n"
                                  "cameras = [ { name = \"eye\" node = \"root\" fov = 0.9 } ]\n",
                                  error);
    ASSERT_NE(named, nullptr) << error;
    // Colour 1, 0.95, 0.85 and falloff 0, 0 are words 0 to 4; words 5 to 7 are absent from the
    // source and take the values shown; "directional" becomes the type word 2.
    const u32 expect[9] = {bits(1), bits(0.95f), bits(0.85f), 0, 0, bits(1), 0, bits(3.1415f), 2};
    for (u32 i = 0; i < 9; ++i)
        EXPECT_EQ(named->lights[0].settings[i], expect[i]) << "word " << i;
    // A camera key left out gives word 0, and the fov lands in word 2 as float bits.
    EXPECT_EQ(named->cameras[0].settings[0], 0u) << "left out: the default";
    EXPECT_EQ(named->cameras[0].settings[2], bits(0.9f));
    destroy_unit_resource(named, default_allocator());
    std::string e;
    // "sun" is not a light type name, so the compile fails rather than storing some word.
    EXPECT_EQ(compile("nodes = [ { name = \"root\" } ]\nlights = [ { name = \"l\" node = \"root\" type = \"sun\" } ]\n", e),
              nullptr);
    EXPECT_NE(e.find("light 'type' must be"), std::string::npos) << e;
}

} // namespace
} // namespace tallow
