// The World's sound functions over a whole Application whose worlds have the sound
// service (manual output: the test mixes), with "wav" resources in its data.
#include "tests/script/boot_script_fixture.h"

#include "sound/sound_resource.h"
#include "sound/sound_world.h"
#include "sound/world_sound_service.h"
#include "tests/support/writers/sound_resource_writer.h"
#include "world/world.h"

namespace tallow::test {
namespace {

// Copies the writer's bytes into a string for write_data's entries; the string's length comes from
// the iterator range, so zero bytes inside the resource are kept.
std::string bytes_of(const std::vector<u8> &v) { return std::string(v.begin(), v.end()); }

// Each test boots a whole Application whose boot package lists only the arm unit, the two wav
// sounds and the "hall" environment, so any other name a script uses reaches the not-loaded path.
class WorldSoundApiTest : public BootScriptTest {
  protected:
    WorldSoundApiTest()
    {
        // These members are read when run_boot starts, so a test that changes them, as the one
        // without the service does, must do so before it calls run_boot.
        world_services.sound = create_manual_sound_service;
        register_resource_types = register_sound_resource_types;
        // The cave preset with its decay time replaced, written below as the "hall"
        // sound_environment resource.
        audio::I3dl2Reverb hall = audio::i3dl2_cave();
        hall.decay_time = 1.0f;
        write_data({
            {"package", "boot",
             package_resource({{"unit", "units/arm"},
                               {"wav", "sounds/tone"},
                               {"wav", "sounds/hiss"},
                               {"sound_environment", "hall"}})},
            {"unit", "units/arm",
             compiled_unit("nodes = [ { name = \"root\" }\n"
                           "  { name = \"tip\" parent = \"root\" position = [4 0 0] } ]\n")},
            {"wav", "sounds/tone", bytes_of(write_pcm16_resource(1, 48000, std::vector<i16>(4800, 3000), 0))},
            // Its head is whole, so it loads, but its "Vorbis" bytes are no Ogg stream.
            {"wav", "sounds/hiss", bytes_of(write_vorbis_resource(std::vector<u8>(300, 7), 1, 8000, 0))},
            {"sound_environment", "hall", bytes_of(write_sound_environment(hall))},
        });
    }
    // The first world's SoundWorld, or null when the script made no world; the tests guard this
    // with ASSERT_NE before reading sources.
    SoundWorld *sounds()
    {
        World *world = app->worlds().empty() ? nullptr : app->worlds()[0];
        return world ? sound_world_of(world->sound()) : nullptr;
    }
};

TEST_F(WorldSoundApiTest, ScriptsPlayPlaceLinkAndStopSounds)
{
    // run_boot returns the error text of the script, so "" means every assert held. Ids count up
    // from 1 in play order, a name that is not loaded gives 0, and stopping an unknown id or
    // setting an unloaded environment raises nothing. The unit's nodes are root (index 0) and tip
    // (index 1), so index 2 raises.
    EXPECT_EQ(run_boot("w = Application.new_world()\n"
                       "local a = World.play_sound(w, 'sounds/tone', true)\n"
                       "local b = World.play_sound(w, 'sounds/tone', false, 12, Vector3(1, 2, 3), 'effects')\n"
                       "assert(a == 1 and b == 2, tostring(a) .. ' ' .. tostring(b))\n"
                       "assert(World.play_sound(w, 'sounds/missing') == 0)\n"
                       "World.set_sound_volume(w, a, 0.5)\n"
                       "World.set_sound_range(w, a, 30)\n"
                       "World.set_sound_position(w, a, Vector3(0, 5, 0))\n"
                       "World.set_mixer_volume(w, 'effects', 0.25)\n"
                       "World.set_listener(w, Matrix4x4.identity())\n"
                       "World.set_sound_environment(w, 'hall')\n"
                       "World.set_sound_environment(w, 'not_loaded')\n"
                       "local arm = World.spawn_unit(w, 'units/arm', Vector3(10, 0, 0))\n"
                       "World.link_sound(w, a, arm, 1)\n"
                       "local ok, err = pcall(World.link_sound, w, a, arm, 2)\n"
                       "assert(not ok and err:find('node index 2 is out of range'), err)\n"
                       "World.stop_sound(w, 99)\n"
                       "World.update(w)\n"),
              "");
    SoundWorld *s = sounds();
    ASSERT_NE(s, nullptr);
    ASSERT_NE(s->source(1), nullptr);
    EXPECT_EQ(s->source(1)->volume, 0.5f);
    EXPECT_EQ(s->source(1)->range, 30.0f);
    // The link, applied by World.update, places the source at the tip: the spawn's x of 10 plus
    // the tip's offset of 4 gives 14.
    EXPECT_EQ(translation(s->source(1)->pose).x, 14.0f) << "linked to the arm's tip";
    ASSERT_NE(s->source(2), nullptr);
    EXPECT_EQ(s->source(2)->range, 12.0f);
    // The source played on the 'effects' bus takes that bus's 0.25 from set_mixer_volume.
    EXPECT_EQ(s->source(2)->bus_volume, 0.25f);
    EXPECT_EQ(translation(s->source(2)->pose).z, 3.0f);
    // Only one link is counted: the link_sound call that raised on index 2 added none.
    EXPECT_EQ(s->link_count(), 1u);
}

TEST_F(WorldSoundApiTest, ANilRangeKeepsThePositionAfterItAndAWrongKindRaisesBeforePlaying)
{
    // A nil fourth argument lets the position still be passed fifth, while a string in the range
    // or position slot raises a bad-argument error that names its argument number.
    EXPECT_EQ(run_boot("w = Application.new_world()\n"
                       "local a = World.play_sound(w, 'sounds/tone', false, nil, Vector3(1, 2, 3))\n"
                       "assert(a == 1, tostring(a))\n"
                       "local ok, err = pcall(World.play_sound, w, 'sounds/tone', false, 'far')\n"
                       "assert(not ok and err:find(\"bad argument #4 to 'World.play_sound'\"), err)\n"
                       "ok, err = pcall(World.play_sound, w, 'sounds/tone', false, 12, 'here')\n"
                       "assert(not ok and err:find(\"bad argument #5 to 'World.play_sound'\"), err)\n"
                       "World.update(w)\n"),
              "");
    SoundWorld *s = sounds();
    ASSERT_NE(s, nullptr);
    ASSERT_NE(s->source(1), nullptr);
    // A z of 3 shows the position was read from the fifth argument even though the fourth was nil.
    EXPECT_EQ(translation(s->source(1)->pose).z, 3.0f);
    EXPECT_EQ(s->source(2), nullptr) << "a call that raised started no source";
}

TEST_F(WorldSoundApiTest, WithoutTheServiceTheFunctionsRaise)
{
    // With no sound factory, the world gets no sound service, and the error contains the name of
    // the function that was called.
    world_services.sound = nullptr;
    EXPECT_NE(run_boot("World.play_sound(Application.new_world(), 'sounds/tone')").find(
                  "World.play_sound: this world has no sound service"),
              std::string::npos);
}

TEST_F(WorldSoundApiTest, AMisspeltOrBrokenSoundIsLoggedByNameWithOrWithoutADevice)
{
    // A run without a device (headless, or sound disabled) used to say nothing of a sound
    // or environment that is not loaded, while a misspelt particle effect was logged either
    // way; and a sound that loads but does not decode was logged (without its name) only by
    // a run with a device.
    struct Case {
        const char *name;
        const char *settings;
        bool device;
    };
    const Case cases[] = {{"a device", "", true}, {"no device (sound disabled)", "sound = { disabled = true }\n", false}};
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        write_settings(c.settings);
        // The log is cleared for each case, so every count below covers only that case's boot.
        log.clear();
        EXPECT_EQ(run_boot("local w = Application.new_world()\n"
                           "assert(World.play_sound(w, 'sounds/pikcup', false, nil, Vector3(1, 2, 3)) == 0)\n"
                           "World.set_sound_environment(w, 'environments/cvae')\n"
                           "assert(World.play_sound(w, 'sounds/hiss', true) == 0)\n"
                           "World.update(w)\n"),
                  "");
        ASSERT_NE(sounds(), nullptr);
        EXPECT_EQ(sounds()->has_device(), c.device);
        // No stream is left counted after the play of the broken Vorbis sound.
        EXPECT_EQ(sounds()->stream_count(), 0u);
        EXPECT_EQ(log.count("sound 'sounds/pikcup' is not loaded; not played"), 1);
        EXPECT_EQ(log.count("sound environment 'environments/cvae' is not loaded"), 1);
        EXPECT_EQ(log.count("sound 'sounds/hiss': Vorbis data is broken"), 1);
        // "Vorbis" appears in exactly one line, so the broken sound logs only the named line above
        // and no second line.
        EXPECT_EQ(log.count("Vorbis"), 1) << "one line for one play";
    }
}

TEST_F(WorldSoundApiTest, SoundDisabledPlaysNothing)
{
    write_settings("sound = { disabled = true }\n");
    // With sound disabled, play_sound returns 0 and stopping id 0 still raises nothing.
    EXPECT_EQ(run_boot("local w = Application.new_world()\n"
                       "assert(World.play_sound(w, 'sounds/tone', true) == 0)\n"
                       "World.stop_sound(w, 0)\n"
                       "World.update(w)\n"),
              "");
    ASSERT_NE(sounds(), nullptr);
    EXPECT_FALSE(sounds()->has_device());
}

} // namespace
} // namespace tallow::test
