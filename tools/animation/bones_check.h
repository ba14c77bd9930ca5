#pragma once
// The data build's check that an animated unit, its bones and the animations its state
// machine plays fit together, which no one source's compiler can see. A mismatch used to
// build and run without a word while a limb stood still: a bone naming a node the unit lacks
// poses nothing, an animation with fewer tracks than bones leaves the last bones unposed
// (and one with more moves nothing with the rest), and a track whose `node` is not its bone
// turns the wrong limb.
//
//   std::vector<AnimationSourceText> sources;  // every unit, bones, state machine and animation
//   sources.push_back({"unit", "units/hero", "units/hero.unit", text, size});
//   ...
//   std::vector<std::string> messages;          // "<file>:<line>: <what>"
//   if (!check_bones_and_tracks(sources, messages)) ... // the build fails with each message
//
// For each unit with `animated = true`:
//   - the build lists its bones (the "bones" resource of the unit's own name);
//   - each bone names a node of the unit;
//   - each animation the unit's `state_machine` plays has one track per bone, and a track
//     that names its `node` names the bone of its place (track b poses bone b).
// Each animation is checked once against each set of bones that plays it. A state machine or
// an animation a script gives a unit at run time is checked by the engine then (it logs the
// mismatch once: animation/animation_blender.h). Sources the build lists but no unit plays,
// and names no source defines (the build's reference check reports those), are left alone.
//
// Tool code: single-threaded, allocates freely. The sources must already have compiled.

#include "foundation/types.h"

#include <string>
#include <vector>

namespace tallow {

struct AnimationSourceText {
    std::string type;      // "unit", "bones", "state_machine" or "animation" (others are ignored)
    std::string name;      // the resource name
    std::string file_name; // the source file, for messages
    const char *text = nullptr;
    u64 size = 0;
};

/// False with a message per mismatch appended to `out_messages`.
bool check_bones_and_tracks(const std::vector<AnimationSourceText> &sources, std::vector<std::string> &out_messages);

} // namespace tallow
