// The data build program over small source folders: a source it cannot fully understand
// fails the build with the file, the line and the name.
#include "tests/support/image/golden_image.h"
#include "tests/support/engine_process.h"
#include "tests/support/run_command.h"
#include "tests/support/temp_directory.h"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <fstream>
#include <iterator>
#include <string>
#include <vector>

namespace tallow::test {
namespace {

// A path relative to the sources folder, and the file's whole text.
struct SourceFile {
    const char *name;
    const char *text;
};

using BuildResult = CommandOutcome;

// Runs the data build program on a sources folder and an output folder. Each argument is
// single-quoted, so paths with spaces pass through the shell as one argument.
BuildResult build(const char *sources, const char *output)
{
    return run_command(std::string("'") + TALLOW_BUILD_DATA_PROGRAM + "' '" + sources + "' '" + output + "'");
}

/// A build that passes when `message` is empty, else fails and says `message`.
void expect_build_says(const BuildResult &r, const char *message)
{
    // An empty message checks only exit code 0. Otherwise the exit code must be exactly 1 and the
    // output must contain "[build_data] " followed by the message, so the end of a longer line may
    // differ.
    if (!*message) {
        EXPECT_EQ(r.exit_code, 0) << r.output;
        return;
    }
    EXPECT_EQ(r.exit_code, 1) << r.output;
    EXPECT_NE(r.output.find(std::string("[build_data] ") + message), std::string::npos) << r.output;
}

// The smallest game: a package lists the box unit and the yard level, and the level places one
// box. Each case swaps in one file.
const SourceFile sample_units[] = {
    {"units.package", "unit = [ \"units/box\" ]\nlevel = [ \"levels/yard\" ]\n"},
    {"units/box.unit", "// a box\nnodes = [ { name = \"root\" } ]\n"},
    {"levels/yard.level", "units = [\n  { name = \"a\" unit = \"units/box\" }\n]\n"},
};

TEST(BuildData, ASourceItCannotFullyUnderstandFailsTheBuildWithFileLineAndName)
{
    struct Case {
        const char *name;
        SourceFile replaced; // replaces the sample file of that name
        const char *message; // "" when the build must succeed
    };
    const Case cases[] = {
        {"sound sources", {"units/box.unit", "// a box\nnodes = [ { name = \"root\" } ]\n"}, ""},
        {"mesh shapes",
         {"units/box.unit", "nodes = [ { name = \"root\" } ]\n"
                            "meshes = [ { name = \"body\" node = \"root\" box = [1 1 1] material = \"m\" } ]\n"
                            "actors = [ { name = \"a\" node = \"root\" shapes = [\n"
                            "  { kind = \"triangle_mesh\" mesh = \"body\" }\n"
                            "  { kind = \"convex_mesh\" points = [ [0 0 0] [1 0 0] [0 1 0] [0 0 1] ] } ] } ]\n"},
         ""},
        {"mesh shape without geometry",
         {"units/box.unit", "nodes = [ { name = \"root\" } ]\n"
                            "actors = [ { name = \"a\" node = \"root\" shapes = [\n"
                            "  { kind = \"convex_mesh\" } ] } ]\n"},
         "units/box.unit:2: actors[0].shapes[0]: a convex_mesh shape needs its geometry"},
        // These used to build, and the run then placed fewer units with only a hash in the log.
        {"level names a unit no source defines",
         {"levels/yard.level", "units = [\n  { name = \"a\" unit = \"units/box\" }\n  { name = \"b\" unit = \"units/bx\" }\n]\n"},
         "levels/yard.level:3: no package lists a unit source named 'units/bx' (units/bx.unit)"},
        {"level flow spawns a unit no source defines",
         {"levels/yard.level", "flow = { variables = [ { name = \"u\" type = \"unit\" } ]\n"
                               "  nodes = [ { name = \"s\" type = \"spawn_unit\" unit = \"units/crate\" variable = \"u\" } ] }\n"},
         "levels/yard.level:2: no package lists a unit source named 'units/crate' (units/crate.unit)"},
        {"misspelled key in a unit source",
         {"units/box.unit", "// a box\nnodes = [\n  { name = \"root\" positon = [0 0 1] }\n]\n"},
         "units/box.unit:3: nodes[0]: unknown key 'positon'"},
    };
    // Each case gets fresh folders. Subfolders are made first because ofstream does not create
    // folders.
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        TempDirectory sources, output;
        mkdir(sources.file("units").c_str(), 0755);
        mkdir(sources.file("levels").c_str(), 0755);
        for (const SourceFile &f : sample_units) {
            // Files the case does not replace are written as the sample has them.
            const SourceFile &use = std::string(f.name) == c.replaced.name ? c.replaced : f;
            std::ofstream(sources.file(use.name), std::ios::binary) << use.text;
        }
        expect_build_says(build(sources.path(), output.path()), c.message);
    }
}

// The package lists one network_game_config named "game". The bad case leaves the float field
// without min and max.
TEST(BuildData, CompilesNetworkGameConfigSources)
{
    struct Case {
        const char *name;
        const char *source;
        const char *message; // "" when the build must succeed
    };
    const Case cases[] = {
        {"good", "rpcs = { chat = [ { type = \"string\" } ] }\n"
                 "object_types = { ball = [ { name = \"height\" type = \"float\" bits = 8 min = 0 max = 10 } ] }\n",
         ""},
        {"bad", "object_types = { ball = [ { name = \"height\" type = \"float\" bits = 8 } ] }\n",
         "game.network_game_config:1: object_types.ball[0]: float range must be finite with maximum above minimum"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        TempDirectory sources, output;
        std::ofstream(sources.file("net.package"), std::ios::binary) << "network_game_config = [ \"game\" ]\n";
        std::ofstream(sources.file("game.network_game_config"), std::ios::binary) << c.source;
        expect_build_says(build(sources.path(), output.path()), c.message);
    }
}

// A small game whose every reference resolves: each case misspells one name, which the
// build used to accept (the run then drew black, changed friction or logged a hash).
const std::vector<SourceFile> referencing_game = {
    {"game.package", "physics_properties = [ \"physics/game\" ]\n"
                     "shader_library = [ \"shaders/sample\" ]\n"
                     "texture = [ \"textures/door\" ]\n"
                     "material = [ \"units/box\" \"effects/sparks\" ]\n"
                     "unit = [ \"units/box\" ]\n"
                     "level = [ \"levels/yard\" ]\n"
                     "animation = [ \"animations/vane_spin\" ]\n"
                     "state_machine = [ \"units/box\" ]\n"
                     "particles = [ \"effects/sparks\" ]\n"
                     "bones = [ \"units/box\" ]\n"},
    {"physics/game.physics_properties", "materials = [ { name = \"wood\" values = [0 0.5 0.1 0.6 0 0] } ]\n"
                                        "shape_templates = [ { name = \"solid\" } ]\n"
                                        "actor_templates = [ { name = \"dynamic\" flags = 1 mass = 5 } ]\n"
                                        "collision_filters = [ { name = \"all\" belongs_to = [0] } ]\n"},
    {"units/box.material", "box = {\n  shader = \"mesh\"\n  textures = { diffuse_map = \"textures/door\" }\n}\n"},
    {"units/box.unit", "nodes = [ { name = \"root\" } { name = \"vane\" parent = \"root\" } ]\n"
                       "meshes = [ { name = \"body\" node = \"root\" box = [0.5 0.5 0.5] material = \"box\" } ]\n"
                       "actors = [ { name = \"body\" node = \"root\" template = \"dynamic\"\n"
                       "  shapes = [ { kind = 1 material = \"wood\" template = \"solid\" parameters = [0.5 0.5 0.5] } ] } ]\n"
                       "movers = [ { height = 1 radius = 0.3 collision_filter = \"all\" } ]\n"
                       "state_machine = \"units/box\"\n"
                       "animated = true\n"},
    {"units/box.bones", "bones = [\"root\" \"vane\"]\n"},
    {"units/box.state_machine", "layers = [ { initial = \"spin\"\n"
                                "  states = [ { name = \"spin\" animations = [\"animations/vane_spin\"] loop = true } ] } ]\n"},
    {"levels/yard.level", "units = [ { name = \"a\" unit = \"units/box\" } ]\n"
                          "triggers = [ { node = \"area\" box = [1 1 1] actor_template = \"dynamic\" shape_template = \"solid\" } ]\n"
                          "particles = [ { effect = \"effects/sparks\" } ]\n"
                          "flow = { nodes = [ { name = \"area\" type = \"actor_event\" } ] }\n"},
    {"effects/sparks.material", "spark = { shader = \"particle\" }\n"},
};
// Copied from the shipped sample: an image, a shader library, an animation and an effect.
const std::vector<const char *> referencing_game_copies = {"textures/door.png", "shaders/sample.shader_library",
                                               "animations/vane_spin.animation", "effects/sparks.particles"};

// Reads the whole file as binary. A file that cannot be opened gives an empty string.
std::string read_text(const std::string &path)
{
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// Replaces only the first occurrence and returns the text unchanged when `from` is absent. For
// example, replacing "a" with "b" in "a a" gives "b a".
std::string replaced(std::string text, const std::string &from, const std::string &to)
{
    size_t at = text.find(from);
    return at == std::string::npos ? text : text.replace(at, from.size(), to);
}

/// A game's sources with one mistake made in one file, and what the build must say of it.
struct SourceEdit {
    const char *name;
    const char *file; // the file the case edits ("" none)
    const char *from, *to;
    const char *message; // "" when the build must succeed
};

/// Writes `files` into `sources` (its `folders` made first), then `copies` from the sample's
/// sources, with `edit` made: `from` replaced by `to` in the file it names, or that file
/// left out when it is a copy.
void write_edited_game(const TempDirectory &sources, std::initializer_list<const char *> folders,
                       const std::vector<SourceFile> &files, const std::vector<const char *> &copies,
                       const SourceEdit &edit)
{
    // Folders come first because ofstream does not create them.
    for (const char *dir : folders)
        mkdir(sources.file(dir).c_str(), 0755);
    for (const SourceFile &f : files) {
        std::string text = f.text;
        // A fatal ASSERT returns only from this function, so callers check HasFatalFailure before
        // building.
        if (std::string(f.name) == edit.file) {
            ASSERT_NE(text.find(edit.from), std::string::npos) << edit.from;
            text = replaced(text, edit.from, edit.to);
        }
        std::ofstream(sources.file(f.name), std::ios::binary) << text;
    }
    // Copies come from the sample's source folder. An edit that names a copy leaves that file out;
    // its from and to are then ignored.
    for (const char *copy : copies)
        if (std::string(copy) != edit.file)
            std::ofstream(sources.file(copy), std::ios::binary)
                << read_text(std::string(TALLOW_SOURCE_DATA_DIR) + "/" + copy);
}

TEST(BuildData, EveryNameASourceRefersToMustBeDefinedByTheBuild)
{
    const SourceEdit cases[] = {
        {"every name resolves", "", "", "", ""},
        {"texture", "units/box.material", "\"textures/door\"", "\"textures/dor\"",
         "units/box.material:3: material 'box' (channel diffuse_map) names the texture 'textures/dor', which no "
         "package lists"},
        {"shader", "units/box.material", "\"mesh\"", "\"mesj\"",
         "units/box.material:2: material 'box' names the shader 'mesj', which no shader library defines as a template"},
        {"physics material", "units/box.unit", "material = \"wood\"", "material = \"wod\"",
         "units/box.unit:4: a shape of actor 'body' names the physics material 'wod', which no physics_properties "
         "source defines"},
        {"actor template", "units/box.unit", "\"dynamic\"", "\"dynamc\"",
         "units/box.unit:3: actor 'body' names the actor template 'dynamc', which no physics_properties source "
         "defines"},
        {"shape template", "units/box.unit", "\"solid\"", "\"solyd\"",
         "units/box.unit:4: a shape of actor 'body' names the shape template 'solyd'"},
        {"collision filter", "units/box.unit", "\"all\"", "\"al\"",
         "units/box.unit:5: the mover names the collision filter 'al'"},
        {"mesh material", "units/box.unit", "material = \"box\"", "material = \"bx\"",
         "units/box.unit:2: mesh 'body' names the material 'bx', which units/box.material does not define"},
        {"state machine", "units/box.unit", "state_machine = \"units/box\"", "state_machine = \"units/bx\"",
         "units/box.unit:6: the unit names the state machine 'units/bx', which no package lists"},
        {"animation", "units/box.state_machine", "\"animations/vane_spin\"", "\"animations/vane_spn\"",
         "units/box.state_machine:2: state 'spin' names the animation 'animations/vane_spn', which no package lists"},
        {"emitter material", "effects/sparks.material", "spark =", "sprak =",
         "effects/sparks.particles:23: an emitter names the material 'spark', which effects/sparks.material does not "
         "define"},
        {"level trigger template", "levels/yard.level", "actor_template = \"dynamic\"", "actor_template = \"dinamic\"",
         "levels/yard.level:2: a trigger names the actor template 'dinamic'"},
        {"level effect", "levels/yard.level", "\"effects/sparks\"", "\"effects/spark\"",
         "levels/yard.level:3: a level effect names the particle effect 'effects/spark', which no package lists"},
        {"flow effect", "levels/yard.level", "type = \"actor_event\" }",
         "type = \"actor_event\" }\n  { name = \"fx\" type = \"particles\" effect = \"effects/sprks\" }",
         "levels/yard.level:5: flow node 'fx' names the particle effect 'effects/sprks', which no package lists"},
        {"deleted image", "textures/door.png", "", "",
         "game.package:3: no source file for texture 'textures/door' (textures/door.png, .dds or .font)"},
        {"parse error in a package", "game.package", "\"units/box\" ]\nlevel", "units/box ]\nlevel",
         "game.package:5: 'units/box' is not a value config text reads"},
    };
    for (const SourceEdit &c : cases) {
        SCOPED_TRACE(c.name);
        TempDirectory sources, output;
        // The folders cover every path in referencing_game and its copies.
        write_edited_game(sources, {"physics", "shaders", "textures", "units", "levels", "animations", "effects"},
                          referencing_game, referencing_game_copies, c);
        // Stops before building when an edit's `from` was not found; otherwise the game would be
        // built without the mistake.
        ASSERT_FALSE(::testing::Test::HasFatalFailure());
        expect_build_says(build(sources.path(), output.path()), c.message);
    }
}

// A character: a unit, its bones, and a state machine of idle, walk and jump.
const std::vector<SourceFile> character_game = {
    {"game.package", "unit = [ \"units/hero\" ]\nbones = [ \"units/hero\" ]\nstate_machine = [ \"units/hero\" ]\n"
                     "animation = [ \"animations/idle\" \"animations/walk\" \"animations/jump\" ]\n"},
    {"units/hero.unit", "nodes = [ { name = \"root\" }\n"
                        "          { name = \"hips\" parent = \"root\" position = [0 0 1] }\n"
                        "          { name = \"leg\" parent = \"hips\" } ]\n"
                        "animated = true\n"
                        "state_machine = \"units/hero\"\n"},
    {"units/hero.bones", "bones = [\n  \"root\"\n  \"hips\"\n  \"leg\"\n]\n"},
    {"units/hero.state_machine",
     "variables = [ { name = \"speed\" value = 0 } ]\n"
     "layers = [\n"
     "  { initial = \"idle\"\n"
     "    states = [\n"
     "      { name = \"idle\" animations = [\"animations/idle\"] loop = true\n"
     "        transitions = [ { on = \"move\" to = \"walk\" blend_time = 0.2 mode = \"immediate\" }\n"
     "                        { on = \"jump\" to = \"jump\" blend_time = 0.1 mode = \"immediate\" } ] }\n"
     "      { name = \"walk\" animations = [\"animations/walk\"] loop = true speed = \"speed\"\n"
     "        transitions = [ { on = \"stop\" to = \"idle\" blend_time = 0.3 mode = \"keep_phase\" }\n"
     "                        { on = \"jump\" to = \"jump\" blend_time = 0.1 mode = \"immediate\" } ] }\n"
     "      { name = \"jump\" animations = [\"animations/jump\"]\n"
     "        transitions = [ { on = \"landed\" to = \"idle\" blend_time = 0.2 mode = \"at_end\" } ] }\n"
     "    ] }\n"
     "]\n"},
    {"animations/idle.animation", "length = 1\ntracks = [\n"
                                  "  { node = \"root\" keys = [ { time = 0 } ] }\n"
                                  "  { node = \"hips\" keys = [ { time = 0 position = [0 0 1] } ] }\n"
                                  "  { node = \"leg\" keys = [ { time = 0 } ] }\n]\n"},
    {"animations/walk.animation", "length = 1\ntracks = [\n"
                                  "  { node = \"root\" keys = [ { time = 0 } ] }\n"
                                  "  { node = \"hips\" keys = [ { time = 0 position = [0 0 1] } ] }\n"
                                  "  { node = \"leg\" keys = [ { time = 0 rotation = [0 0 0 1] }\n"
                                  "                          { time = 0.5 rotation = [0.38268 0 0 0.92388] }\n"
                                  "                          { time = 1 rotation = [0 0 0 1] } ] }\n]\n"},
    {"animations/jump.animation", "length = 0.6\ntracks = [\n"
                                  "  { node = \"root\" keys = [ { time = 0 } ] }\n"
                                  "  { node = \"hips\" keys = [ { time = 0 position = [0 0 1] } { time = 0.3 position = [0 0 1.5] }\n"
                                  "                             { time = 0.6 position = [0 0 1] } ] }\n"
                                  "  { node = \"leg\" keys = [ { time = 0 } ] }\n]\n"},
};

// A state machine's mistake is reported at its own key's line, and a unit, its bones and the
// animations its state machine plays must fit: each mismatch used to build and run without a
// word while a limb stood still (or, for the lines, pointed at the file's first transition).
TEST(BuildData, AnAnimatedUnitItsBonesAndItsAnimationsFitAndMistakesNameTheirLines)
{
    const SourceEdit cases[] = {
        {"everything fits", "", "", "", ""},
        {"misspelt mode of the fourth transition", "units/hero.state_machine", "mode = \"keep_phase\"",
         "mode = \"keep_fase\"",
         "units/hero.state_machine:9: layers[0].states[1].transitions[0]: 'mode' must be one of"},
        {"two animations without thresholds", "units/hero.state_machine", "[\"animations/jump\"]",
         "[\"animations/jump\" \"animations/idle\"]",
         "units/hero.state_machine:11: layers[0].states[2]: 'random' needs one threshold per animation"},
        {"a bone names a node the unit lacks", "units/hero.bones", "\"leg\"", "\"shin\"",
         "units/hero.bones:4: bone 2 'shin' names no node of the unit 'units/hero' (units/hero.unit); it would pose "
         "nothing"},
        {"an animation with a track too few", "animations/walk.animation", "  { node = \"root\" keys = [ { time = 0 } ] }\n",
         "", "animations/walk.animation:2: 2 tracks for the 3 bones of units/hero.bones (the unit 'units/hero' plays "
         "it through its state machine 'units/hero'): track b poses bone b, so each bone needs its track"},
        {"a track names no bone", "animations/jump.animation", "node = \"leg\"", "node = \"shin\"",
         "animations/jump.animation:6: tracks[2] names the node 'shin', but track 2 poses bone 2 of units/hero.bones, "
         "'leg'"},
        {"tracks out of bone order", "animations/idle.animation", "node = \"root\"", "node = \"hips\"",
         "animations/idle.animation:3: tracks[0] names the node 'hips', but track 0 poses bone 0 of "
         "units/hero.bones, 'root'"},
        {"a key rotation of length 0", "animations/walk.animation", "time = 0.5 rotation = [0.38268 0 0 0.92388]",
         "time = 0.5 rotation = [0 0 0 0]",
         "animations/walk.animation:6: animation: tracks[2].keys[1]: 'rotation' has length 0"},
        {"an animated unit without bones", "game.package", "bones = [ \"units/hero\" ]\n", "",
         "units/hero.unit:4: the unit is animated, but no package lists its bones 'units/hero' (units/hero.bones)"},
        {"a state machine on a unit without the animated flag", "units/hero.unit", "animated = true\n", "",
         "units/hero.unit:4: the unit has a state_machine ('units/hero') but is not animated = true, so the machine "
         "would never run; add animated = true"},
        {"a state machine on a unit that is not animated", "units/hero.unit", "animated = true", "animated = false",
         "units/hero.unit:5: the unit has a state_machine ('units/hero') but is not animated = true"},
    };
    for (const SourceEdit &c : cases) {
        SCOPED_TRACE(c.name);
        TempDirectory sources, output;
        // The character needs no copied sample files, only these two folders.
        write_edited_game(sources, {"units", "animations"}, character_game, {}, c);
        ASSERT_FALSE(::testing::Test::HasFatalFailure());
        expect_build_says(build(sources.path(), output.path()), c.message);
    }
}

// The unit reader takes at most 504 nodes: a source with more used to compile and then never
// load. The level reader's graph bounds are the other half (tests/world).
TEST(BuildData, AUnitTheEngineWouldRefuseFailsTheBuild)
{
    // A single package lists one unit, "big".
    TempDirectory sources, output;
    std::ofstream(sources.file("units.package"), std::ios::binary) << "unit = [ \"big\" ]\n";
    std::string unit = "nodes = [\n  { name = \"n0\" }\n";
    for (int i = 1; i < 505; ++i)
        unit += "  { name = \"n" + std::to_string(i) + "\" parent = \"n0\" }\n";
    std::ofstream(sources.file("big.unit"), std::ios::binary) << unit << "]\n";
    BuildResult r = build(sources.path(), output.path());
    EXPECT_EQ(r.exit_code, 1) << r.output;
    EXPECT_NE(r.output.find("[build_data] big.unit:506: nodes[504] 'n504': more nodes than a unit may have (504)"),
              std::string::npos)
        << r.output;
}

// A sound's default bus comes from an optional "<name>.sound" beside it; a sound environment
// from its config text source.
TEST(BuildData, SoundSettingsAndEnvironmentsAreCompiled)
{
    struct Case {
        const char *name;
        const char *settings;    // chime.sound ("" none)
        const char *environment; // hall.sound_environment
        const char *message;     // "" when the build must succeed
    };
    const Case cases[] = {
        {"no settings", "", "decay_time = 3\n", ""},
        {"a default bus", "bus = \"effects\"\n", "decay_time = 3\n", ""},
        {"misspelt settings key", "// the bus\nbuss = \"effects\"\n", "decay_time = 3\n",
         "chime.sound:2: unknown key 'buss'"},
        {"environment out of range", "", "room = 5\n", "hall.sound_environment:1: 'room' must be a number"},
    };
    // The wave is read once from the sample sources and written into every case's folder.
    std::ifstream wave(std::string(TALLOW_SOURCE_DATA_DIR) + "/sounds/chime.wav", std::ios::binary);
    const std::string chime((std::istreambuf_iterator<char>(wave)), std::istreambuf_iterator<char>());
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        TempDirectory sources, output;
        std::ofstream(sources.file("sounds.package"), std::ios::binary)
            << "wav = [ \"chime\" ]\nsound_environment = [ \"hall\" ]\n";
        std::ofstream(sources.file("chime.wav"), std::ios::binary) << chime;
        // Writing chime.sound only when the text is non-empty lets the "no settings" case test a
        // missing file.
        if (*c.settings)
            std::ofstream(sources.file("chime.sound"), std::ios::binary) << c.settings;
        std::ofstream(sources.file("hall.sound_environment"), std::ios::binary) << c.environment;
        expect_build_says(build(sources.path(), output.path()), c.message);
    }
}

// Config, camera animation and mouse cursor sources are compiled (they used to be copied
// as they are, so a source the engine cannot read built without a word).
TEST(BuildData, ConfigCameraAnimationAndMouseCursorSourcesAreCompiled)
{
    struct Case {
        const char *name;
        const char *config;    // game/tuning.config
        const char *camera;    // cameras/intro.camera_animation
        const char *cursor;    // cursors/pointer.mouse_cursor (its image is cursors/pointer.png)
        const char *message;   // "" when the build must succeed
    };
    const char *const config = "speed = 2.5\nlevels = [ \"one\" \"two\" ]\n";
    const char *const camera = "cameras = [ { name = \"eye\" position = [ { time = 0 value = [0 0 1] } ] } ]\n";
    const char *const cursor = "image = \"pointer.png\"\nhot_spot = [1 2]\n";
    const Case cases[] = {
        {"good", config, camera, cursor, ""},
        {"a config word that is no value", "speed = fast\n", camera, cursor,
         "game/tuning.config:1: 'fast' is not a value config text reads"},
        {"a camera key out of order", config,
         "cameras = [\n  { name = \"eye\" position = [ { time = 1 value = [0 0 1] } { time = 0 value = [0 0 1] } ] } ]\n",
         cursor, "cameras/intro.camera_animation:2: cameras[0] 'eye': position[1]: key times must ascend"},
        {"a hot spot outside the image", config, camera, "image = \"pointer.png\"\nhot_spot = [1 9]\n",
         "cursors/pointer.mouse_cursor:2: the hot spot 1, 9 lies outside the 4 x 4 image"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        TempDirectory sources, output;
        // Unlike the other tests, these mkdir calls must succeed, or the case stops.
        ASSERT_EQ(mkdir(sources.file("game").c_str(), 0755), 0);
        ASSERT_EQ(mkdir(sources.file("cameras").c_str(), 0755), 0);
        ASSERT_EQ(mkdir(sources.file("cursors").c_str(), 0755), 0);
        std::ofstream(sources.file("game.package"), std::ios::binary)
            << "config = [ \"game/tuning\" ]\ncamera_animation = [ \"cameras/intro\" ]\n"
               "mouse_cursor = [ \"cursors/pointer\" ]\n";
        std::ofstream(sources.file("game/tuning.config"), std::ios::binary) << c.config;
        std::ofstream(sources.file("cameras/intro.camera_animation"), std::ios::binary) << c.camera;
        std::ofstream(sources.file("cursors/pointer.mouse_cursor"), std::ios::binary) << c.cursor;
        // A 4 x 4 image with 4 bytes per pixel, all 255.
        RgbaImage image;
        image.width = image.height = 4;
        image.pixels.assign(4 * 4 * 4, 255);
        ASSERT_TRUE(write_png(sources.file("cursors/pointer.png"), image));
        expect_build_says(build(sources.path(), output.path()), c.message);
    }
}

// A game's start: its settings, the boot package with its script, the render configuration.
const SourceFile small_game[] = {
    {"settings.ini", "boot_package = \"boot\"\nboot_script = \"boot\"\nrender_config = \"renderer\"\n"
                     "win32 = { window_name = \"small\" renderer = { vsync = true } }\n"},
    {"boot.package", "lua = [ \"boot\" \"game/player\" ]\n"},
    {"boot.lua", "local player = require 'game/player'\nfunction init() end\n"},
    {"game/player.lua", "return { speed = 3 }\n"},
    {"renderer.package", "render_config = [ \"renderer\" ]\n"},
    {"renderer.render_config", "render_settings = { }\n"},
};

TEST(BuildData, ScriptsParseAreListedAndSettingsAreTheEnginesOwn)
{
    // Each of these used to build, and failed only when the game ran (a script that does
    // not parse, or that no package lists: "script not found"), or not at all (a misspelt
    // setting reads as a missing one).
    // A 64-bit integer literal makes the parser load LuaJIT's FFI, and the constants after it
    // give the collector work during the parse: the check's state used to be freed under it
    // and the build died inside Lua (SIGSEGV or SIGBUS) instead of reporting.
    std::string wide_literals = "local x, y, z = 1ULL, 2LL, 3i\n";
    for (int i = 1; i <= 400; ++i)
        wide_literals += "g" + std::to_string(i) + " = 'a string constant number " + std::to_string(i) + "'\n";
    const std::string wide_literals_broken = wide_literals + "local t = {\n";
    struct Case {
        const char *name;
        SourceFile changed; // replaces the file of that name, or is added
        const char *message; // "" when the build must succeed
    };
    const Case cases[] = {
        {"the small game", {"boot.lua", "function init() end\n"}, ""},
        {"a script that does not parse", {"game/player.lua", "local t = {\n  speed = 3\n\nreturn t\n"},
         "game/player.lua:4: '}' expected (to close '{' at line 1) near 'return'"},
        {"a script with 64-bit integer literals", {"game/player.lua", wide_literals.c_str()}, ""},
        {"a script with 64-bit integer literals that does not parse", {"game/player.lua", wide_literals_broken.c_str()},
         "game/player.lua:403: unexpected symbol near '<eof>'"},
        {"a script no package lists", {"game/extra.lua", "return 1\n"},
         "game/extra.lua: no package lists this script, so the game cannot require it; add \"game/extra\""},
        {"a misspelt setting",
         {"settings.ini", "boot_package = \"boot\"\nboot_scirpt = \"boot\"\nrender_config = \"renderer\"\n"},
         "settings.ini:2: unknown key 'boot_scirpt' (the engine reads no such setting)"},
        {"a misspelt setting inside an object",
         {"settings.ini", "boot_package = \"boot\"\nboot_script = \"boot\"\nrender_config = \"renderer\"\n"
                          "win32 = {\n  renderer = { vsnyc = true }\n}\n"},
         "settings.ini:5: unknown key 'win32.renderer.vsnyc'"},
        {"a boot script the boot package does not list",
         {"settings.ini", "boot_package = \"boot\"\nboot_script = \"game/main\"\nrender_config = \"renderer\"\n"},
         "settings.ini:2: boot_script names the script 'game/main', which the boot package 'boot' does not list"},
        {"a boot package that does not exist",
         {"settings.ini", "boot_package = \"bot\"\nboot_script = \"boot\"\nrender_config = \"renderer\"\n"},
         "settings.ini:1: boot_package names the package 'bot', but there is no bot.package"},
        {"a settings file without the render configuration", {"settings.ini", "boot_package = \"boot\"\nboot_script = \"boot\"\n"},
         "settings.ini:1: the settings name no 'render_config'"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        TempDirectory sources, output;
        mkdir(sources.file("game").c_str(), 0755);
        // Records whether the changed file replaced one of the game's files; if it matched none,
        // it is written as an extra file.
        bool replaced = false;
        for (const SourceFile &f : small_game) {
            const bool same = std::string(f.name) == c.changed.name;
            replaced = replaced || same;
            std::ofstream(sources.file(f.name), std::ios::binary) << (same ? c.changed.text : f.text);
        }
        if (!replaced)
            std::ofstream(sources.file(c.changed.name), std::ios::binary) << c.changed.text;
        expect_build_says(build(sources.path(), output.path()), c.message);
    }
}

// A package in a folder used to be left unread, and the build then asked for exactly that
// file ("the build needs core/rendering/renderer.package"). Its name is its path: the
// minimal game with its render configuration's package moved into core/rendering/ builds,
// and the engine starts it with that configuration (without it the game's viewport is
// refused and the start-up fails).
TEST(BuildData, APackageInAFolderIsThePackageOfItsPath)
{
    TempDirectory home;
    // sources and data are subfolders of one temporary home folder, which is also handed to the
    // game run.
    const std::string sources = std::string(home.path()) + "/sources", data = std::string(home.path()) + "/data";
    ASSERT_EQ(run_command("cp -r '" + std::string(TALLOW_MINIMAL_GAME_DIR) + "' '" + sources + "'").exit_code, 0);
    ASSERT_EQ(run_command("mkdir -p '" + sources + "/core/rendering' && mv '" + sources + "/renderer.render_config' '" +
                          sources + "/core/rendering/' && rm '" + sources + "/renderer.package'")
                  .exit_code,
              0);
    // The package at the folder path lists four resources, which the build's "4 resources" line
    // must report.
    std::ofstream(sources + "/core/rendering/renderer.package", std::ios::binary)
        << "render_config = [ \"core/rendering/renderer\" ]\nshader_library = [ \"shaders/minimal\" ]\n"
           "shader_library_group = [ \"shaders/minimal\" ]\nshading_environment = [ \"shading\" ]\n";
    const std::string settings = read_text(sources + "/settings.ini");
    ASSERT_NE(settings.find("render_config = \"renderer\""), std::string::npos) << settings;
    // The settings must name the configuration by its new path.
    std::ofstream(sources + "/settings.ini", std::ios::binary)
        << replaced(settings, "render_config = \"renderer\"", "render_config = \"core/rendering/renderer\"");
    // One frame is enough: quit once the game has started.
    std::ofstream(sources + "/boot.lua", std::ios::binary | std::ios::app)
        << "\nlocal update_game = update\nfunction update(dt) update_game(dt) Application.quit() end\n";

    // The build must succeed and report the package by its folder path.
    const BuildResult built = build(sources.c_str(), data.c_str());
    ASSERT_EQ(built.exit_code, 0) << built.output;
    EXPECT_NE(built.output.find("package core/rendering/renderer: 4 resources"), std::string::npos) << built.output;
    // Runs the game program on the built data. The absence checks below show that the moved
    // configuration was loaded and the game started.
    const BuildResult ran = run_program({TALLOW_PROGRAM, "-data-dir", data}, {}, home.path());
    EXPECT_EQ(ran.exit_code, 0) << ran.output;
    EXPECT_NE(ran.output.find("minimal: started"), std::string::npos) << ran.output;
    EXPECT_EQ(ran.output.find("is not loaded"), std::string::npos) << ran.output;
    EXPECT_EQ(ran.output.find("cannot start"), std::string::npos) << ran.output;
}

TEST(BuildData, TheShippedSampleBuilds)
{
    TempDirectory output;
    // Builds the sample's own source folder into a temporary output folder.
    BuildResult r = build(TALLOW_SOURCE_DATA_DIR, output.path());
    EXPECT_EQ(r.exit_code, 0) << r.output;
}

} // namespace
} // namespace tallow::test
