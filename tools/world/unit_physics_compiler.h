#pragma once
// The physics keys of a unit source (tools/world/unit_compiler.h): shape sizes, joints and
// movers. Numbers are written as f32 words, the way the physics world reads them.
//
// Shape `parameters` (numbers): kind 0 (sphere) [radius]; kind 1 (box) [half x, half y,
// half z]; kind 2 (capsule) [radius, height]; kinds 3 and 4 none.
//
// A triangle_mesh (3) or convex_mesh (4) shape names its geometry instead, which the build
// cooks into the shape's collision mesh bytes (platform/physics/cooked_mesh.h):
//
//   { kind = "triangle_mesh" material = "stone" template = "solid" mesh = "ramp" }
//       // the positions and triangles of the unit's mesh "ramp" (its box or geometry)
//   { kind = "triangle_mesh" points = [ [0 0 0] [4 0 0] [4 2 1] [0 2 1] ]
//     triangles = [ [0 1 2] [0 2 3] ] }
//   { kind = "convex_mesh" points = [ [-1 -1 0] [1 -1 0] [1 1 0] [-1 1 0] [0 0 1] ] }
//       // a convex hull: the hull of its points (or of a mesh's positions; its
//       // triangles are not needed)
//
// Coordinates are in the shape's frame: its pose places them in the actor. A mesh's
// positions are taken as its geometry gives them (in its node's space), so a shape on an
// actor of the mesh's node, with no actor or shape pose, is where the mesh is drawn. A hull
// needs 4 to 65536 points that span a volume; a triangle mesh at least one triangle whose
// indices name its points. A triangle mesh suits only static and kinematic actors (a
// dynamic actor with one is not made); a hull gets its mass and centre from its volume.
//
// A joint (world/units/physics_records.h has the template each key fills):
//
//   joints = [ { name = "hinge" actors = ["frame" "leaf"] create = true
//                kind = "revolute"      // spherical, revolute, prismatic, cylindrical,
//                                       // fixed (default), distance, point_in_plane,
//                                       // point_on_line
//                anchor = [0.5 0 1]     // in the unit: each actor's anchor comes from it
//                axis = [0 0 1]         // in the unit: each actor's axis (and normal)
//                // or, per actor in its own frame (a world side: in the unit):
//                local_anchors = [[0 0 0] [0 0 0]] local_axes = [[1 0 0] [1 0 0]]
//                local_normals = [[0 1 0] [0 1 0]]
//                max_force = 1000 max_torque = 1000   // breaks above either (default never)
//                limit = [-0.5 0.5]     // revolute angle; spherical twist (radians)
//                swing_limit = 0.7      // spherical
//                swing_axis = [0 0 1]   // spherical
//                motor = [velocity max_force]            // revolute
//                spring = [spring damper target]        // revolute; spherical twist; distance
//                swing_spring = [...] joint_spring = [...] // spherical
//                distance = [min max]   // distance joint
//              } ]
//
// A mover (only the first is used by units):
//
//   movers = [ { height = 1.8 radius = 0.4 collision_filter = "all" slope_limit = 0.707
//                step_offset = 0.5 shape_hit_target = "bumped" mover_hit_target = "met:1" } ]
//
// Its targets are nodes of the unit's flow, "node" or "node:input" like an actor's touch
// and trigger targets (left out: none). `shape_hit_target` runs for each dynamic body a
// move touches (a `mover_event` node there stores the hit); `mover_hit_target` for each
// other mover a move runs into, with no record to store.
//
// Tool code: single-threaded.

#include "foundation/types.h"
#include "world/units/physics_records.h"

#include <string>
#include <vector>

namespace tallow {

class ConfigValue;

/// The `parameters` of a shape of `kind` as f32 words; false with `out_error` set.
bool compile_shape_parameters(const ConfigValue &shape, u32 kind, std::vector<u32> &out_words,
                              const std::string &where, std::string &out_error);

/// The cooked mesh bytes of a triangle_mesh (3) or convex_mesh (4) shape from its `mesh`
/// (looked up in `meshes`, the unit source's "meshes" list, may be null) or its `points`
/// and `triangles`; empty for the other kinds, which may not have those keys. False with
/// `out_error` set.
bool compile_shape_mesh(const ConfigValue &shape, u32 kind, const ConfigValue *meshes,
                        const std::vector<std::string> &node_names, std::vector<u8> &out_cooked,
                        const std::string &where, std::string &out_error);

/// The joint template of one joint source (its actor names are checked by the caller);
/// false with `out_error` set.
bool compile_joint_source(const ConfigValue &joint, JointTemplate &out, u8 &out_create, const std::string &where,
                          std::string &out_error);

/// The mover template of one mover source, its targets naming nodes of `flow` (the unit
/// source's flow object, null when it has none); false with `out_error` set.
bool compile_mover_source(const ConfigValue &mover, const ConfigValue *flow, MoverTemplate &out,
                          const std::string &where, std::string &out_error);

} // namespace tallow
