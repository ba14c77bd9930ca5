/*
 * Turns level source text into level resource bytes. The raw text is first screened for words the
 * parser cannot read, then parsed into a config tree that LevelCompiler walks, filling a
 * test::LevelSource section by section and keeping only the first error. The navigation mesh and
 * the flow graph are compiled first, and the flow's node names are indexed so that unit bindings
 * and triggers can refer to nodes by name. Units are read before lights because lights name units.
 * The finished source is written with the test writer and read back through the engine's level
 * reader, and any refusal there fails the compile.
 */
#include "tools/world/level_compiler.h"

#include "ai/nav_mesh.h"
#include "foundation/config/config_text_parser.h"
#include "foundation/config/config_value.h"
#include "foundation/memory/memory_globals.h"
#include "foundation/strings/name_id.h"
#include "render/world/render_light.h"
#include "tests/support/writers/level_writer.h"
#include "tools/world/flow_compiler.h"
#include "tools/ai/nav_mesh_compiler.h"
#include "tools/source_check.h"
#include "world/flow/flow.h"
#include "world/levels/level.h"

#include <cstring>
#include <map>

namespace tallow {

namespace {

// Holds the level being built and the name tables that later sections look up. unit_names and
// flow_nodes are filled as sections are read and never cleared, so one instance compiles one
// source.
struct LevelCompiler {
    test::LevelSource level;
    std::string error;
    // Maps a unit's `name` to its index in level.units. Only named units are entered, so an
    // unnamed unit cannot be the target of a light override.
    std::map<std::string, u32> unit_names;
    // Filled only after compile_flow_source has succeeded, so bindings and triggers always resolve
    // against a graph that compiled.
    std::map<std::string, u32> flow_nodes; // node name -> index, from the flow source
    const char *source_name = nullptr;     // for the flow graph

    // Keeps the first message only, so the error reported is the one that stopped compilation. It
    // returns false so that a check can end with `return fail(...)`.
    bool fail(const std::string &what)
    {
        if (error.empty())
            error = what;
        return false;
    }
    /// An object holding only the keys given: a misspelled key must not drop its value silently.
    bool known(const ConfigValue &v, std::initializer_list<const char *> keys, const std::string &where)
    {
        if (v.kind() != ConfigKind::Object)
            return fail(where + ": must be an object");
        const char *key = unknown_key(v, keys);
        return !key || fail(where + ": unknown key '" + key + "'");
    }
    static bool is_number(const ConfigValue &v)
    {
        return v.kind() == ConfigKind::Integer || v.kind() == ConfigKind::Float;
    }
    // Reads exactly `n` numbers into `out`. An absent key succeeds and leaves `out` as the caller
    // set it, which is how defaults such as an identity rotation survive. For example, position =
    // [0 0 2] with n = 3 gives {0, 0, 2}, while [0 0] or [0 0 "a"] fails.
    bool numbers(const ConfigValue &object, const char *key, f32 *out, u32 n, const std::string &where)
    {
        const ConfigValue *v = object.find(key);
        if (!v)
            return true;
        if (v->kind() != ConfigKind::Array || v->items().size() != n)
            return fail(where + ": '" + key + "' must be " + std::to_string(n) + " numbers");
        for (u32 i = 0; i < n; ++i) {
            if (!is_number(v->items()[i]))
                return fail(where + ": '" + key + "' must hold numbers");
            out[i] = v->items()[i].to_float();
        }
        return true;
    }
    // An absent key and a non-string value both give an empty string, so callers treat a wrongly
    // typed name the same as a missing one.
    static std::string text(const ConfigValue &object, const char *key)
    {
        const ConfigValue *v = object.find(key);
        return v && v->kind() == ConfigKind::String ? v->to_string() : std::string();
    }
    // An empty name maps to id 0 rather than to a hash, so a name field that is left out writes a
    // zero id.
    static u32 id32(const std::string &s) { return s.empty() ? 0 : NameId32(s.c_str()).value(); }
    static u64 id64(const std::string &s) { return s.empty() ? 0 : NameId64(s.c_str()).value(); }
    // A missing key returns null without error. A wrong kind records an error and also returns
    // null, so the caller skips the section either way, and the final error.empty() check in
    // compile catches the failure.
    const ConfigValue *array(const ConfigValue &root, const char *key)
    {
        const ConfigValue *v = root.find(key);
        if (v && v->kind() != ConfigKind::Array) {
            fail(std::string("'") + key + "' must be an array");
            return nullptr;
        }
        return v;
    }
    // Resolves a flow node name through flow_nodes, so it finds nodes only when the level has a
    // flow object that compiled.
    bool node_index(const std::string &name, const std::string &where, u32 &out)
    {
        auto it = flow_nodes.find(name);
        if (it == flow_nodes.end())
            return fail(where + ": the level flow has no node named '" + name + "'");
        out = it->second;
        return true;
    }

    // Converts a flat `data` object into script data entries. Each entry has a one-element path
    // (the key's 32-bit id) and a kind tag: 1 for a boolean, 2 for a number stored as a float, 3
    // for text. Nested objects and arrays are refused, and an absent `data` adds nothing and
    // succeeds.
    bool script_data(const ConfigValue *data, const std::string &where, std::vector<test::LevelSourceScriptData> &out)
    {
        if (!data)
            return true;
        if (data->kind() != ConfigKind::Object)
            return fail(where + ": 'data' must be an object");
        for (auto &m : data->members()) {
            test::LevelSourceScriptData e;
            e.path = {id32(m.key.c_str())};
            switch (m.value.kind()) {
            case ConfigKind::Bool:
                e.kind = 1, e.value = m.value.to_bool();
                break;
            case ConfigKind::Integer:
            case ConfigKind::Float:
                e.kind = 2, e.number = m.value.to_float();
                break;
            case ConfigKind::String:
                e.kind = 3, e.text = m.value.to_string();
                break;
            default:
                return fail(where + ": data '" + m.key.c_str() + "' must be a boolean, a number or a text");
            }
            out.push_back(e);
        }
        return true;
    }

    // Reads the sections in the order the lookups need: the flow graph before units and triggers,
    // which bind to its nodes, and units before lights, which name them. Each failing step returns
    // at once with error already set by fail or by the called compiler.
    bool compile(const ConfigValue &root, std::vector<std::string> *out_unit_names)
    {
        // Values the parser stored but could not interpret are reported by their key here, before
        // any typed reader below sees them.
        std::string unreadable;
        if (find_unreadable_value(root, unreadable))
            return fail("cannot read the value of '" + unreadable + "'");
        // Listing every top-level key makes a misspelled section name an error instead of a
        // silently missing section.
        if (!known(root, {"units", "data", "lights", "triggers", "particles", "splines", "flow", "navigation_mesh"},
                   "level"))
            return false;
        // The navigation mesh compiler writes straight into level.navigation_mesh and into the
        // shared error string.
        if (const ConfigValue *mesh = root.find("navigation_mesh"))
            if (!compile_nav_mesh(*mesh, level.navigation_mesh, error))
                return false;
        if (const ConfigValue *flow = root.find("flow")) {
            if (!compile_flow_source(*flow, level.flow_graph, level.flow_defaults, error, out_unit_names, source_name))
                return false;
            // Node indices come from positions in the `nodes` array, so item i becomes node i.
            if (const ConfigValue *nodes = flow->find("nodes"))
                for (u32 i = 0; i < nodes->items().size(); ++i)
                    flow_nodes[text(nodes->items()[i], "name")] = i;
        }
        if (const ConfigValue *units = array(root, "units")) {
            for (const ConfigValue &u : units->items()) {
                std::string name = text(u, "name"), where = "unit '" + name + "'";
                if (!known(u, {"name", "unit", "material", "position", "rotation", "data", "bind", "map"}, where))
                    return false;
                // The index recorded is the size before the push_back below, that is, the position
                // this unit will take. A repeated non-empty name fails, while unnamed units may
                // repeat.
                if (!name.empty() && !unit_names.emplace(name, u32(level.units.size())).second)
                    return fail(where + " is defined twice");
                test::LevelSourceUnit record;
                record.name = id64(text(u, "unit"));
                // The id64 of an empty or missing `unit` is 0, which is how a unit without a
                // resource name is caught.
                if (!record.name)
                    return fail(where + ": 'unit' names no unit resource");
                if (out_unit_names)
                    out_unit_names->push_back(text(u, "unit"));
                record.material = id64(text(u, "material"));
                if (!numbers(u, "position", record.position, 3, where) ||
                    !numbers(u, "rotation", record.rotation, 4, where))
                    return false;
                // One script-data list is added for every unit, even when `data` is absent, so
                // unit_script_data stays index-aligned with level.units.
                level.unit_script_data.emplace_back();
                if (!script_data(u.find("data"), where, level.unit_script_data.back()))
                    return false;
                // The presence of `bind` decides whether a binding is made. Its text is then
                // looked up, and a non-string value reads as an empty name.
                if (u.find("bind")) {
                    u32 node;
                    if (!node_index(text(u, "bind"), where, node))
                        return false;
                    const ConfigValue *map = u.find("map");
                    // The binding stores the unit's coming index (units.size() before the push
                    // below), the node index, and the map flag as 1 or 0.
                    level.bindings.push_back({u32(level.units.size()), node, map && map->to_bool() ? 1u : 0u});
                }
                level.units.push_back(record);
            }
        }
        if (!script_data(root.find("data"), "level", level.level_script_data))
            return false;
        if (const ConfigValue *lights = array(root, "lights")) {
            for (const ConfigValue &l : lights->items()) {
                test::LevelSourceLight light;
                if (!known(l, {"unit", "light", "properties"}, "light override"))
                    return false;
                auto it = unit_names.find(text(l, "unit"));
                if (it == unit_names.end())
                    return fail("light override: no unit named '" + text(l, "unit") + "'");
                light.unit = it->second;
                light.light_name = id32(text(l, "light"));
                // Zero-filled, so an absent `properties` key leaves all ten values at 0.
                f32 properties[10] = {};
                if (!numbers(l, "properties", properties, 10, "light override"))
                    return false;
                // Nine floats, then the type: a whole word the renderer compares with its
                // light types, never the bits of a float.
                const f32 type = properties[9];
                // This is an exact float comparison: a type of 1.5 matches none of the three and
                // fails instead of being truncated to 1.
                if (!(type == light_omni || type == light_spot || type == light_directional))
                    return fail("light override: the tenth property is the light type, 0 (omni), 1 (spot) or 2 "
                                "(directional)");
                LightBlock block;
                const f32 *v = properties;
                block.color[0] = v[0], block.color[1] = v[1], block.color[2] = v[2];
                block.falloff_start = v[3], block.falloff_end = v[4];
                // properties[5] to properties[8] fill word6, word7, spot_angle and word9 in that
                // order.
                block.word6 = v[5], block.word7 = v[6], block.spot_angle = v[7], block.word9 = v[8];
                block.type = u32(type);
                // Ties the byte copy below to both sizes, so a change to LightBlock or to the
                // properties field stops the build instead of copying a mismatched block.
                static_assert(sizeof block == sizeof light.properties);
                memcpy(light.properties, &block, sizeof block);
                level.lights.push_back(light);
            }
        }
        if (const ConfigValue *triggers = array(root, "triggers")) {
            for (const ConfigValue &t : triggers->items()) {
                test::LevelSourceTrigger trigger;
                if (!known(t, {"node", "position", "rotation", "box", "actor_template", "shape_template"}, "trigger"))
                    return false;
                // Position defaults to the origin and rotation to identity when the keys are left
                // out. `box` keeps the record's own value when absent.
                f32 p[3] = {0, 0, 0}, q[4] = {0, 0, 0, 1};
                // A trigger without `node` looks up an empty name.
                if (!node_index(text(t, "node"), "trigger", trigger.node) || !numbers(t, "position", p, 3, "trigger") ||
                    !numbers(t, "rotation", q, 4, "trigger") || !numbers(t, "box", trigger.box, 3, "trigger"))
                    return false;
                trigger.pose = pose_from_quaternion({q[0], q[1], q[2], q[3]}, {p[0], p[1], p[2]});
                trigger.actor_template = id32(text(t, "actor_template"));
                trigger.shape_template = id32(text(t, "shape_template"));
                level.triggers.push_back(trigger);
            }
        }
        if (const ConfigValue *particles = array(root, "particles")) {
            for (const ConfigValue &p : particles->items()) {
                test::LevelSourceParticles effect;
                // An empty or missing effect name gives id 0 and is not refused, unlike a unit's
                // resource name.
                if (!known(p, {"effect", "position", "rotation"}, "particles"))
                    return false;
                effect.effect = id64(text(p, "effect"));
                if (!numbers(p, "position", effect.position, 3, "particles") ||
                    !numbers(p, "rotation", effect.rotation, 4, "particles"))
                    return false;
                level.particles.push_back(effect);
            }
        }
        if (const ConfigValue *splines = array(root, "splines")) {
            for (const ConfigValue &s : splines->items()) {
                test::LevelSourceSpline spline;
                if (!known(s, {"name", "points"}, "spline"))
                    return false;
                spline.name = id32(text(s, "name"));
                // A `points` value that is not an array is ignored, not reported. Each point's
                // three coordinates are appended flat, so [[0 0 0] [1 0 0]] yields six floats.
                const ConfigValue *points = s.find("points");
                if (points && points->kind() == ConfigKind::Array)
                    for (const ConfigValue &point : points->items()) {
                        if (point.kind() != ConfigKind::Array || point.items().size() != 3)
                            return fail("spline '" + text(s, "name") + "': a point must be [x y z]");
                        for (const ConfigValue &c : point.items())
                            spline.points.push_back(c.to_float());
                    }
                level.splines.push_back(spline);
            }
        }
        // This also fails when array() recorded an error for a wrongly typed section, because that
        // section was then skipped like an absent one.
        return error.empty();
    }
};

} // namespace

bool compile_level_source(const char *text, u64 size, std::vector<u8> &out_bytes, std::string &out_error,
                          std::vector<std::string> *out_unit_names, const char *source_name)
{
    std::string word;
    u32 line = 0;
    // The scan runs on the raw text before parsing, so the error can carry a source line number.
    if (find_unreadable_word(text, size, word, line)) {
        // The parser would skip it (or read it as something else): refuse it, with its line.
        out_error = std::to_string(line) + ": cannot read the value '" + word + "' (texts need quotes)";
        return false;
    }
    ConfigValue *root = create_config_root(default_allocator());
    parse_config_text(text, text + size, *root);
    LevelCompiler c;
    c.source_name = source_name;
    bool ok = c.compile(*root, out_unit_names);
    // The tree is destroyed before the result is examined. The error text is held in c and does
    // not refer into the tree.
    destroy_config_root(root);
    if (!ok) {
        out_error = with_source_line(text, size, c.error);
        return false;
    }
    out_bytes = test::write_level_resource(c.level);
    // What the engine would refuse must not build: read the bytes back through its reader,
    // with the navigation-mesh reader the engine installs, so the level's mesh is read too.
    install_level_nav_mesh_reader();
    LevelResource *read = read_level_resource(out_bytes.data(), out_bytes.size(), default_allocator());
    if (!read) {
        out_error = "the engine's level reader refuses the compiled level (its reason is logged above)";
        return false;
    }
    // The read-back copy only proves that the bytes load. It is freed at once, and out_bytes is
    // what the caller keeps.
    destroy_level_resource(read, default_allocator());
    return true;
}

} // namespace tallow
