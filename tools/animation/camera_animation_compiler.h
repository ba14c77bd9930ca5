#pragma once
// Compiles a camera animation source (config text, "<name>.camera_animation") into
// "camera_animation" resource bytes (animation/animation_resources.h) with the writer the
// tests use (tests/support/writers/animation_writer.h). `Application.sample_camera_animation`
// and `Application.camera_animation_bones` read the result.
//
// Source layout:
//
//   cameras = [                        // camera i of the scripts is cameras[i] (from 0)
//       { name = "fly_in"              // its name in camera_animation_bones (unique)
//         position = [ { time = 0 value = [0 -10 2] } { time = 2 value = [0 -4 1.5] } ]
//         rotation = [ { time = 0 value = [0 0 0 1] } { time = 2 value = [0 0 0.3827 0.9239] } ]
//         scalar = [ { time = 0 value = 0.8 } { time = 2 value = 0.6 } ]   // e.g. a field of view
//       }
//   ]
//
// Each track is optional (a camera without one samples position 0, the identity rotation
// or 0); its keys' times are finite and strictly ascending, seconds. Rotations are
// quaternions [x y z w], normalised here (a zero one is refused). Sampling blends between
// the two keys around the time; two position keys 1.0 or more apart make a cut: every track
// holds the earlier key's value until the later key. The resource's two id tables are
// written empty (nothing reads them).
//
// Errors read "<line>: cameras[i] '<name>': <what>" where the camera's line is found.

#include "foundation/types.h"

#include <string>
#include <vector>

namespace tallow {

/// False with `out_error` for a source the layout does not describe.
bool compile_camera_animation_source(const char *text, u64 size, std::vector<u8> &out_bytes, std::string &out_error);

} // namespace tallow
