/*
 * Compiles the physics keys of a unit source into the words and bytes the physics world reads:
 * shape size words, cooked collision meshes, joint templates and mover templates. Each public
 * function checks its ConfigValue input key by key and returns false at the first problem, with
 * the message kept in the shared error string. The anonymous-namespace helpers read fixed-size
 * number arrays, vector pairs and lists of triples, and reject anything that is not a finite
 * number. Mesh shapes get their geometry either from a named entry of the unit's mesh list
 * (through unit_mesh_collision_geometry) or from inline points and triangles. That geometry is
 * then checked for counts and, for hulls, for volume before it is cooked.
 */
#include "tools/world/unit_physics_compiler.h"

#include "foundation/config/config_value.h"
#include "foundation/strings/name_id.h"
#include "platform/physics/cooked_mesh.h"
#include "tests/support/writers/physics_properties_writer.h"
#include "tools/source_check.h"
#include "tools/world/flow_compiler.h"
#include "tools/world/unit_mesh_compiler.h"

#include <cfloat>
#include <cmath>
#include <cstring>

namespace tallow {

namespace {

// Keeps only the first message, so a later failure deeper in a chain cannot replace the cause
// already reported. Returning false lets callers write `return fail(...)`.
bool fail(std::string &error, const std::string &what)
{
    if (error.empty())
        error = what;
    return false;
}

// Integers and floats both count, so `radius = 1` is read the same as `radius = 1.0`.
bool is_number(const ConfigValue &v) { return v.kind() == ConfigKind::Integer || v.kind() == ConfigKind::Float; }

/// `n` numbers under `key` (absent: unchanged). Finite numbers only.
bool numbers(const ConfigValue &object, const char *key, f32 *out, u32 n, const std::string &where, std::string &error)
{
    const ConfigValue *v = object.find(key);
    if (!v)
        return true;
    // With n == 1, a bare number and a one-element array are both accepted: `height = 1.8` and
    // `height = [1.8]` give the same value.
    if (n == 1 && is_number(*v)) {
        out[0] = v->to_float();
    } else {
        if (v->kind() != ConfigKind::Array || v->items().size() != n)
            return fail(error, where + ": '" + key + "' must be " + (n == 1 ? "a number" : "an array of " + std::to_string(n) + " numbers"));
        for (u32 i = 0; i < n; ++i) {
            if (!is_number(v->items()[i]))
                return fail(error, where + ": '" + key + "' must hold numbers");
            out[i] = v->items()[i].to_float();
        }
    }
    // The check runs after the values are stored, so it also covers the bare-number path. A false
    // return may therefore leave `out` partly or fully overwritten.
    for (u32 i = 0; i < n; ++i)
        if (!std::isfinite(out[i]))
            return fail(error, where + ": '" + key + "' must hold finite numbers");
    return true;
}

bool vector_into(const ConfigValue &object, const char *key, JointTemplate &t, u32 word, const std::string &where,
                 std::string &error)
{
    // numbers with n = 3 either fails or writes all three entries, so v is fully set before
    // set_vector reads it.
    f32 v[3];
    if (!object.find(key))
        return true;
    if (!numbers(object, key, v, 3, where, error))
        return false;
    t.set_vector(word, {v[0], v[1], v[2]});
    return true;
}

/// A pair of vectors `[[x y z] [x y z]]` into words `first` and `first + 3`.
bool vector_pair_into(const ConfigValue &object, const char *key, JointTemplate &t, u32 first, const std::string &where,
                      std::string &error)
{
    const ConfigValue *v = object.find(key);
    if (!v)
        return true;
    // The outer list and each inner list are checked for shape before anything is written. A
    // malformed second vector can still follow a first one already stored.
    if (v->kind() != ConfigKind::Array || v->items().size() != 2)
        return fail(error, where + ": '" + key + "' must be two vectors [[x y z] [x y z]]");
    for (u32 k = 0; k < 2; ++k) {
        const ConfigValue &item = v->items()[k];
        if (item.kind() != ConfigKind::Array || item.items().size() != 3)
            return fail(error, where + ": '" + key + "' must be two vectors [[x y z] [x y z]]");
        f32 xyz[3];
        for (u32 i = 0; i < 3; ++i) {
            if (!is_number(item.items()[i]) || !std::isfinite(item.items()[i].to_float()))
                return fail(error, where + ": '" + key + "' must hold finite numbers");
            xyz[i] = item.items()[i].to_float();
        }
        // A vector takes three words, so the second vector goes three words after the first. For
        // example, local_anchors with first = 19 writes words 19 and 22.
        t.set_vector(first + 3 * k, {xyz[0], xyz[1], xyz[2]});
    }
    return true;
}

bool numbers_into(const ConfigValue &object, const char *key, JointTemplate &t, u32 first, u32 n,
                  const std::string &where, std::string &error)
{
    if (!object.find(key))
        return true;
    // The buffer holds three, so callers pass n of 1 to 3. Word first + i gets the i-th number;
    // revolute "spring" at 36 fills 36, 37 and 38.
    f32 v[3];
    if (!numbers(object, key, v, n, where, error))
        return false;
    for (u32 i = 0; i < n; ++i)
        t.set_number(first + i, v[i]);
    return true;
}

/// A list of `[x y z]` (width 3) or `[a b c]` entries under `key` into `out` (flattened).
bool triples(const ConfigValue &object, const char *key, std::vector<f32> &out, const std::string &where,
             std::string &error)
{
    const ConfigValue *v = object.find(key);
    if (!v)
        return true;
    // Entries are appended without clearing `out`, three floats each. For example, [[0 0 0] [4 0
    // 0]] adds six floats, and an absent key adds none.
    if (v->kind() != ConfigKind::Array)
        return fail(error, where + ": '" + key + "' must be a list of [x y z]");
    for (const ConfigValue &item : v->items()) {
        if (item.kind() != ConfigKind::Array || item.items().size() != 3)
            return fail(error, where + ": each of '" + key + "' must be three numbers");
        for (const ConfigValue &n : item.items()) {
            if (!is_number(n) || !std::isfinite(n.to_float()))
                return fail(error, where + ": '" + key + "' must hold finite numbers");
            out.push_back(n.to_float());
        }
    }
    return true;
}

/// True when the points span a volume: a tetrahedron of them has a height above a
/// millionth of their extent. (Flat points make a hull without mass or inside.)
bool spans_volume(const std::vector<Vector3> &p)
{
    // Returns the index and value of the point that maximises `distance`. Ties keep the earlier
    // index. p must be non-empty; compile_shape_mesh calls this only with at least 4 points.
    auto farthest = [&](auto &&distance) {
        u64 best = 0;
        f32 d = -1;
        for (u64 i = 0; i < p.size(); ++i)
            if (f32 di = distance(p[i]); di > d)
                d = di, best = i;
        return std::pair{best, d};
    };
    const Vector3 a = p[0];
    // b is the point farthest from p[0]. A zero distance means every point coincides with a.
    auto [bi, ab] = farthest([&](Vector3 q) { return length(q - a); });
    const Vector3 b = p[bi];
    if (!(ab > 0))
        return false;
    // The cross product's length is |ab| times q's distance from line ab, so c is the point
    // farthest off that line. Zero means all points are collinear.
    auto [ci, c_off] = farthest([&](Vector3 q) { return length(cross(b - a, q - a)); });
    const Vector3 n = cross(b - a, p[ci] - a);
    if (!(c_off > 0))
        return false;
    // Worked example: for the header's hull [-1 -1 0] [1 -1 0] [1 1 0] [-1 1 0] [0 0 1], b =
    // (1,1,0) with ab ≈ 2.83. Then c = (1,-1,0) and n = (0,0,-4), so the apex's height is 1, well
    // above 2.83e-6.
    const f32 height = farthest([&](Vector3 q) { return std::fabs(dot(n, q - a)) / length(n); }).second;
    return height > 1e-6f * ab;
}

} // namespace

bool compile_shape_mesh(const ConfigValue &shape, u32 kind, const ConfigValue *meshes,
                        const std::vector<std::string> &node_names, std::vector<u8> &out_cooked,
                        const std::string &where, std::string &error)
{
    // Cleared first, so other kinds and every failure leave no stale bytes from an earlier call.
    out_cooked.clear();
    const ConfigValue *mesh = shape.find("mesh");
    const bool inline_points = shape.find("points") != nullptr, has_triangles = shape.find("triangles") != nullptr;
    // Only triangle_mesh (3) and convex_mesh (4) may carry geometry. Any other kind with these
    // keys fails; without them it succeeds with empty bytes.
    if (kind != 3 && kind != 4) {
        if (mesh || inline_points || has_triangles)
            return fail(error, where + ": only triangle_mesh and convex_mesh shapes take 'mesh', 'points' or "
                                       "'triangles'");
        return true;
    }
    const char *kind_name = kind == 3 ? "triangle_mesh" : "convex_mesh";
    if (!mesh && !inline_points)
        return fail(error, where + ": a " + kind_name + " shape needs its geometry: 'mesh' (a mesh of the unit) or "
                                   "'points'");
    if (mesh && (inline_points || has_triangles))
        return fail(error, where + ": a shape's geometry is a 'mesh' or 'points', not both");
    std::vector<Vector3> points;
    std::vector<u32> indices;
    if (mesh) {
        const std::string name = mesh->kind() == ConfigKind::String ? mesh->to_string() : "";
        const ConfigValue *entry = nullptr;
        // The loop does not stop at a match, so if names repeat the last matching entry is used.
        if (meshes && meshes->kind() == ConfigKind::Array)
            for (const ConfigValue &m : meshes->items())
                if (const ConfigValue *n = m.find("name"); n && n->kind() == ConfigKind::String && name == n->to_string())
                    entry = &m;
        if (!entry)
            return fail(error, where + ": no mesh named '" + name + "'");
        // The mesh's name is added to `where` so geometry errors say which mesh they came from.
        if (!unit_mesh_collision_geometry(*entry, node_names, points, indices, where + " (mesh '" + name + "')",
                                          error))
            return false;
    } else {
        if (kind == 4 && has_triangles)
            return fail(error, where + ": a convex_mesh is the hull of its 'points' and takes no 'triangles'");
        std::vector<f32> xyz, abc;
        if (!triples(shape, "points", xyz, where, error) || !triples(shape, "triangles", abc, where, error))
            return false;
        // triples only appends whole triples, so xyz.size() is a multiple of three here.
        for (u64 i = 0; i + 2 < xyz.size(); i += 3)
            points.push_back({xyz[i], xyz[i + 1], xyz[i + 2]});
        for (f32 i : abc) {
            // An index must be a whole number inside the point range. With 4 points, 3 passes,
            // while 4, -1 and 1.5 all fail.
            if (i < 0 || i >= f32(points.size()) || i != f32(u32(i)))
                return fail(error, where + ": triangle index " + std::to_string(i) + " names none of the " +
                                       std::to_string(points.size()) + " points");
            indices.push_back(u32(i));
        }
    }
    // Inline points were already checked by triples; this check matters for positions taken from a
    // mesh's geometry.
    for (const Vector3 &p : points)
        if (!std::isfinite(p.x) || !std::isfinite(p.y) || !std::isfinite(p.z))
            return fail(error, where + ": the shape's points must be finite");
    // A hull uses only the points, so triangles taken from a mesh are ignored here.
    if (kind == 4) {
        if (points.size() < 4 || points.size() > px::cooked_mesh_max_hull_points)
            return fail(error, where + ": a convex_mesh needs 4 to " + std::to_string(px::cooked_mesh_max_hull_points) +
                                   " points, not " + std::to_string(points.size()));
        if (!spans_volume(points))
            return fail(error, where + ": the points of a convex_mesh must span a volume (these lie in a plane)");
        out_cooked = test::write_convex_mesh(points);
        return true;
    }
    // The mesh path brings its own triangles; inline points need the 'triangles' key.
    if (!mesh && !has_triangles)
        return fail(error, where + ": a triangle_mesh with 'points' needs its 'triangles'");
    // indices.size() / 3 counts triangles, which are compared with the same limit as the points.
    if (points.size() < 3 || indices.size() < 3 || points.size() > px::cooked_mesh_max_count ||
        indices.size() / 3 > px::cooked_mesh_max_count)
        return fail(error, where + ": a triangle_mesh needs at least 3 points and one triangle (at most " +
                               std::to_string(px::cooked_mesh_max_count) + " of each)");
    out_cooked = test::write_triangle_mesh(points, indices);
    return true;
}

bool compile_shape_parameters(const ConfigValue &shape, u32 kind, std::vector<u32> &out_words, const std::string &where,
                              std::string &out_error)
{
    // Number of parameters per kind: sphere 1, box 3, capsule 2, and none for mesh kinds. Kinds
    // above 4 also take none.
    static const u32 counts[5] = {1, 3, 2, 0, 0};
    u32 n = kind < 5 ? counts[kind] : 0;
    // Sized and zeroed before validation, so a failed call can still leave zero words in
    // out_words.
    out_words.assign(n, 0);
    if (!n) {
        if (shape.find("parameters"))
            return fail(out_error, where + ": mesh shapes take no 'parameters'");
        return true;
    }
    f32 values[3] = {};
    if (!shape.find("parameters"))
        return fail(out_error, where + ": a shape needs its 'parameters' (" + std::to_string(n) + " numbers)");
    if (!numbers(shape, "parameters", values, n, where, out_error))
        return false;
    for (u32 i = 0; i < n; ++i) {
        // Sizes are written as the f32 the physics world reads, never as integer words.
        if (values[i] < 0 || (values[i] == 0 && !(kind == 2 && i == 1)))
            return fail(out_error, where + ": shape sizes must be above zero");
        // The f32's bit pattern is copied into the word unchanged; 1.0f becomes 0x3F800000.
        memcpy(&out_words[i], &values[i], 4);
    }
    return true;
}

bool compile_joint_source(const ConfigValue &j, JointTemplate &out, u8 &out_create, const std::string &where,
                          std::string &error)
{
    // The list includes "actors" although it is not read here, so that key passes this check.
    if (const char *key = unknown_key(j, {"name", "actors", "create", "kind", "anchor", "axis", "local_anchors",
                                          "local_axes", "local_normals", "max_force", "max_torque", "limit",
                                          "swing_limit", "swing_axis", "motor", "spring", "swing_spring",
                                          "joint_spring", "distance"}))
        return fail(error, where + ": unknown key '" + key + "'");
    // The order must match JointKind's values, because a matched index is cast straight to
    // JointKind below.
    static const char *kinds[joint_kind_count] = {"spherical", "revolute",  "prismatic",      "cylindrical",
                                                  "fixed",     "distance",  "point_in_plane", "point_on_line"};
    JointKind kind = JointKind::Fixed;
    if (const ConfigValue *k = j.find("kind")) {
        u32 i = 0;
        // A non-string kind matches no entry and runs to joint_kind_count, so it fails like an
        // unknown name.
        while (i < joint_kind_count && !(k->kind() == ConfigKind::String && strcmp(k->to_string(), kinds[i]) == 0))
            ++i;
        if (i == joint_kind_count)
            return fail(error, where + ": 'kind' must be one of spherical, revolute, prismatic, cylindrical, fixed, "
                                       "distance, point_in_plane, point_on_line");
        kind = JointKind(i);
    }
    // Defaults come from the kind; the keys below overwrite only the words they name.
    JointTemplate t = default_joint_template(kind);
    const ConfigValue *name = j.find("name");
    // Word 0 holds the name's NameId32. A missing, non-string or empty name gives 0.
    t.words[0] = name && name->kind() == ConfigKind::String && *name->to_string() ? NameId32(name->to_string()).value() : 0;
    out_create = 1;
    if (const ConfigValue *c = j.find("create"))
        out_create = c->kind() == ConfigKind::Bool ? (c->to_bool() ? 1 : 0) : (c->to_integer() ? 1 : 0);
    // Word 30 records whether anchor and axis were given in unit space rather than per actor.
    if (j.find("anchor"))
        t.words[30] |= joint_flag_global_anchor;
    if (j.find("axis"))
        t.words[30] |= joint_flag_global_axis;
    // Word layout: anchor 25–27, axis 16–18, local_anchors 19 and 22, local_axes 10 and 13,
    // local_normals 4 and 7, max_force 28, max_torque 29. The && chain stops at the first failure.
    bool ok = vector_into(j, "anchor", t, 25, where, error) && vector_into(j, "axis", t, 16, where, error) &&
              vector_pair_into(j, "local_anchors", t, 19, where, error) &&
              vector_pair_into(j, "local_axes", t, 10, where, error) &&
              vector_pair_into(j, "local_normals", t, 4, where, error) &&
              numbers_into(j, "max_force", t, 28, 1, where, error) && numbers_into(j, "max_torque", t, 29, 1, where, error);
    if (!ok)
        return false;
    // A key present on a kind outside `allowed` fails and names that kind. An absent key always
    // passes.
    auto only = [&](const char *key, std::initializer_list<JointKind> allowed) {
        if (!j.find(key))
            return true;
        for (JointKind k : allowed)
            if (k == kind)
                return true;
        return fail(error, where + ": '" + key + "' does not apply to a " + kinds[u32(kind)] + " joint");
    };
    // These checks run before the switch, so no kind-specific word is written for a key that does
    // not apply.
    if (!only("limit", {JointKind::Revolute, JointKind::Spherical}) || !only("swing_limit", {JointKind::Spherical}) ||
        !only("swing_axis", {JointKind::Spherical}) || !only("motor", {JointKind::Revolute}) ||
        !only("spring", {JointKind::Revolute, JointKind::Spherical, JointKind::Distance}) ||
        !only("swing_spring", {JointKind::Spherical}) || !only("joint_spring", {JointKind::Spherical}) ||
        !only("distance", {JointKind::Distance}))
        return false;
    // Words from 32 on mean different things per kind. For example, word 32 starts swing_axis for
    // spherical, limit for revolute and distance for distance joints.
    switch (kind) {
    case JointKind::Spherical:
        ok = vector_into(j, "swing_axis", t, 32, where, error) && numbers_into(j, "limit", t, 35, 2, where, error) &&
             numbers_into(j, "swing_limit", t, 37, 1, where, error) && numbers_into(j, "spring", t, 38, 3, where, error) &&
             numbers_into(j, "swing_spring", t, 41, 3, where, error) &&
             numbers_into(j, "joint_spring", t, 44, 3, where, error);
        break;
    case JointKind::Revolute:
        ok = numbers_into(j, "limit", t, 32, 2, where, error) && numbers_into(j, "motor", t, 34, 2, where, error) &&
             numbers_into(j, "spring", t, 36, 3, where, error);
        break;
    case JointKind::Distance:
        ok = numbers_into(j, "distance", t, 32, 2, where, error) && numbers_into(j, "spring", t, 34, 3, where, error);
        break;
    default: break;
    }
    if (!ok)
        return false;
    // `out` is assigned only after every key has been read, so a failed call leaves the caller's
    // template unchanged.
    out = t;
    return true;
}

bool compile_mover_source(const ConfigValue &m, const ConfigValue *flow, MoverTemplate &out, const std::string &where,
                          std::string &error)
{
    if (m.kind() != ConfigKind::Object)
        return fail(error, where + ": a mover is an object { height radius collision_filter ... }");
    if (const char *key = unknown_key(m, {"height", "radius", "collision_filter", "slope_limit", "step_offset",
                                          "shape_hit_target", "mover_hit_target"}))
        return fail(error, where + ": unknown key '" + key + "'");
    // Keys left out keep MoverTemplate's defaults, which must still pass the range check below.
    MoverTemplate t;
    if (!numbers(m, "height", &t.height, 1, where, error) || !numbers(m, "radius", &t.radius, 1, where, error) ||
        !numbers(m, "slope_limit", &t.slope_limit, 1, where, error) ||
        !numbers(m, "step_offset", &t.step_offset, 1, where, error))
        return false;
    // Comparisons are written as !(x > 0) so that any non-positive value fails, including one left
    // at its default.
    if (!(t.radius > 0) || !(t.height > 0) || t.step_offset < 0)
        return fail(error, where + ": a mover needs a radius and height above zero and a step offset of zero or more");
    if (const ConfigValue *f = m.find("collision_filter")) {
        if (f->kind() != ConfigKind::String)
            return fail(error, where + ": 'collision_filter' must be a filter name");
        // An empty filter name gives 0; any other name gives its NameId32.
        t.collision_filter = *f->to_string() ? NameId32(f->to_string()).value() : 0;
    }
    // Each target is compiled with its key appended to `where`, so a bad target's error names the
    // key it came from.
    for (auto [key, target] : {std::pair{"shape_hit_target", &t.shape_hit_target}, {"mover_hit_target", &t.mover_hit_target}})
        if (const ConfigValue *v = m.find(key))
            if (!compile_flow_target(*v, flow, *target, where + "." + key, error))
                return false;
    // As with joints, `out` changes only on success.
    out = t;
    return true;
}

} // namespace tallow
