/*
 * Turns unit source text into unit resource bytes. The text is parsed into a config tree that
 * Compiler walks section by section, filling a test::UnitSource and keeping only the first error.
 * Sections are read in a fixed order because later ones refer to earlier ones by name: nodes
 * before meshes, cameras, lights and actors; meshes before LODs and visibility groups; actors
 * before joints and collision pairs. The name vectors are pushed in step with the unit's arrays,
 * so a name's position is the index that references store. The written bytes are read back through
 * the engine's unit reader before they are accepted.
 */
#include "tools/world/unit_compiler.h"

#include "foundation/config/config_text_parser.h"
#include "foundation/config/config_value.h"
#include "foundation/memory/memory_globals.h"
#include "foundation/strings/name_id.h"
#include "tests/support/writers/unit_resource_writer.h"
#include "tools/animation/animation_compiler.h"
#include "tools/world/flow_compiler.h"
#include "tools/source_check.h"
#include "tools/world/unit_mesh_compiler.h"
#include "tools/world/unit_physics_compiler.h"
#include "render/world/render_light.h"
#include "world/units/unit_resource.h"

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <cstring>

namespace tallow {

namespace {

// Accumulates one unit. node_names, mesh_names and actor_names grow in step with the unit's nodes,
// meshes and actors, so a name's position in them is the index that references use.
struct Compiler {
    test::UnitSource unit;
    std::string error;
    std::vector<std::string> node_names;
    std::vector<std::string> mesh_names;
    std::vector<std::string> actor_names;

    bool fail(const std::string &what)
    {
        if (error.empty())
            error = what;
        return false;
    }

    // A value of another kind gives null exactly like a missing key, so callers cannot tell the
    // two apart.
    static const ConfigValue *array_of(const ConfigValue &object, const char *key)
    {
        const ConfigValue *v = object.find(key);
        return v && v->kind() == ConfigKind::Array ? v : nullptr;
    }
    static std::string string_of(const ConfigValue &object, const char *key)
    {
        const ConfigValue *v = object.find(key);
        return v && v->kind() == ConfigKind::String ? v->to_string() : std::string();
    }
    static u32 name_id(const std::string &name) { return name.empty() ? 0 : NameId32(name.c_str()).value(); }
    // true and false read as 1 and 0, and an integer is truncated to 32 bits. Any other kind,
    // floats included, gives `fallback`: flags = 3 gives 3, while flags = 2.5 or a missing flags
    // gives the fallback.
    static u32 integer_of(const ConfigValue &object, const char *key, u32 fallback)
    {
        const ConfigValue *v = object.find(key);
        if (v && v->kind() == ConfigKind::Bool)
            return v->to_bool() ? 1 : 0;
        return v && v->kind() == ConfigKind::Integer ? u32(v->to_integer()) : fallback;
    }

    // Reads exactly `n` numbers. An absent key succeeds and leaves `out` untouched, so the
    // caller's defaults stand.
    bool numbers(const ConfigValue &object, const char *key, f32 *out, u32 n, const std::string &where)
    {
        const ConfigValue *v = object.find(key);
        if (!v)
            return true;
        if (v->kind() != ConfigKind::Array || v->items().size() != n)
            return fail(where + ": '" + key + "' must be an array of " + std::to_string(n) + " numbers");
        for (u32 i = 0; i < n; ++i) {
            ConfigKind k = v->items()[i].kind();
            if (k != ConfigKind::Integer && k != ConfigKind::Float)
                return fail(where + ": '" + key + "' must hold numbers");
            out[i] = v->items()[i].to_float();
        }
        return true;
    }

    // A number written as the f32 bits of its word (the named form of a raw settings word).
    bool named_float(const ConfigValue &object, const char *key, u32 &out, const std::string &where)
    {
        const ConfigValue *v = object.find(key);
        if (!v)
            return true;
        if (v->kind() != ConfigKind::Integer && v->kind() != ConfigKind::Float)
            return fail(where + ": '" + key + "' must be a number");
        // The float's bit pattern is stored, not a converted integer, so near = 0.1 puts the bits
        // of 0.1f into the word. A missing key leaves the word as `settings` or the record's
        // default set it.
        const f32 f = v->to_float();
        memcpy(&out, &f, 4);
        return true;
    }

    // A light's named values over its raw settings words: color [r g b], falloff [start end],
    // shading [sixth seventh], spot_angle (radians), type "omni", "spot" or "directional".
    bool light_values(const ConfigValue &light, u32 *settings, const std::string &where)
    {
        // A light is in named form when any named key is present. Only then, and only without a
        // raw `settings` array, are the nine words reset below; when `settings` is given, the
        // named keys overwrite its words instead.
        const bool named = light.find("type") || light.find("color") || light.find("falloff") ||
                           light.find("shading") || light.find("spot_angle");
        if (named && !light.find("settings")) {
            // What a key leaves out takes the light's defaults, not a zero word.
            const LightBlock defaults;
            const f32 words[8] = {defaults.color[0],    defaults.color[1], defaults.color[2], defaults.falloff_start,
                                  defaults.falloff_end, defaults.word6,    defaults.word7,    defaults.spot_angle};
            memcpy(settings, words, sizeof words);
            // The type word is stored as a whole number, not as float bits.
            settings[8] = defaults.type;
        }
        const struct {
            const char *key;
            u32 first, count;
        } groups[] = {{"color", 0, 3}, {"falloff", 3, 2}, {"shading", 5, 2}};
        for (const auto &g : groups) {
            // Sized for the largest group; numbers writes only `count` of the three.
            f32 values[3];
            if (!light.find(g.key))
                continue;
            if (!numbers(light, g.key, values, g.count, where))
                return false;
            memcpy(settings + g.first, values, 4 * g.count);
        }
        if (!named_float(light, "spot_angle", settings[7], where))
            return false;
        if (const ConfigValue *type = light.find("type")) {
            const char *const types[] = {"omni", "spot", "directional"};
            u32 t = 0;
            // A non-string type never matches, so t runs to 3 and it fails like an unknown name,
            // while "spot" stops at t = 1.
            while (t < 3 && (type->kind() != ConfigKind::String || strcmp(type->to_string(), types[t]) != 0))
                ++t;
            if (t == 3)
                return fail(where + ": light 'type' must be \"omni\", \"spot\" or \"directional\"");
            settings[8] = t;
        }
        return true;
    }

    // A shape kind: "sphere", "box", "capsule", "triangle_mesh", "convex_mesh", or its number 0-4.
    bool shape_kind(const ConfigValue &shape, u32 &out, const std::string &where)
    {
        const char *const kinds[] = {"sphere", "box", "capsule", "triangle_mesh", "convex_mesh"};
        const ConfigValue *v = shape.find("kind");
        // An absent kind means 0, the sphere.
        out = 0;
        if (!v)
            return true;
        if (v->kind() == ConfigKind::String) {
            for (u32 k = 0; k < 5; ++k)
                if (strcmp(v->to_string(), kinds[k]) == 0)
                    return out = k, true;
            return fail(where + ": shape kind '" + v->to_string() +
                        "' is none of sphere, box, capsule, triangle_mesh, convex_mesh");
        }
        // A number must be an integer from 0 to 4. A float such as 1.0 fails even though its value
        // names a kind.
        if (v->kind() != ConfigKind::Integer || v->to_integer() < 0 || v->to_integer() >= 5)
            return fail(where + ": shape kind must be 0 to 4");
        out = u32(v->to_integer());
        return true;
    }

    // An actor's flow targets: touch = { begin end } and trigger = { enter leave stay }, each
    // "node" or "node:input" of the unit's flow graph (word: node << 16 | input).
    bool flow_targets(const ConfigValue &root, const ConfigValue &actor, u32 *out, const std::string &where)
    {
        // Slot numbers are positions in `out`: touch begin and end are 0 and 1, and trigger enter,
        // leave and stay are 2 to 4.
        const struct {
            const char *group, *key;
            u32 slot;
        } slots[] = {{"touch", "begin", 0}, {"touch", "end", 1}, {"trigger", "enter", 2}, {"trigger", "leave", 3},
                     {"trigger", "stay", 4}};
        // The root's raw flow object, against which compile_flow_target resolves node names. It is
        // null when the unit has no flow.
        const ConfigValue *flow = root.find("flow");
        for (const char *group : {"touch", "trigger"}) {
            const ConfigValue *g = actor.find(group);
            if (!g)
                continue;
            const std::string w = where + "." + group;
            if (!object(*g, w) ||
                !known(*g, std::string(group) == "touch" ? std::initializer_list<const char *>{"begin", "end"}
                                                         : std::initializer_list<const char *>{"enter", "leave", "stay"},
                       w))
                return false;
            for (const auto &slot : slots) {
                // Only the current group's slots are considered, and only keys that are present
                // are written, so an unused slot keeps the value the actor record started with.
                const ConfigValue *v = std::string(slot.group) == group ? g->find(slot.key) : nullptr;
                if (!v)
                    continue;
                // For example, trigger = { leave = "door:1" } with door as node 4 writes 4 << 16 |
                // 1 = 0x40001 into slot 3.
                if (!compile_flow_target(*v, flow, out[slot.slot], w + "." + slot.key, error))
                    return false;
            }
        }
        return true;
    }

    // Raw integer words: only Integer items pass, so 1.0 is refused. Each value is cast to u32.
    bool words(const ConfigValue &object, const char *key, u32 *out, u32 n, const std::string &where)
    {
        const ConfigValue *v = object.find(key);
        if (!v)
            return true;
        if (v->kind() != ConfigKind::Array || v->items().size() != n)
            return fail(where + ": '" + key + "' must be an array of " + std::to_string(n) + " integers");
        for (u32 i = 0; i < n; ++i) {
            if (v->items()[i].kind() != ConfigKind::Integer)
                return fail(where + ": '" + key + "' must hold integers");
            out[i] = u32(v->items()[i].to_integer());
        }
        return true;
    }

    bool pose(const ConfigValue &object, Matrix4x4 &out, const std::string &where)
    {
        // A `local` key wins outright: its 16 numbers are copied into the matrix in memory order,
        // and position, rotation and scale are not read at all.
        if (object.find("local"))
            return numbers(object, "local", &out.m[0][0], 16, where);
        // With none of the three keys present, these defaults give the identity transform.
        f32 p[3] = {0, 0, 0}, q[4] = {0, 0, 0, 1}, s[3] = {1, 1, 1};
        if (!numbers(object, "position", p, 3, where) || !numbers(object, "rotation", q, 4, where) ||
            !numbers(object, "scale", s, 3, where))
            return false;
        // The rotation is normalized first, so a quaternion that is not unit length adds no scale.
        // Scale then multiplies each basis axis: scale [2 1 1] doubles axis 0 only.
        out = matrix4x4_from_quaternion(normalize_quaternion({q[0], q[1], q[2], q[3]}), {p[0], p[1], p[2]});
        for (int i = 0; i < 3; ++i)
            set_axis(out, i, axis(out, i) * s[i]);
        return true;
    }

    static Quaternion normalize_quaternion(Quaternion q)
    {
        f32 n = q.x * q.x + q.y * q.y + q.z * q.z + q.w * q.w;
        // The negated test also sends a NaN length to the identity. A quaternion of [0 0 0 2]
        // becomes [0 0 0 1].
        if (!(n > 0))
            return quaternion_identity;
        f32 inv = 1.0f / std::sqrt(n);
        return {q.x * inv, q.y * inv, q.z * inv, q.w * inv};
    }

    bool index_of(const std::vector<std::string> &names, const std::string &name, const char *kind,
                  const std::string &where, u32 &out)
    {
        // A linear search that returns the first match. The index is the name's position, which
        // matches the unit's array order because names are pushed in step.
        auto it = std::find(names.begin(), names.end(), name);
        if (it == names.end())
            return fail(where + ": no " + kind + " named '" + name + "'");
        out = u32(it - names.begin());
        return true;
    }

    // Runs `f` on each item of the array under `key`, passing "key[i]" for messages. A missing key
    // succeeds with no calls, a non-array fails, and the first false returned by `f` stops the
    // walk.
    template <typename F> bool each(const ConfigValue &root, const char *key, F &&f)
    {
        const ConfigValue *list = root.find(key);
        if (!list)
            return true;
        if (list->kind() != ConfigKind::Array)
            return fail(std::string("'") + key + "' must be an array");
        for (u32 i = 0; i < list->items().size(); ++i) {
            std::string where = std::string(key) + "[" + std::to_string(i) + "]";
            if (!f(list->items()[i], where))
                return false;
        }
        return true;
    }

    bool object(const ConfigValue &v, const std::string &where)
    {
        return v.kind() == ConfigKind::Object || fail(where + ": must be an object");
    }

    /// An object holding only the keys given: a misspelled key must not drop its value silently.
    bool known(const ConfigValue &v, std::initializer_list<const char *> keys, const std::string &where)
    {
        // Unlike object(), this does not test the kind, so the item callers check it with object()
        // first.
        const char *key = unknown_key(v, keys);
        return !key || fail(where + ": unknown key '" + key + "'");
    }

    const char *source_name = nullptr; // for the flow graph

    // Each section returns false on its first error, and every later `ok && each(...)` is then
    // skipped, so only the first error is reported.
    bool compile(const ConfigValue &root, std::vector<std::string> *out_unit_names)
    {
        std::string unreadable;
        if (find_unreadable_value(root, unreadable))
            return fail("cannot read the value of '" + unreadable + "'");
        // Every top-level key must be listed here, so a misspelled section name fails instead of
        // being skipped.
        if (!known(root, {"nodes", "meshes", "cameras", "lights", "actors", "joints", "movers", "collision_pairs",
                          "simple_animations", "simple_animation_data", "named_strings", "visibility_groups", "animated", "state_machine",
                          "flow", "lods"},
                   "unit"))
            return false;
        // The flow is compiled before the nodes. Actors and movers later resolve their targets
        // against this same `flow` object.
        if (const ConfigValue *flow = root.find("flow"))
            if (!compile_flow_source(*flow, unit.flow_graph, unit.flow_variable_defaults, error, out_unit_names,
                                     source_name))
                return false;
        bool ok = each(root, "nodes", [&](const ConfigValue &n, const std::string &where) {
            if (!object(n, where) || !known(n, {"name", "parent", "local", "position", "rotation", "scale"}, where))
                return false;
            std::string name = string_of(n, "name");
            if (name.empty())
                return fail(where + ": a node needs a name");
            // Names must be unique because later references take the first match in node_names.
            if (std::find(node_names.begin(), node_names.end(), name) != node_names.end())
                return fail(where + ": two nodes named '" + name + "'");
            if (node_names.size() >= max_unit_nodes)
                return fail(where + " '" + name + "': more nodes than a unit may have (" +
                            std::to_string(max_unit_nodes) + ")");
            u32 parent = test::no_parent;
            std::string parent_name = string_of(n, "parent");
            // Only earlier nodes are searched, so a parent must come before its child, which also
            // rules out cycles and self-parenting.
            if (!parent_name.empty() && !index_of(node_names, parent_name, "earlier node", where, parent))
                return false;
            // Only the first node is forced to be a root; later nodes without `parent` are
            // accepted as further roots.
            if (node_names.empty() && parent != test::no_parent)
                return fail(where + ": the first node must be a root");
            Matrix4x4 local = matrix4x4_identity;
            if (!pose(n, local, where))
                return false;
            unit.add_node(name.c_str(), local, parent);
            node_names.push_back(name);
            return true;
        });
        ok = ok && each(root, "meshes", [&](const ConfigValue &m, const std::string &where) {
            test::UnitSourceMesh mesh;
            // The mesh's node must be a node already read. compile_unit_mesh_geometry receives the
            // node names and the unit along with the mesh.
            if (!object(m, where) || !known(m, {"name", "node", "flags", "words", "box", "material", "geometry"}, where) ||
                !index_of(node_names, string_of(m, "node"), "node", where, mesh.node) ||
                !words(m, "words", mesh.words, 2, where) ||
                !compile_unit_mesh_geometry(m, node_names, unit, mesh, where, error))
                return false;
            mesh.name_id = name_id(string_of(m, "name"));
            // flags defaults to 1 when it is absent or is neither an integer nor a boolean.
            mesh.flags = integer_of(m, "flags", 1);
            unit.meshes.push_back(mesh);
            // Pushed even when the name is empty, so mesh_names stays index-aligned with
            // unit.meshes for LODs and visibility groups.
            mesh_names.push_back(string_of(m, "name"));
            return true;
        });
        // LODs are read after all meshes so that they can name any of them.
        ok = ok && compile_unit_lods(root, node_names, mesh_names, unit, error);
        ok = ok && each(root, "cameras", [&](const ConfigValue &c, const std::string &where) {
            test::UnitSourceCamera camera;
            // The raw `settings` words are read first. near, far and fov then overwrite words 0, 1
            // and 2 with their float bits, so a named value wins over a raw word.
            if (!object(c, where) || !known(c, {"name", "node", "settings", "near", "far", "fov"}, where) ||
                !index_of(node_names, string_of(c, "node"), "node", where, camera.node) ||
                !words(c, "settings", camera.settings, 3, where) || !named_float(c, "near", camera.settings[0], where) ||
                !named_float(c, "far", camera.settings[1], where) || !named_float(c, "fov", camera.settings[2], where))
                return false;
            camera.name_id = name_id(string_of(c, "name"));
            unit.cameras.push_back(camera);
            return true;
        });
        ok = ok && each(root, "lights", [&](const ConfigValue &l, const std::string &where) {
            test::UnitSourceLight light;
            // As with cameras, raw `settings` are read before light_values, which overwrites them
            // with the named values.
            if (!object(l, where) ||
                !known(l, {"name", "node", "settings", "type", "color", "falloff", "shading", "spot_angle"}, where) ||
                !index_of(node_names, string_of(l, "node"), "node", where, light.node) ||
                !words(l, "settings", light.settings, 9, where) || !light_values(l, light.settings, where))
                return false;
            light.name_id = name_id(string_of(l, "name"));
            unit.lights.push_back(light);
            return true;
        });
        ok = ok && each(root, "actors", [&](const ConfigValue &a, const std::string &where) {
            test::UnitSourceActor actor;
            // Flow targets are checked before the node lookup, so an actor with both a bad target
            // and an unknown node reports the target.
            if (!object(a, where) ||
                !known(a, {"name", "node", "template", "create", "shapes", "local", "position", "rotation", "scale",
                           "touch", "trigger"},
                       where) ||
                !flow_targets(root, a, actor.flow_targets, where) ||
                !index_of(node_names, string_of(a, "node"), "node", where, actor.node) ||
                !pose(a, actor.pose, where))
                return false;
            actor.name_id = name_id(string_of(a, "name"));
            actor.actor_template = name_id(string_of(a, "template"));
            // Any nonzero or true `create` is stored as 1, and an absent one means 1.
            actor.create = u8(integer_of(a, "create", 1) ? 1 : 0);
            bool shapes_ok = each(a, "shapes", [&](const ConfigValue &s, const std::string &shape_where) {
                test::UnitSourceShape shape;
                // Shape messages read like "actors[2].shapes[0]".
                std::string w = where + "." + shape_where;
                if (!object(s, w) ||
                    !known(s, {"kind", "material", "template", "parameters", "mesh", "points", "triangles", "local",
                               "position", "rotation", "scale"},
                           w) ||
                    !pose(s, shape.pose, w))
                    return false;
                // The kind is resolved before the parameters and mesh data, which are read
                // according to it.
                if (!shape_kind(s, shape.kind, w))
                    return false;
                shape.material = name_id(string_of(s, "material"));
                shape.shape_template = name_id(string_of(s, "template"));
                // compile_shape_mesh receives the root's raw `meshes` array and the node names,
                // not the compiled meshes.
                if (!compile_shape_parameters(s, shape.kind, shape.parameters, w, error) ||
                    !compile_shape_mesh(s, shape.kind, root.find("meshes"), node_names, shape.mesh_data, w, error))
                    return false;
                actor.shapes.push_back(shape);
                return true;
            });
            if (!shapes_ok)
                return false;
            unit.actors.push_back(actor);
            // Pushed only after the shapes succeed and in step with unit.actors, so joints and
            // collision pairs can only index actors that were added.
            actor_names.push_back(string_of(a, "name"));
            return true;
        });
        ok = ok && each(root, "joints", [&](const ConfigValue &j, const std::string &where) {
            test::UnitSourceJoint joint;
            if (!object(j, where) || !compile_joint_source(j, joint.joint, joint.create, where, error))
                return false;
            if (const ConfigValue *actors = array_of(j, "actors")) {
                // Only the first two names are used, one for each end of the joint; further
                // entries are ignored.
                for (u32 i = 0; i < actors->items().size() && i < 2; ++i) {
                    std::string name = actors->items()[i].kind() == ConfigKind::String ? actors->items()[i].to_string() : "";
                    u32 index = 0;
                    // The index is computed only to prove that the actor was defined earlier. An
                    // empty or non-string entry skips that check.
                    if (!name.empty() && !index_of(actor_names, name, "actor", where, index))
                        return false;
                    // The joint stores the actor's 32-bit name id in word 2 or 3, not its index,
                    // and an empty name writes 0.
                    joint.joint.words[2 + i] = name_id(name);
                }
            }
            unit.joints.push_back(joint);
            return true;
        });
        ok = ok && each(root, "movers", [&](const ConfigValue &m, const std::string &where) {
            MoverTemplate mover;
            // Mover flow targets resolve against the same flow object as the actors' targets.
            if (!compile_mover_source(m, root.find("flow"), mover, where, error))
                return false;
            unit.movers.push_back(mover);
            return true;
        });
        ok = ok && each(root, "collision_pairs", [&](const ConfigValue &p, const std::string &where) {
            if (p.kind() != ConfigKind::Array || p.items().size() != 2)
                return fail(where + ": a collision pair is two actor names");
            for (u32 i = 0; i < 2; ++i) {
                u32 index = 0;
                std::string name = p.items()[i].kind() == ConfigKind::String ? p.items()[i].to_string() : "";
                if (!index_of(actor_names, name, "actor", where, index))
                    return false;
                // Both indices are appended flat, so pair k occupies entries 2k and 2k+1 of
                // collision_pairs.
                unit.collision_pairs.push_back(index);
            }
            return true;
        });
        ok = ok && each(root, "simple_animations", [&](const ConfigValue &a, const std::string &where) {
            test::UnitSourceSimpleAnimation animation;
            if (!object(a, where) || !known(a, {"name", "nodes"}, where))
                return false;
            animation.name_id = name_id(string_of(a, "name"));
            bool nodes_ok = each(a, "nodes", [&](const ConfigValue &n, const std::string &node_where) {
                u32 index = 0;
                std::string name = n.kind() == ConfigKind::String ? n.to_string() : "";
                if (!index_of(node_names, name, "node", where + "." + node_where, index))
                    return false;
                animation.nodes.push_back(index);
                return true;
            });
            if (!nodes_ok)
                return false;
            // Two animations with one id are refused, including two unnamed ones since both get id
            // 0. This keeps the binary search served by the sort below unambiguous.
            for (const auto &other : unit.simple_animations)
                if (other.name_id == animation.name_id)
                    return fail(where + ": two simple animations of one name");
            unit.simple_animations.push_back(animation);
            return true;
        });
        if (const ConfigValue *data = root.find("simple_animation_data")) {
            u32 tracks = 0;
            // The `ok &&` guard skips the data once an earlier section has failed. `tracks`
            // receives the track count checked below.
            if (ok && !compile_animation_config(*data, "simple_animation_data", unit.simple_animation_data, error,
                                                &tracks))
                return false;
            // Track k poses node k of the group that plays it; a track that names its node
            // names one of the unit's (groups may share the data, so not a group's node k).
            const ConfigValue *data_tracks = array_of(*data, "tracks");
            // A track that names a node is checked against all of the unit's nodes, because the
            // data may be shared by several groups.
            for (u32 k = 0; ok && data_tracks && k < data_tracks->items().size(); ++k) {
                const std::string node = string_of(data_tracks->items()[k], "node");
                if (!node.empty() && std::find(node_names.begin(), node_names.end(), node) == node_names.end())
                    return fail("simple_animation_data: tracks[" + std::to_string(k) + "] names the node '" + node +
                                "', which the unit does not have");
            }
            // Each group must have at least as many nodes as there are tracks: with 3 tracks, a
            // group of 2 nodes fails.
            for (const auto &group : unit.simple_animations)
                if (ok && group.nodes.size() < tracks)
                    return fail("simple_animation_data: " + std::to_string(tracks) +
                                " tracks, more than a simple animation group has nodes");
        }
        // Looked up by binary search on the id.
        std::sort(unit.simple_animations.begin(), unit.simple_animations.end(),
                  [](const auto &a, const auto &b) { return a.name_id < b.name_id; });
        // Each entry keeps its strings in source order, and a non-string item fails instead of
        // being converted.
        ok = ok && each(root, "named_strings", [&](const ConfigValue &n, const std::string &where) {
            test::UnitSourceNamedStrings entry;
            if (!object(n, where) || !known(n, {"name", "strings"}, where))
                return false;
            entry.name_id = name_id(string_of(n, "name"));
            bool strings_ok = each(n, "strings", [&](const ConfigValue &s, const std::string &string_where) {
                if (s.kind() != ConfigKind::String)
                    return fail(where + "." + string_where + ": must be a string");
                entry.strings.push_back(s.to_string());
                return true;
            });
            if (!strings_ok)
                return false;
            unit.named_strings.push_back(entry);
            return true;
        });
        ok = ok && each(root, "visibility_groups", [&](const ConfigValue &g, const std::string &where) {
            test::UnitSourceVisibilityGroup group;
            if (!object(g, where) || !known(g, {"name", "meshes"}, where))
                return false;
            group.name_id = name_id(string_of(g, "name"));
            // Members are mesh indices resolved by name through mesh_names.
            bool meshes_ok = each(g, "meshes", [&](const ConfigValue &m, const std::string &mesh_where) {
                u32 index = 0;
                std::string name = m.kind() == ConfigKind::String ? m.to_string() : "";
                if (!index_of(mesh_names, name, "mesh", where + "." + mesh_where, index))
                    return false;
                group.members.push_back(index);
                return true;
            });
            if (!meshes_ok)
                return false;
            unit.visibility_groups.push_back(group);
            return true;
        });
        if (!ok)
            return false;
        // Read only after every section has passed. `animated` may be written as true or as a
        // nonzero integer.
        unit.animated = u8(integer_of(root, "animated", 0) ? 1 : 0);
        unit.state_machine = string_of(root, "state_machine");
        // Only an animated unit gets the blender a state machine drives: without the flag the
        // machine is never created, and the unit stands still without a word.
        if (!unit.state_machine.empty() && !unit.animated)
            return fail("the unit has a state_machine ('" + unit.state_machine +
                        "') but is not animated = true, so the machine would never run; add animated = true "
                        "(an animated unit also needs its bones, <unit name>.bones)");
        return true;
    }
};

} // namespace

bool compile_unit_source(const char *text, u64 size, std::vector<u8> &out_bytes, std::string &out_error,
                         std::vector<std::string> *out_unit_names, const char *source_name)
{
    std::string word;
    u32 line = 0;
    // The scan runs on the raw text before parsing, so the error can give a line number.
    if (find_unreadable_word(text, size, word, line)) {
        // The parser would skip it (or read it as something else): refuse it, with its line.
        out_error = std::to_string(line) + ": cannot read the value '" + word + "' (texts need quotes)";
        return false;
    }
    ConfigValue *root = create_config_root(default_allocator());
    parse_config_text(text, text + size, *root);
    Compiler compiler;
    compiler.source_name = source_name;
    bool ok = compiler.compile(*root, out_unit_names);
    // The tree is freed before the result is looked at. The error text is held by the compiler,
    // not by the tree.
    destroy_config_root(root);
    if (!ok) {
        out_error = with_source_line(text, size, compiler.error);
        return false;
    }
    // The bytes are built from compiler.unit only after every check has passed.
    out_bytes = test::write_unit_resource(compiler.unit);
    // What the engine would refuse must not build: read the bytes back through its reader.
    UnitResource *read = read_unit_resource(out_bytes.data(), out_bytes.size(), default_allocator());
    if (!read) {
        out_error = "the engine's unit reader refuses the compiled unit (its reason is logged above)";
        return false;
    }
    // The read-back resource only proves that the bytes load. It is freed at once, and out_bytes
    // is what the caller keeps.
    destroy_unit_resource(read, default_allocator());
    return true;
}

} // namespace tallow
