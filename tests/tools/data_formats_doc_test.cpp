// Every example of docs/data_formats.md compiles: each fenced block tagged with a source kind
// goes through that kind's compiler (config text the build only copies or flattens is parsed
// with the build's strictness). Every kind the page describes has at least one example.
#include "foundation/config/config_value.h"
#include "tests/support/image/golden_image.h"
#include "tests/support/engine_process.h"
#include "tests/support/run_command.h"
#include "tests/support/temp_directory.h"
#include "tools/animation/animation_compiler.h"
#include "tools/animation/camera_animation_compiler.h"
#include "tools/render/font_compiler.h"
#include "tools/world/level_compiler.h"
#include "tools/render/material_compiler.h"
#include "tools/network/network_config_compiler.h"
#include "tools/render/particle_compiler.h"
#include "tools/physics/physics_properties_compiler.h"
#include "tools/render/shader_library_compiler.h"
#include "tools/render/shading_environment_compiler.h"
#include "tools/resource/mouse_cursor_compiler.h"
#include "tools/sound/sound_environment_compiler.h"
#include "tools/source_check.h"
#include "tools/animation/state_machine_compiler.h"
#include "tools/world/unit_compiler.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <fstream>
#include <iterator>
#include <map>
#include <sstream>
#include <string>
#include <vector>

namespace tallow {
namespace {

struct Example {
    std::string kind;
    std::string text;
    int line = 0; // of the opening fence
};

std::vector<Example> fenced_blocks(const std::string &page)
{
    std::vector<Example> blocks;
    std::istringstream in(page);
    std::string line;
    int number = 0;
    Example *open = nullptr;
    while (std::getline(in, line)) {
        ++number;
        if (line.rfind("```", 0) == 0) {
            if (open) {
                open = nullptr;
            } else {
                blocks.push_back({line.substr(3), {}, number});
                open = &blocks.back();
            }
        } else if (open) {
            open->text += line + "\n";
        }
    }
    return blocks;
}

bool compile(const Example &e, std::string &error)
{
    const char *t = e.text.data();
    const u64 n = e.text.size();
    std::vector<u8> out;
    const std::string &k = e.kind;
    if (k == "package" || k == "settings" || k == "strings" || k == "render_config" || k == "config" ||
        k == "sound") {
        ConfigValue *root = parse_source_text(t, n, error);
        if (root)
            destroy_config_root(root);
        return root != nullptr;
    }
    if (k == "font") {
        CompiledFont font;
        return compile_font_source(t, n, ".", font, error);
    }
    if (k == "mouse_cursor") {
        // The image the example names, made beside it.
        ConfigValue *root = parse_source_text(t, n, error);
        const ConfigValue *image = root ? root->find("image") : nullptr;
        const std::string name = image && image->kind() == ConfigKind::String ? image->to_string() : "";
        if (root)
            destroy_config_root(root);
        test::TempDirectory folder;
        test::RgbaImage pixels;
        pixels.width = pixels.height = 16;
        pixels.pixels.assign(16 * 16 * 4, 128);
        if (name.empty() || name.find('/') != std::string::npos || !test::write_png(folder.file(name.c_str()), pixels)) {
            error = "the example names no image beside it";
            return false;
        }
        return compile_mouse_cursor_source(t, n, folder.path(), out, error);
    }
    return k == "unit"                   ? compile_unit_source(t, n, out, error)
           : k == "level"                ? compile_level_source(t, n, out, error)
           : k == "material"             ? compile_material_source(t, n, out, error)
           : k == "shader_library"       ? compile_shader_library_source(t, n, out, error)
           : k == "shader_library_group" ? compile_shader_library_group_source(t, n, out, error)
           : k == "shading_environment"  ? compile_shading_environment_source(t, n, out, error)
           : k == "physics_properties"   ? compile_physics_properties_source(t, n, out, error)
           : k == "animation"            ? compile_animation_source(t, n, out, error)
           : k == "state_machine"        ? compile_state_machine_source(t, n, out, error)
           : k == "bones"                ? compile_bones_source(t, n, out, error)
           : k == "camera_animation"     ? compile_camera_animation_source(t, n, out, error)
           : k == "particles"            ? compile_particle_source(t, n, out, error)
           : k == "network_game_config"  ? compile_network_config_source(t, n, out, error)
           : k == "sound_environment"    ? compile_sound_environment_source(t, n, out, error)
                                         : (error = "no compiler for the kind '" + k + "'", false);
}

TEST(DataFormatsDoc, EveryExampleCompiles)
{
    std::ifstream file(TALLOW_DOCS_DIR "/data_formats.md", std::ios::binary);
    ASSERT_TRUE(file) << TALLOW_DOCS_DIR "/data_formats.md";
    const std::string page((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
    std::map<std::string, int> compiled;
    for (const Example &e : fenced_blocks(page)) {
        if (e.kind.empty() || e.kind == "lua")
            continue; // prose blocks and scripts
        SCOPED_TRACE("docs/data_formats.md:" + std::to_string(e.line) + " (" + e.kind + ")");
        std::string error;
        EXPECT_TRUE(compile(e, error)) << error;
        ++compiled[e.kind];
    }
    for (const char *kind : {"package", "settings", "strings", "unit", "level", "material", "shader_library",
                             "shader_library_group", "render_config", "shading_environment", "physics_properties",
                             "animation", "state_machine", "bones", "particles", "font", "network_game_config",
                             "sound", "sound_environment", "config", "camera_animation", "mouse_cursor"})
        EXPECT_GT(compiled[kind], 0) << "no example of " << kind;
}

std::string read_page()
{
    std::ifstream file(TALLOW_DOCS_DIR "/data_formats.md", std::ios::binary);
    return std::string((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
}

/// The backticked words of a table cell, in order.
std::vector<std::string> backticked(const std::string &cell)
{
    std::vector<std::string> words;
    for (size_t at = cell.find('`'); at != std::string::npos; at = cell.find('`', at)) {
        const size_t end = cell.find('`', at + 1);
        if (end == std::string::npos)
            break;
        words.push_back(cell.substr(at + 1, end - at - 1));
        at = end + 1;
    }
    return words;
}

/// Each table ("| a | b |" rows, the header and its rule left out) in the part of `page` from
/// the heading `from` to the next heading of its level, in order.
std::vector<std::vector<std::vector<std::string>>> tables(const std::string &page, const std::string &from)
{
    std::vector<std::vector<std::vector<std::string>>> found;
    const size_t start = page.find("\n" + from + "\n");
    if (start == std::string::npos)
        return found;
    const size_t end = page.find("\n## ", start + 1);
    std::istringstream in(page.substr(start, end == std::string::npos ? std::string::npos : end - start));
    std::string line;
    bool in_table = false;
    while (std::getline(in, line)) {
        if (line.rfind("|", 0) != 0) {
            in_table = false;
            continue;
        }
        if (!in_table) {
            in_table = true;
            found.push_back({});
            continue; // the header
        }
        if (line.rfind("|---", 0) == 0)
            continue;
        std::vector<std::string> cells;
        for (size_t at = 1; at < line.size();) {
            const size_t bar = line.find('|', at);
            if (bar == std::string::npos)
                break;
            cells.push_back(line.substr(at, bar - at));
            at = bar + 1;
        }
        found.back().push_back(cells);
    }
    return found;
}

/// The cells of the table rows ("| a | b |") in the part of `page` from the heading `from`
/// to the next heading of its level, the header and its rule left out.
std::vector<std::vector<std::string>> table_rows(const std::string &page, const std::string &from)
{
    std::vector<std::vector<std::string>> rows;
    for (const auto &table : tables(page, from))
        rows.insert(rows.end(), table.begin(), table.end());
    return rows;
}

// The network config's table of field types says what each type needs: a field with what it
// needs and may have compiles, and a field without one of the needed keys, or with bits just
// outside the range the table gives, does not.
TEST(DataFormatsDoc, TheNetworkFieldTypesTableIsWhatTheCompilerTakes)
{
    const std::string page = read_page();
    ASSERT_FALSE(page.empty());
    const auto rows = table_rows(page, "## Network game configs");
    std::vector<std::string> types;
    for (const std::vector<std::string> &row : rows) {
        ASSERT_GE(row.size(), 3u);
        const std::vector<std::string> type = backticked(row[0]), needs = backticked(row[1]), may = backticked(row[2]);
        ASSERT_FALSE(type.empty()) << row[0];
        SCOPED_TRACE(type[0]);
        types.push_back(type[0]);
        const bool argument = row[0].find("arguments only") != std::string::npos;
        // A value of each key for this type.
        auto value = [&](const std::string &key, i64 bits = -1) -> std::string {
            if (key == "bits")
                return std::to_string(bits >= 0 ? bits : type[0] == "quaternion" ? 29 : 8);
            if (key == "min")
                return "1"; // above max's default of 0: a range needs its max
            if (key == "max")
                return "3";
            if (key == "tolerance")
                return "0.01";
            if (key == "interpolate")
                return "true";
            if (key == "default")
                return type[0] == "bool" ? "true" : type[0] == "vector3" ? "[1 2 3]" : type[0] == "quaternion" ? "[0 0 0 1]"
                       : type[0] == "id"  ? "\"00000000000000ff\""
                                          : "1";
            return "?";
        };
        auto source = [&](const std::vector<std::string> &keys, const std::string &left_out, i64 bits) {
            std::string field = "{ name = \"f\" type = \"" + type[0] + "\"";
            for (const std::string &k : keys)
                if (k != left_out)
                    field += " " + k + " = " + value(k, bits);
            field += " }";
            return argument ? "rpcs = { call = [ " + field + " ] }\n" : "object_types = { thing = [ " + field + " ] }\n";
        };
        auto compiles = [](const std::string &text, std::string &error) {
            std::vector<u8> out;
            error.clear();
            return compile_network_config_source(text.data(), text.size(), out, error);
        };
        std::vector<std::string> all = needs;
        all.insert(all.end(), may.begin(), may.end());
        std::string error;
        EXPECT_TRUE(compiles(source(all, "", -1), error)) << source(all, "", -1) << error;
        for (const std::string &k : needs)
            EXPECT_FALSE(compiles(source(needs, k, -1), error)) << "compiles without '" << k << "'";
        // "`bits` (A to B...": the ends compile, one beyond them does not.
        long long low = 0, high = 0;
        const size_t bits = row[1].find("`bits` (");
        if (bits != std::string::npos) {
            ASSERT_EQ(sscanf(row[1].c_str() + bits, "`bits` (%lld to %lld", &low, &high), 2) << row[1];
            for (long long b : {low, high})
                EXPECT_TRUE(compiles(source(needs, "", b), error)) << "bits = " << b << ": " << error;
            for (long long b : {low - 1, high + 1})
                EXPECT_FALSE(compiles(source(needs, "", b), error)) << "bits = " << b;
        }
        if (argument) {
            const std::string as_field = "object_types = { thing = [ { name = \"f\" type = \"" + type[0] + "\" } ] }\n";
            EXPECT_FALSE(compiles(as_field, error)) << "a field of a type for arguments only";
        }
    }
    std::sort(types.begin(), types.end());
    EXPECT_EQ(types, (std::vector<std::string>{"bool", "float", "id", "int", "quaternion", "string", "vector3"}))
        << "a row for each type the compiler takes";
}


// The state machine's tables of state and transition keys are what the compiler takes: each
// value a row gives compiles, a word outside a row's choices does not, a key left out
// compiles as its default written out, a needed key left out fails (under the state types a
// row names), and the rows are every key the compiler takes.
TEST(DataFormatsDoc, TheStateMachineKeyTablesAreWhatTheCompilerTakes)
{
    const std::string page = read_page();
    ASSERT_FALSE(page.empty());
    const auto found = tables(page, "## State machines and bones");
    ASSERT_EQ(found.size(), 2u) << "a table of state keys and one of transition keys";
    // A machine with what the examples name: a variable, a bone weight set, and a layer of
    // the state under test (two animations, with thresholds and weights) and "walk". The
    // key under test, `key`, is written as `written` ("" leaves it out) in place of the
    // state's own; `transition` is the state's transition; `type` its type ("": none).
    auto machine = [](const std::string &key, const std::string &written, const std::string &transition,
                      const std::string &type) {
        std::string s = "{";
        const std::pair<const char *, std::string> members[] = {
            {"name", "\"s\""}, {"animations", "[\"a\" \"b\"]"}, {"random", "[0.5 1]"},
            {"weights", "[\"speed\" \"1\"]"}, {"type", type}, {"transitions", "[ { " + transition + " } ]"}};
        for (const auto &[k, v] : members)
            if (k != key && !v.empty())
                s += " " + std::string(k) + " = " + v;
        s += " " + written + " }";
        return "variables = [ { name = \"speed\" value = 1 } ]\n"
               "bone_weight_sets = [ { name = \"upper\" weights = [0 1] } ]\n"
               "layers = [ { initial = \"walk\" states = [\n  " + s +
               "\n  { name = \"walk\" animations = [\"a\"] } ] } ]\n";
    };
    auto compiles = [](const std::string &text, std::vector<u8> &out, std::string &error) {
        out.clear();
        error.clear();
        return compile_state_machine_source(text.data(), text.size(), out, error);
    };
    const std::string base_transition = "on = \"go\" to = \"walk\"";
    for (int t = 0; t < 2; ++t) {
        const bool transitions = t == 1;
        SCOPED_TRACE(transitions ? "transition keys" : "state keys");
        std::vector<std::string> keys;
        for (const std::vector<std::string> &row : found[t]) {
            ASSERT_GE(row.size(), 4u);
            const std::vector<std::string> key = backticked(row[0]), takes = backticked(row[1]),
                                            left_out = backticked(row[2]);
            ASSERT_EQ(key.size(), 1u) << row[0];
            ASSERT_FALSE(takes.empty()) << row[1];
            SCOPED_TRACE(key[0]);
            keys.push_back(key[0]);
            // The key written with `value` in its state or its transition; `type` for the state.
            auto source = [&](const std::string *value, const std::string &type = "") {
                const std::string written = value ? key[0] + " = " + *value : "";
                if (!transitions)
                    return machine(key[0], written, base_transition, type);
                std::string others;
                if (key[0] != "on")
                    others += "on = \"go\" ";
                if (key[0] != "to")
                    others += "to = \"walk\" ";
                return machine("", "", others + written, type);
            };
            std::vector<u8> with, without;
            std::string error;
            for (const std::string &value : takes)
                EXPECT_TRUE(compiles(source(&value), with, error)) << source(&value) << error;
            u32 words = 0;
            for (const std::string &value : takes)
                words += value.size() > 1 && value.front() == '"' && value.back() == '"';
            if (words >= 2) {
                const std::string other = "\"nonsense\"";
                EXPECT_FALSE(compiles(source(&other), with, error)) << "a word outside the choices compiles";
            }
            if (row[2].find("needed") != std::string::npos) {
                // Needed always, or by the state types the cell names.
                if (left_out.empty()) {
                    EXPECT_FALSE(compiles(source(nullptr), without, error)) << "compiles without it";
                }
                for (const std::string &type : left_out)
                    EXPECT_FALSE(compiles(source(nullptr, type), without, error))
                        << "a " << type << " state compiles without it";
            } else {
                ASSERT_EQ(left_out.size(), 1u) << "the default: " << row[2];
                ASSERT_TRUE(compiles(source(nullptr), without, error)) << error;
                ASSERT_TRUE(compiles(source(&left_out[0]), with, error)) << error;
                EXPECT_EQ(with, without) << "left out is not " << left_out[0];
            }
        }
        std::sort(keys.begin(), keys.end());
        const std::vector<std::string> all =
            transitions ? std::vector<std::string>{"blend_time", "key", "mode", "on", "to"}
                        : std::vector<std::string>{"animations", "blend", "bone_weights", "events", "loop", "name",
                                                   "random", "root_mode", "speed", "transitions", "type", "weights"};
        EXPECT_EQ(keys, all) << "a row for each key the compiler takes";
        // And the compiler takes no key beyond them.
        std::vector<u8> out;
        std::string error;
        const std::string extra = transitions ? machine("", "", base_transition + " wait = 1", "")
                                              : machine("", "wait = 1", base_transition, "");
        EXPECT_FALSE(compiles(extra, out, error));
    }
}

/// The first example of `kind` whose text holds `marker`.
std::string example_holding(const std::string &page, const char *kind, const char *marker)
{
    for (const Example &e : fenced_blocks(page))
        if (e.kind == kind && e.text.find(marker) != std::string::npos)
            return e.text;
    return "";
}

/// The minimal game with the Movers section's mover as units/runner, its walker module as
/// game/walker.lua, the units `units` (name, text) and the boot script `boot`; built and
/// run by the engine. Its output, or a failure.
struct MoverGame {
    std::string output;
    std::string failure; // "" when it built and ran to its end
};

MoverGame run_mover_game(const std::vector<std::pair<std::string, std::string>> &units, const std::string &boot)
{
    MoverGame game;
    const std::string page = read_page();
    const std::string runner = example_holding(page, "unit", "movers = [");
    const std::string walker = example_holding(page, "lua", "Mover.move");
    if (runner.empty() || walker.empty()) {
        game.failure = "no mover example or no walker example in the Movers section";
        return game;
    }
    test::TempDirectory home;
    const std::string sources = std::string(home.path()) + "/sources", data = std::string(home.path()) + "/data";
    if (test::run_command("cp -r '" + std::string(TALLOW_MINIMAL_GAME_DIR) + "' '" + sources + "' && mkdir '" +
                          sources + "/game'")
            .exit_code != 0) {
        game.failure = "cannot copy the minimal game";
        return game;
    }
    auto write = [&](const std::string &name, const std::string &text) {
        std::ofstream(sources + "/" + name, std::ios::binary) << text;
    };
    std::string unit_names = "\"units/floor\" \"units/runner\" \"units/box\" \"units/camera\"";
    for (const auto &[name, text] : units) {
        write(name + ".unit", text);
        unit_names += " \"" + name + "\"";
    }
    write("units/runner.unit", runner);
    write("game/walker.lua", walker);
    // The minimal game's physics, with the collision filter the mover example names.
    std::ifstream physics_file(sources + "/physics/minimal.physics_properties", std::ios::binary);
    const std::string physics((std::istreambuf_iterator<char>(physics_file)), std::istreambuf_iterator<char>());
    write("physics/minimal.physics_properties",
          physics + "collision_filters = [ { name = \"all\" belongs_to = [0] collides_with = [0] } ]\n");
    write("boot.package", "lua = [ \"boot\" \"game/walker\" ]\nphysics_properties = [ \"physics/minimal\" ]\n"
                          "unit = [ " + unit_names + " ]\n"
                          "material = [ \"units/floor\" \"units/box\" \"materials/gui\" ]\n"
                          "font = [ \"fonts/minimal\" ]\ntexture = [ \"fonts/minimal\" ]\n");
    write("boot.lua", boot + "function shutdown() end\nfunction render() end\n");
    const test::CommandOutcome built =
        test::run_command(std::string("'") + TALLOW_BUILD_DATA_PROGRAM + "' '" + sources + "' '" + data + "'");
    if (built.exit_code != 0) {
        game.failure = "the build failed:\n" + built.output;
        return game;
    }
    const test::CommandOutcome ran = test::run_program({TALLOW_PROGRAM, "-data-dir", data}, {}, home.path());
    game.output = ran.output;
    if (ran.exit_code != 0)
        game.failure = "the run failed:\n" + ran.output;
    return game;
}

// The Movers section's walker pushes a free box as far, and never at twice its walking speed,
// at 60 frames a second as at 11 and 4: a move by a slow frame's whole step ran ahead of the
// physics, which steps at most 1/60 s a frame, and shoved the box off at 7 to 16 times the
// walking speed.
// The script gives every frame the same step (the wall clock plays no part): the minimal
// game's box stands 2 m ahead of the runner, which walks at 1.5 m/s for 3 s of its steps.
TEST(DataFormatsDoc, TheWalkerPushesABoxAlikeAtAnyFrameRate)
{
    struct Case {
        const char *name;
        const char *dt;
    };
    const Case cases[] = {{"60 frames a second", "1 / 60"}, {"11 frames a second", "1 / 11"}, {"4 frames a second", "1 / 4"}};
    f32 moved_at_60 = 0;
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        const MoverGame game = run_mover_game(
            {}, std::string("local walker = require('game/walker')\n"
                            "local world, runner, box, seconds, fastest = nil, nil, nil, 0, 0\n"
                            "local dt = ") + c.dt + "\n"
                            "function init()\n"
                            "  world = Application.new_world()\n"
                            "  World.spawn_unit(world, 'units/floor')\n"
                            "  box = World.spawn_unit(world, 'units/box', Vector3(0, 0, 0.5))\n"
                            "  runner = World.spawn_unit(world, 'units/runner', Vector3(0, -2, 0.2))\n"
                            "end\n"
                            "function update()\n"
                            "  seconds = seconds + walker.walk(Unit.mover(runner), 0, 1, 1.5, dt)\n"
                            "  World.update(world, dt)\n"
                            "  fastest = math.max(fastest, Vector3.length(Actor.velocity(Unit.actor(box, 'box'))))\n"
                            "  if seconds >= 3 then\n"
                            "    print(string.format('walker: the box went %.3f m, at most %.3f m/s', "
                            "Vector3.y(Unit.world_position(box, 0)), fastest))\n"
                            "    Application.quit()\n"
                            "  end\n"
                            "end\n");
        ASSERT_EQ(game.failure, "");
        f32 moved = 0, fastest = 0;
        const size_t at = game.output.find("walker: the box went ");
        ASSERT_NE(at, std::string::npos) << game.output;
        ASSERT_EQ(sscanf(game.output.c_str() + at, "walker: the box went %f m, at most %f m/s", &moved, &fastest), 2);
        // The runner's capsule (radius 0.4) meets the box's near face (y = -0.5) after about
        // 1.1 m and pushes it for the rest of the 4.5 m it walks.
        EXPECT_GT(moved, 2.0f) << game.output;
        EXPECT_LT(fastest, 2 * 1.5f) << "the box was shoved faster than the runner walks";
        if (moved_at_60 == 0)
            moved_at_60 = moved;
        EXPECT_NEAR(moved, moved_at_60, 0.3f) << "as far as at 60 frames a second";
    }
}

TEST(DataFormatsDoc, TheTurnstileTurnsWhenAMoverWalksIntoIt)
{
    const std::string page = read_page();
    const std::string turnstile = example_holding(page, "unit", "units/turnstile");
    ASSERT_FALSE(turnstile.empty()) << "the Joints section's example";

    // The minimal game, with the turnstile and a script that walks the mover past the
    // turnstile's post, into one arm, and says how far the arms turned.
    const MoverGame game = run_mover_game(
        {{"units/turnstile", turnstile}},
        "local walker = require('game/walker')\n"
        "local world, runner, turnstile, seconds, last, turned = nil, nil, nil, 0, 0, 0\n"
        "local function yaw()\n"
        "  local x, y, z, w = Quaternion.to_elements(Unit.world_rotation(turnstile, 1))\n"
        "  return math.atan2(2 * (w * z + x * y), 1 - 2 * (y * y + z * z))\n"
        "end\n"
        "function init()\n"
        "  world = Application.new_world()\n"
        "  World.spawn_unit(world, 'units/floor')\n"
        "  turnstile = World.spawn_unit(world, 'units/turnstile')\n"
        "  runner = World.spawn_unit(world, 'units/runner', Vector3(0.9, -2.5, 0.2))\n"
        "  last = yaw()\n"
        "  print(string.format('turnstile: starts at %.3f', last))\n"
        "end\n"
        "function update(dt)\n"
        "  seconds = seconds + walker.walk(Unit.mover(runner), 0, 1, 1.5, dt)\n"
        "  World.update(world, dt)\n"
        // The turn since the last frame, taken the short way round.
        "  local now = yaw()\n"
        "  turned = turned + (now - last + math.pi) % (2 * math.pi) - math.pi\n"
        "  last = now\n"
        "  if seconds >= 4 then\n"
        "    print(string.format('turnstile: turned %.3f; the runner is at y %.2f', turned,\n"
        "                        Vector3.y(Mover.position(Unit.mover(runner)))))\n"
        "    local hub = Unit.world_position(turnstile, 1)\n"
        "    print(string.format('turnstile: the arms are at %.3f %.3f %.3f', Vector3.x(hub), Vector3.y(hub),\n"
        "                        Vector3.z(hub)))\n"
        "    Application.quit()\n"
        "  end\n"
        "end\n");
    ASSERT_EQ(game.failure, "");
    const test::CommandOutcome ran{0, game.output};
    float start = 1, turned = 0, y = 0;
    const size_t starts = ran.output.find("turnstile: starts at ");
    ASSERT_NE(starts, std::string::npos) << ran.output;
    ASSERT_EQ(sscanf(ran.output.c_str() + starts, "turnstile: starts at %f", &start), 1);
    EXPECT_NEAR(start, 0.0f, 0.01f) << "the arms start as the unit places them";
    const size_t at = ran.output.find("turnstile: turned ");
    ASSERT_NE(at, std::string::npos) << ran.output;
    ASSERT_EQ(sscanf(ran.output.c_str() + at, "turnstile: turned %f; the runner is at y %f", &turned, &y), 2);
    EXPECT_GT(y, 0.5f) << "the runner got past the arm it pushed: " << ran.output;
    // Walking along +y at x = 0.9 pushes the arm on the +x side forwards: the arms turn
    // counter-clockwise seen from above, by a clear amount.
    EXPECT_GT(turned, 0.3f) << ran.output;
    // Turned about the hinge, not knocked off it: the arms' centre stays on the post's axis.
    float hub[3] = {9, 9, 9};
    const size_t held = ran.output.find("turnstile: the arms are at ");
    ASSERT_NE(held, std::string::npos) << ran.output;
    ASSERT_EQ(sscanf(ran.output.c_str() + held, "turnstile: the arms are at %f %f %f", &hub[0], &hub[1], &hub[2]), 3);
    EXPECT_NEAR(hub[0], 0.0f, 0.05f);
    EXPECT_NEAR(hub[1], 0.0f, 0.05f);
    EXPECT_NEAR(hub[2], 1.0f, 0.05f);
}

} // namespace
} // namespace tallow
