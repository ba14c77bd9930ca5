// The courtyard example (examples/courtyard), the game a new user copies from: the data build
// compiles it, and the engine plays it as a player would see it. Left alone, its scripted
// player walks the character round the hedges into the goal's level trigger, which plays a
// sound, throws confetti and shows "You win!"; the time is saved as the best time, the next
// start shows it, and the game quits by itself with exit code 0. A person's keys take the
// character over and R starts again. Its OpenGL frames show the lit yard, the character in
// the middle (the camera follows it), the goal, the texts and, after the win, the confetti.
#include "application/application.h"
#include "application/application_options.h"
#include "application/engine_setup.h"
#include "application/my_game.h"
#include "foundation/memory/memory_globals.h"
#include "platform/d3d11/d3d11_backend.h"
#include "platform/window/window.h"
#include "platform/window/window_headless.h"
#include "render/interface/render_interface.h"
#include "render/interface/render_service.h"
#include "render/particles/particle_effect.h"
#include "render/particles/particle_world.h"
#include "render/particles/render_particle_world.h"
#include "sound/sound_world.h"
#include "sound/world_sound_service.h"
#include "world/services/world_particle_service.h"
#include "world/world.h"
#include "tests/support/image/frame_capture.h"
#include "tests/support/log_capture.h"
#include "tests/support/engine_process.h"
#include "tests/support/run_command.h"
#include "tests/support/temp_directory.h"

#include <gtest/gtest.h>
#include <lua.hpp>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>

namespace tallow::test {
namespace {

using namespace platform;

using Outcome = CommandOutcome;

Outcome run(const std::string &command) { return run_command(command); }

/// The text after `prefix` in the first log line that holds it, up to `end` ("" when none).
std::string after(const std::vector<std::string> &lines, const char *prefix, char end = ' ')
{
    for (const std::string &line : lines)
        if (const size_t at = line.find(prefix); at != std::string::npos) {
            const size_t from = at + strlen(prefix);
            return line.substr(from, line.find(end, from) - from);
        }
    return "";
}

class CourtyardGame : public ::testing::Test {
  protected:
    /// The example compiled once for every test here.
    static void SetUpTestSuite()
    {
        built = new TempDirectory;
        const Outcome b = run(std::string("'") + TALLOW_BUILD_DATA_PROGRAM + "' '" + TALLOW_COURTYARD_GAME_DIR + "' '" +
                              built->path() + "/data'");
        build_log = new std::string(b.output);
        build_ok = b.exit_code == 0;
    }
    static void TearDownTestSuite()
    {
        delete built;
        delete build_log;
        built = nullptr;
        build_log = nullptr;
    }
    static std::string data_dir() { return std::string(built->path()) + "/data"; }

    void SetUp() override
    {
        ASSERT_TRUE(build_ok) << *build_log;
        setenv("XDG_CONFIG_HOME", config_home.path(), 1);
        setenv("XDG_DATA_HOME", data_home.path(), 1); // the best time's save: none yet
        setenv("SDL_AUDIODRIVER", "dummy", 1);
    }
    void TearDown() override
    {
        app.reset();
        if (const auto release = engine_setup().release_resource_types)
            release(); // what registering the types installed goes with the last program
    }

    /// A fresh Application over the example as the program starts it, initialised, with
    /// frames of `step` seconds.
    void start(f32 step = 1.0f / 60.0f)
    {
        app.reset();
        const std::string data = data_dir();
        const char *arguments[] = {"bin/tallow", "-data-dir", data.c_str()};
        options = std::make_unique<ApplicationOptions>(default_allocator(), 3, arguments);
        ApplicationParams params = engine_params(*options, window_system);
        app = std::make_unique<Application>(params);
        ASSERT_TRUE(app->init());
        app->set_fixed_frame_step(step);
    }

    void key(u32 code, u32 vk)
    {
        window_system.inject({app->window()->handle(), code, vk, code == WM_KEYUP ? i64(0xC0000001) : 1, {}});
    }

    /// The character's feet, read by the game's own Lua state.
    void feet(f64 &x, f64 &y, f64 *out_z = nullptr)
    {
        lua_State *L = static_cast<MyGame *>(app->game())->lua().state();
        ASSERT_EQ(luaL_dostring(L, "local p = Unit.local_position(character, 0) return p.x, p.y, p.z"), 0)
            << lua_tostring(L, -1);
        x = lua_tonumber(L, -3);
        y = lua_tonumber(L, -2);
        if (out_z)
            *out_z = lua_tonumber(L, -1);
        lua_pop(L, 3);
    }

    static TempDirectory *built;
    static std::string *build_log;
    static bool build_ok;
    TempDirectory config_home;
    TempDirectory data_home;
    HeadlessWindowSystem window_system{default_allocator()};
    std::unique_ptr<ApplicationOptions> options;
    std::unique_ptr<Application> app;
};

TempDirectory *CourtyardGame::built = nullptr;
std::string *CourtyardGame::build_log = nullptr;
bool CourtyardGame::build_ok = false;

TEST_F(CourtyardGame, TheScriptedPlayerWinsSavesItsTimeAndTheNextStartShowsIt)
{
    LogCapture log("Lua");
    start();
    // Frame by frame until the game quits by itself; the frame of the win is looked at
    // closely: the sound it started plays, and a few frames on its confetti fly.
    bool running = true;
    int frames = 0, win_frame = -1;
    u32 sound = 0;
    i32 confetti = -1;
    u32 flakes = 0;
    for (; frames < 60 * 60 && running; ++frames) {
        running = app->update();
        if (win_frame < 0 && log.contains("You win!")) {
            win_frame = frames;
            const std::vector<std::string> lines = log.lines();
            sound = u32(std::atoi(after(lines, "(sound ", ',').c_str()));
            confetti = std::atoi(after(lines, "confetti effect ", ')').c_str());
            SoundWorld *sounds = sound_world_of(app->worlds()[0]->sound());
            ASSERT_NE(sounds, nullptr);
            EXPECT_NE(sounds->source(sound), nullptr) << "the goal's sound " << sound << " plays";
            f64 x, y;
            feet(x, y);
            // The last leg runs east along y = 4.4 into the goal's box (x from 3 to 5): the
            // trigger fires as the capsule (radius 0.35) reaches into it.
            EXPECT_NEAR(x, 3.0 - 0.35, 0.1);
            EXPECT_NEAR(y, 4.4, 0.01);
        }
        if (win_frame >= 0 && frames == win_frame + 15) {
            RenderInterface *render = app->render_service()->render_interface();
            render->wait_until_idle();
            ParticleWorld *particles = particle_world_of(app->worlds()[0]->particles());
            ASSERT_NE(particles, nullptr);
            ParticleEffect *effect = particles->render_object()->find(u32(confetti));
            ASSERT_NE(effect, nullptr) << "the confetti effect " << confetti;
            flakes = effect->system(0).live_count;
        }
    }
    EXPECT_FALSE(running) << "the game quits by itself once the scripted player has won";
    ASSERT_GE(win_frame, 0) << "the scripted player reaches the goal";
    EXPECT_TRUE(log.contains("courtyard: the goal's trigger fired")) << "through the level's flow graph";
    EXPECT_GT(sound, 0u);
    EXPECT_GE(confetti, 0);
    EXPECT_GT(flakes, 100u) << "the confetti's first burst is in the air";
    const std::vector<std::string> lines = log.lines();
    const std::string time = after(lines, "The goal is reached in ");
    // About 31 m of route at 4 m/s, from the first frame after the best time has loaded.
    EXPECT_NEAR(std::atof(time.c_str()), 31.0 / 4.0, 0.5) << time;
    EXPECT_TRUE(log.contains(("best time " + time + " s saved").c_str()));
    EXPECT_TRUE(log.contains("no best time kept yet"));
    EXPECT_TRUE(log.contains("the scripted game is over; quitting"));
    EXPECT_FALSE(log.contains("paused")) << "no script error";
    EXPECT_TRUE(std::filesystem::exists(data_home.file("tallow_courtyard/saves/best_time.sav")));
    app.reset();

    // The next start, as the program runs it (frames of wall-clock time): it shows the saved
    // best time, plays again and exits 0.
    const Outcome next = run_program({TALLOW_PROGRAM, "-data-dir", data_dir()},
                                     {std::string("XDG_CONFIG_HOME=") + config_home.path(),
                                      std::string("XDG_DATA_HOME=") + data_home.path()},
                                     data_home.path());
    EXPECT_EQ(next.exit_code, 0) << next.output;
    EXPECT_NE(next.output.find("courtyard: the best time so far is " + time + " s"), std::string::npos) << next.output;
    EXPECT_NE(next.output.find("courtyard: You win!"), std::string::npos) << next.output;
    EXPECT_EQ(next.output.find("paused"), std::string::npos) << next.output;
}

// At 4 frames a second (frames of 1/4 s, which the frame filter caps at 0.2 s) the physics
// still steps at most 1/60 s a frame. The character walks what the physics steps, never a
// slow frame's whole step (which ran it ahead of what it pushes, and shoved that off), and
// the game's clock counts the same: the scripted player wins in the same time as at 60.
TEST_F(CourtyardGame, AtFourFramesASecondTheCharacterWalksWhatThePhysicsStepsAndWinsInTheSameTime)
{
    LogCapture log("Lua");
    start(0.25f);
    f64 last_x, last_y;
    feet(last_x, last_y);
    f64 longest = 0; // the longest walk of a frame, metres
    bool running = true;
    for (int frame = 0; frame < 60 * 60 && running; ++frame) {
        running = app->update();
        f64 x, y;
        feet(x, y);
        longest = std::max(longest, std::hypot(x - last_x, y - last_y));
        last_x = x;
        last_y = y;
    }
    EXPECT_FALSE(running) << "the game quits by itself once the scripted player has won";
    EXPECT_LE(longest, 4.0 * 4.0 / 240.0 + 1e-4) << "4 m/s for at most 4/240 s a frame";
    const std::string time = after(log.lines(), "The goal is reached in ");
    EXPECT_NEAR(std::atof(time.c_str()), 31.0 / 4.0, 0.5) << time;
    EXPECT_FALSE(log.contains("paused")) << "no script error";
}

TEST_F(CourtyardGame, KeysTakeOverTheCharacterAndRStartsAgain)
{
    LogCapture log("Lua");
    start();
    f64 x0, y0, x, y, z;
    feet(x0, y0, &z);
    EXPECT_EQ(x0, -4.0) << "the level's start";
    EXPECT_EQ(y0, -4.0);
    // Standing on the floor from the start, not in it: the floor's top is at z = 0, its box's
    // skin of 0.025 m and the mover's of 0.1 m lie between.
    const f64 standing = 0.125;
    EXPECT_NEAR(z, standing, 1e-4);
    // D held for half a second: a person has the character, which walks east at 4 m/s.
    key(WM_KEYDOWN, 'D');
    for (int i = 0; i < 30; ++i)
        ASSERT_TRUE(app->update());
    key(WM_KEYUP, 'D');
    ASSERT_TRUE(app->update());
    EXPECT_TRUE(log.contains("a person took over"));
    feet(x, y, &z);
    EXPECT_GT(x, x0 + 1.0);
    EXPECT_NEAR(y, y0, 1e-3);
    EXPECT_NEAR(z, standing, 1e-3);
    // Left alone now, it stays: the scripted player does not take it back.
    for (int i = 0; i < 60; ++i)
        ASSERT_TRUE(app->update());
    f64 still_x, still_y;
    feet(still_x, still_y);
    EXPECT_NEAR(still_x, x, 1e-3);
    EXPECT_NEAR(still_y, y, 1e-3);
    // W walks it north into the first hedge (y = -1, 0.25 thick), which stops it.
    key(WM_KEYDOWN, 'W');
    for (int i = 0; i < 120; ++i)
        ASSERT_TRUE(app->update());
    key(WM_KEYUP, 'W');
    ASSERT_TRUE(app->update());
    feet(x, y);
    EXPECT_NEAR(y, -1.25 - 0.35, 0.15) << "against the hedge, a capsule's radius off";

    // R: back to the start.
    key(WM_KEYDOWN, 'R');
    ASSERT_TRUE(app->update());
    key(WM_KEYUP, 'R');
    ASSERT_TRUE(app->update());
    EXPECT_TRUE(log.contains("courtyard: restart"));
    feet(x, y, &z);
    EXPECT_NEAR(x, x0, 1e-3);
    EXPECT_NEAR(y, y0, 1e-3);
    EXPECT_NEAR(z, standing, 1e-4);

    key(WM_KEYDOWN, 0x1B);
    EXPECT_FALSE(app->update()) << "Esc quits";
    EXPECT_FALSE(log.contains("You win!"));
    EXPECT_FALSE(log.contains("paused")) << "no script error";
}

// Two frames drawn through the OpenGL backend, frames of 1/30 s: a second in, and half a
// second after the scripted player's win.
TEST_F(CourtyardGame, ItsFramesShowTheYardTheCharacterTheGoalTheTextsAndTheConfetti)
{
#if defined(__SANITIZE_THREAD__)
    GTEST_SKIP() << "the OpenGL backend is not run under the thread sanitizer";
#endif
    std::string reason;
    if (!d3d11::gl_available(&reason))
        GTEST_SKIP() << "no OpenGL 4.5 here for the pictures: " << reason;
    struct Backend {
        Backend() { d3d11::set_backend(d3d11::Backend::gl); }
        ~Backend() { d3d11::set_backend(d3d11::Backend::headless); }
    } on_gl;
    LogCapture log("Lua");
    start(1.0f / 30.0f);
    ASSERT_EQ(d3d11::active_backend(), d3d11::Backend::gl);
    RgbaImage playing, won;
    std::string error;
    for (int frame = 0; frame < 30; ++frame)
        ASSERT_TRUE(app->update());
    ASSERT_TRUE(capture_back_buffer(*app, playing, error)) << error;
    // The win comes about 7.6 s after the best time has loaded (a frame or two, or more on
    // a busy machine): waited for by its log line, not by a frame count.
    int frames = 0;
    while (!log.contains("You win!") && frames++ < 30 * 30)
        ASSERT_TRUE(app->update());
    ASSERT_TRUE(log.contains("You win!"));
    for (int frame = 0; frame < 15; ++frame)
        ASSERT_TRUE(app->update());
    ASSERT_TRUE(capture_back_buffer(*app, won, error)) << error;
    ASSERT_EQ(playing.width, 1280u);
    ASSERT_EQ(playing.height, 720u);

    auto count = [](const RgbaImage &image, u32 x0, u32 y0, u32 x1, u32 y1, bool (*is)(const u8 *)) {
        u32 n = 0;
        for (u32 py = y0; py < y1; ++py)
            for (u32 px = x0; px < x1; ++px)
                n += is(image.pixels.data() + 4 * (size_t(py) * image.width + px));
        return n;
    };
    auto sky = [](const u8 *p) { return p[2] > p[0] + 40 && p[2] > 150 && p[1] > 100; };
    auto grass = [](const u8 *p) { return p[1] > p[0] + 20 && p[1] > p[2] + 20 && p[1] > 90; };
    auto cloth = [](const u8 *p) { return p[2] > 100 && p[2] > 2 * p[1] && p[2] > 2 * p[0]; };
    auto flag = [](const u8 *p) { return p[0] > 120 && p[1] < 50 && p[2] < 50; };
    auto white = [](const u8 *p) { return p[0] > 220 && p[1] > 220 && p[2] > 220; };
    auto gold = [](const u8 *p) { return p[0] > 220 && p[1] > 180 && p[2] < 110; };
    // Confetti in the middle of their life, between gold and pink: nothing else is salmon.
    auto confetti = [](const u8 *p) { return p[0] > 220 && p[1] > 100 && p[1] < 200 && p[2] > 60 && p[2] < 200; };

    const u32 w = playing.width, h = playing.height;
    EXPECT_GT(count(playing, 0, 0, w, 100, sky), 100000u) << "the sky above the yard";
    // The ground lit by the sun: green brighter than its unlit share (a quarter of its tint).
    EXPECT_GT(count(playing, 300, 300, 1000, 600, grass), 60000u) << "the lit ground";
    // The camera looks just ahead of the character: it stands in the middle of the frame.
    const u32 character = count(playing, 560, 330, 720, 560, cloth);
    EXPECT_GT(character, 800u) << "the character in the middle";
    EXPECT_LT(count(playing, 0, 0, w, h, cloth) - character, 50u) << "and nowhere else";
    EXPECT_GT(count(playing, 0, 0, w, h / 2, flag), 200u) << "the goal's flag, far ahead";
    EXPECT_GT(count(playing, 0, 0, 400, 100, white), 1000u) << "the time and the best time";
    EXPECT_GT(count(playing, 0, 650, 600, h, white), 1000u) << "the keys";
    EXPECT_EQ(count(playing, 340, 110, 940, 280, gold), 0u) << "no win yet";
    EXPECT_EQ(count(playing, 0, 0, w, h, confetti), 0u);

    EXPECT_GT(count(won, 340, 110, 940, 280, gold), 2000u) << "\"You win!\" over the yard";
    EXPECT_GT(count(won, 0, 0, w, h, confetti), 3000u) << "the confetti";
    EXPECT_GT(count(won, 560, 330, 720, 560, cloth), 800u) << "the character, still followed by the camera";
}

} // namespace
} // namespace tallow::test
