// The minimal game folder the README points new games at (examples/minimal): the data build
// compiles it, the engine runs it to its own quit, and its frame shows what its world holds:
// the sky, the lit floor, the box resting on the floor (not where it was spawned), the text;
// both examples draw at a window size of their own with no target of another size.
#include "platform/d3d11/d3d11_backend.h"
#include "tests/support/image/golden_image.h"
#include "tests/support/engine_process.h"
#include "tests/support/run_command.h"
#include "tests/support/temp_directory.h"

#include <gtest/gtest.h>

#include <string>

namespace tallow::test {
namespace {

using Outcome = CommandOutcome;

Outcome run(const std::string &command) { return run_command(command); }

TEST(MinimalGame, BuildsRunsAndDrawsItsWorld)
{
    TempDirectory home;
    const std::string data = std::string(home.path()) + "/data";
    const Outcome built = run(std::string("'") + TALLOW_BUILD_DATA_PROGRAM + "' '" + TALLOW_MINIMAL_GAME_DIR + "' '" +
                          data + "'");
    ASSERT_EQ(built.exit_code, 0) << built.output;

    const Outcome ran = run_program({TALLOW_PROGRAM, "-data-dir", data}, {}, home.path());
    EXPECT_EQ(ran.exit_code, 0) << ran.output;
    EXPECT_NE(ran.output.find("minimal: started"), std::string::npos) << ran.output;
    float x = 0, y = 0, z = -1;
    const size_t at = ran.output.find("minimal: the box rests at Vector3(");
    ASSERT_NE(at, std::string::npos) << ran.output;
    ASSERT_EQ(sscanf(ran.output.c_str() + at, "minimal: the box rests at Vector3(%f, %f, %f)", &x, &y, &z), 3);
    EXPECT_NEAR(z, 0.5f, 0.1f) << "on the floor, its half height up";
    EXPECT_NEAR(x, 0.0f, 0.2f);
    EXPECT_NEAR(y, 0.0f, 0.2f);
    EXPECT_EQ(ran.output.find("[Lua] update:"), std::string::npos) << ran.output;

    std::string reason;
    if (!d3d11::gl_available(&reason))
        GTEST_SKIP() << "no OpenGL 4.5 here for the picture: " << reason;
    const std::string png = std::string(home.path()) + "/frame.png";
    const Outcome captured = run(std::string("'") + TALLOW_CAPTURE_FRAME + "' '" + png + "' '" + data + "' 60");
    ASSERT_EQ(captured.exit_code, 0) << captured.output;
    RgbaImage image;
    ASSERT_TRUE(read_png(png, image));
    ASSERT_EQ(image.width, 1280u);
    auto pixel = [&](u32 px, u32 py) { return image.pixels.data() + 4 * (size_t(py) * image.width + px); };
    auto count = [&](u32 x0, u32 y0, u32 x1, u32 y1, bool (*is)(const u8 *)) {
        u32 n = 0;
        for (u32 py = y0; py < y1; ++py)
            for (u32 px = x0; px < x1; ++px)
                n += is(pixel(px, py));
        return n;
    };
    auto sky = [](const u8 *p) { return p[2] > p[0] + 40 && p[2] > 150; };
    auto floor = [](const u8 *p) { return p[1] > p[0] + 10 && p[1] > p[2] + 10; };
    auto box = [](const u8 *p) { return p[0] > 90 && p[0] > p[1] + 30 && p[1] > p[2]; };
    auto text = [](const u8 *p) { return p[0] > 200 && p[1] > 200 && p[2] > 200; };
    EXPECT_GT(count(0, 0, 1280, 100, sky), 100000u) << "the sky above";
    EXPECT_GT(count(0, 500, 1280, 660, floor), 150000u) << "the floor below, lit";
    // The camera is 8 m behind the box, 3 m up, looking down by 0.3 rad: at rest the box
    // covers the middle of the frame; where it was spawned (3 m up) it would be far higher.
    EXPECT_GT(count(560, 300, 720, 420, box), 6000u) << "the box on the floor";
    EXPECT_EQ(count(0, 0, 1280, 250, box), 0u) << "nothing of the box where it was spawned";
    EXPECT_GT(count(0, 670, 300, 720, text), 100u) << "the line of text";
}

// Both example games at a window size other than the settings': their depth target follows
// the back buffer, so the device refuses no binding, and the minimal game's frame is still
// sky above and lit floor below at the window's own size.
TEST(ExampleGames, DrawAtTheWindowsSizeWithNoTargetOfAnotherSize)
{
    std::string reason;
    if (!d3d11::gl_available(&reason))
        GTEST_SKIP() << "no OpenGL 4.5 here for the picture: " << reason;
    struct Case {
        const char *name;
        const char *folder;
        bool sky_and_floor; // the minimal game's colours
    };
    const Case cases[] = {{"minimal", TALLOW_MINIMAL_GAME_DIR, true}, {"courtyard", TALLOW_COURTYARD_GAME_DIR, false}};
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        TempDirectory home;
        const std::string data = std::string(home.path()) + "/data";
        const Outcome built = run(std::string("'") + TALLOW_BUILD_DATA_PROGRAM + "' '" + c.folder + "' '" + data + "'");
        ASSERT_EQ(built.exit_code, 0) << built.output;
        const std::string png = std::string(home.path()) + "/frame.png";
        const Outcome captured = run(std::string("XDG_CONFIG_HOME='") + home.path() + "/config' XDG_DATA_HOME='" +
                                     home.path() + "/share' SDL_AUDIODRIVER=dummy '" + TALLOW_CAPTURE_FRAME + "' '" +
                                     png + "' '" + data + "' 30 -rect 0 0 640 400");
        ASSERT_EQ(captured.exit_code, 0) << captured.output;
        EXPECT_EQ(captured.output.find("target_size_mismatch"), std::string::npos) << captured.output;
        RgbaImage image;
        ASSERT_TRUE(read_png(png, image));
        ASSERT_EQ(image.width, 640u);
        ASSERT_EQ(image.height, 400u);
        if (!c.sky_and_floor)
            continue;
        auto count = [&](u32 y0, u32 y1, bool (*is)(const u8 *)) {
            u32 n = 0;
            for (u32 py = y0; py < y1; ++py)
                for (u32 px = 0; px < image.width; ++px)
                    n += is(image.pixels.data() + 4 * (size_t(py) * image.width + px));
            return n;
        };
        auto sky = [](const u8 *p) { return p[2] > p[0] + 40 && p[2] > 150; };
        auto floor = [](const u8 *p) { return p[1] > p[0] + 10 && p[1] > p[2] + 10; };
        // The 1280 x 720 frame's bands, scaled: sky in the top 55 rows, floor from 280 to 365.
        EXPECT_GT(count(0, 55, sky), 640u * 55 * 9 / 10) << "the sky above";
        EXPECT_GT(count(280, 365, floor), 640u * 85 * 6 / 10) << "the floor below, lit";
    }
}

// What a new game meets when a script is in a package it has not loaded, and when its
// settings misspell a key: the engine run on the minimal game's data, built from sources.
TEST(MinimalGame, AScriptOrASettingThatIsNotThereIsExplained)
{
    TempDirectory home;
    const std::string sources = std::string(home.path()) + "/sources", data = std::string(home.path()) + "/data";
    ASSERT_EQ(run("cp -r '" + std::string(TALLOW_MINIMAL_GAME_DIR) + "' '" + sources + "' && mkdir '" + sources +
                  "/game'").exit_code, 0);
    auto write = [&](const char *name, const char *text) {
        FILE *f = fopen((sources + "/" + name).c_str(), "wb");
        ASSERT_NE(f, nullptr);
        fputs(text, f);
        fclose(f);
    };
    write("extra.package", "lua = [ \"game/extra\" ]\n");
    write("game/extra.lua", "return 'extra ran'\n");
    write("boot.lua", "function init()\n"
                      "  print('first: ' .. select(2, pcall(require, 'game/extra')))\n"
                      "  local p = Application.resource_package('extra')\n"
                      "  ResourcePackage.load(p) ResourcePackage.flush(p)\n"
                      "  print('then: ' .. require('game/extra'))\n"
                      "  print('missing: ' .. select(2, pcall(require, 'game/nowhere')))\n"
                      "end\n"
                      "function update() Application.quit() end\n");
    const Outcome built = run(std::string("'") + TALLOW_BUILD_DATA_PROGRAM + "' '" + sources + "' '" + data + "'");
    ASSERT_EQ(built.exit_code, 0) << built.output;
    const std::vector<std::string> engine = {TALLOW_PROGRAM, "-data-dir", data};
    Outcome ran = run_program(engine, {}, home.path());
    EXPECT_EQ(ran.exit_code, 0) << ran.output;
    // It used to say only "script not found: game/extra" although the data has it.
    EXPECT_NE(ran.output.find("[Lua] first: script not found: game/extra: the data has it, but no loaded package "
                              "holds it"),
              std::string::npos)
        << ran.output;
    EXPECT_NE(ran.output.find("[Lua] then: extra ran"), std::string::npos) << ran.output;
    EXPECT_NE(ran.output.find("[Lua] missing: script not found: game/nowhere: no package of the data lists it"),
              std::string::npos)
        << ran.output;

    // A settings file edited after the build: the key is named, and the start-up failure
    // comes after it and says nothing of a paused game.
    ASSERT_EQ(run("sed -i 's/^boot_script/boot_scirpt/' '" + data + "/settings.ini'").exit_code, 0);
    ran = run_program(engine, {}, home.path());
    EXPECT_EQ(ran.exit_code, 1) << ran.output;
    const size_t named = ran.output.find("has the key 'boot_scirpt', which the engine does not read");
    EXPECT_NE(named, std::string::npos) << ran.output;
    const size_t no_script = ran.output.find("the settings name no \"boot_script\" (the Lua module the game starts "
                                             "with); the settings have the unknown key \"boot_scirpt\"");
    EXPECT_NE(no_script, std::string::npos) << ran.output;
    const size_t failed = ran.output.find("start-up failed");
    EXPECT_NE(failed, std::string::npos) << ran.output;
    EXPECT_LT(named, failed);
    EXPECT_LT(no_script, failed);
    EXPECT_EQ(ran.output.find("paused"), std::string::npos) << ran.output;
}

} // namespace
} // namespace tallow::test
