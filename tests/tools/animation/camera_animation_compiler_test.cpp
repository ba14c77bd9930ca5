// The camera animation compiler: a source in config text becomes a resource the engine's
// reader accepts and its sampler plays back as written; sources it does not fully
// understand fail with the place.
#include "animation/animation_resources.h"
#include "animation/camera_animation_sampler.h"
#include "foundation/memory/memory_globals.h"
#include "tools/animation/camera_animation_compiler.h"

#include <gtest/gtest.h>

#include <string>

namespace tallow {
namespace {

// Passes the text's bytes and length. On success the compiled bytes go into `out`; on failure the
// message goes into `error`.
bool compile(const std::string &text, std::vector<u8> &out, std::string &error)
{
    return compile_camera_animation_source(text.data(), text.size(), out, error);
}

// Compiles three cameras, reads the bytes back with the engine's reader, and samples them at
// chosen times.
TEST(CameraAnimationCompiler, CompilesCamerasTheReaderAndTheSamplerPlayBack)
{
    const char *source = R"(
        cameras = [
            { name = "fly_in"
              position = [ { time = 0 value = [0 -10 2] } { time = 2 value = [0 -9.6 1.5] } ]
              rotation = [ { time = 0 value = [0 0 0 2] } { time = 2 value = [0 0 0.70711 0.70711] } ]
              scalar = [ { time = 0 value = 0.8 } { time = 2 value = 0.6 } ] }
            { name = "still" position = [ { time = 1 value = [5 5 5] } ] }
            { name = "cut" position = [ { time = 0 value = [0 0 0] } { time = 1 value = [5 0 0] } ]
              scalar = [ { time = 0 value = 1 } { time = 1 value = 2 } ] }
        ]
    )";
    std::vector<u8> bytes;
    std::string error;
    ASSERT_TRUE(compile(source, bytes, error)) << error;
    CameraAnimationResource *r = read_camera_animation(bytes.data(), bytes.size(), default_allocator());
    ASSERT_NE(r, nullptr);
    ASSERT_EQ(r->names.size(), 3u);
    EXPECT_STREQ(r->names[0].c_str(), "fly_in");
    EXPECT_STREQ(r->names[1].c_str(), "still");
    EXPECT_EQ(camera_animation_camera_count(*r), 3u);
    // None of these sources yields a table_a entry.
    EXPECT_EQ(r->table_a.size(), 0u);

    struct Case {
        const char *name;
        u32 camera;
        f32 t;
        Vector3 position;
        Quaternion rotation;
        f32 value;
    };
    // sin and cos of 22.5 degrees. Halfway between identity and a 90-degree turn about z is a
    // 45-degree turn, whose quaternion is (0, 0, sin 22.5°, cos 22.5°).
    const f32 h = 0.38268343f, c = 0.92387953f; // a quarter of the way round halfway there
    // At t = 1 the position is halfway: y runs from -10 to -9.6 giving -9.8, z from 2 to 1.5
    // giving 1.75, and the scalar from 0.8 to 0.6 giving 0.7. Times outside the keys clamp to the
    // end keys. Missing tracks give identity and 0. Camera 2's positions differ by 5, so at 0.5 it
    // still holds its first keys.
    const Case cases[] = {
        {"before the first key", 0, -1, {0, -10, 2}, {0, 0, 0, 1}, 0.8f}, // the rotation normalised
        {"halfway", 0, 1, {0, -9.8f, 1.75f}, {0, 0, h, c}, 0.7f},
        {"after the last key", 0, 3, {0, -9.6f, 1.5f}, {0, 0, 0.70711f, 0.70711f}, 0.6f},
        {"a camera with one position key and no other track", 1, 0, {5, 5, 5}, {0, 0, 0, 1}, 0},
        {"a cut: positions 1.0 or more apart hold every track", 2, 0.5f, {0, 0, 0}, {0, 0, 0, 1}, 1},
    };
    for (const Case &k : cases) {
        SCOPED_TRACE(k.name);
        CameraAnimationSample s;
        // Each case names a camera that exists, so sampling must succeed.
        ASSERT_TRUE(sample_camera_animation(*r, k.camera, k.t, s));
        EXPECT_NEAR(s.position.x, k.position.x, 1e-5f);
        EXPECT_NEAR(s.position.y, k.position.y, 1e-5f);
        EXPECT_NEAR(s.position.z, k.position.z, 1e-5f);
        // Every expected rotation turns about z alone, so z and w carry the check.
        EXPECT_NEAR(s.rotation.z, k.rotation.z, 1e-4f);
        EXPECT_NEAR(s.rotation.w, k.rotation.w, 1e-4f);
        EXPECT_NEAR(s.value, k.value, 1e-5f);
    }
    // The reader allocated the resource from default_allocator, so it is freed through the same
    // allocator.
    delete_with_allocator(default_allocator(), r);
}

TEST(CameraAnimationCompiler, ASourceItDoesNotFullyUnderstandFailsWithThePlace)
{
    struct Case {
        const char *name;
        const char *source;
        const char *error;
    };
    // Each expected text is a substring of the error. That lets a case check the path and the
    // reason without the full prefix.
    const Case cases[] = {
        {"no cameras", "speed = 1\n", "unknown key 'speed'"},
        {"an empty list", "cameras = []\n", "'cameras' must be an array of one camera or more"},
        {"a camera without a name", "cameras = [ { position = [] } ]\n", "cameras[0]: a camera is an object with a 'name'"},
        {"a name twice", "cameras = [ { name = \"a\" }\n { name = \"a\" } ]\n", "1: cameras[1] 'a': a second camera"},
        {"an unknown track", "cameras = [\n { name = \"a\" fov = [] } ]\n", "2: cameras[0] 'a': unknown key 'fov'"},
        {"times out of order",
         "cameras = [\n { name = \"a\"\n   position = [ { time = 1 value = [0 0 0] } { time = 1 value = [1 0 0] } ] } ]\n",
         "2: cameras[0] 'a': position[1]: key times must ascend"},
        {"a short position", "cameras = [ { name = \"a\" position = [ { time = 0 value = [1 2] } ] } ]\n",
         "position[0]: 'value' must be 3 numbers"},
        {"a zero rotation", "cameras = [ { name = \"a\" rotation = [ { time = 0 value = [0 0 0 0] } ] } ]\n",
         "rotation[0]: a rotation must not be zero"},
        {"a key without a time", "cameras = [ { name = \"a\" scalar = [ { value = 1 } ] } ]\n",
         "scalar[0]: 'time' must be a finite number"},
        {"a misspelt key field", "cameras = [ { name = \"a\" scalar = [ { time = 0 vlaue = 1 } ] } ]\n",
         "scalar[0]: unknown key 'vlaue'"},
        {"a bare word", "cameras = [ { name = fly } ]\n", "'fly' is not a value"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<u8> bytes;
        std::string error;
        // Compilation must fail, and the error must contain the expected text.
        EXPECT_FALSE(compile(c.source, bytes, error));
        EXPECT_NE(error.find(c.error), std::string::npos) << error;
    }
}

} // namespace
} // namespace tallow
