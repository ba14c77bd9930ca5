/*
 * Tests for the resource generator table, run on a GeneratorScene that loads config text and
 * decodes the commands the recording device executes. The tests cover loading (a name-sorted
 * table, static branches resolved in place, refused parts logged while the rest is built) and the
 * step counters that each step's sort keys carry. They also cover dynamic branches that re-test
 * settings every frame, loops that bind array elements into the override map, and each draw
 * keeping its own iteration's values. The last tests cover the 63-counter limit and the device
 * objects that clear and reload release. Two helpers reduce a frame's commands to its segment
 * counters and its first colour targets, so that a test can tell which step ran under which
 * counter.
 */
#include "render/generators/branch_modifier.h"
#include "render/generators/fullscreen_pass.h"
#include "render/generators/loop_modifier.h"
#include "tests/render/generators/generator_test_support.h"
#include "tests/render/generators/lighting_scene.h"

namespace tallow {
namespace {

using test::CubeGeometry;
using test::DecodedCommand;
using test::GeneratorScene;
using test::id32;
using test::step_key;

// Counts log lines that contain `text`, not occurrences: a line that holds it twice counts once.
// Tests use it to check that a report is made once across repeated runs.
u32 count_lines(test::LogCapture &log, const char *text)
{
    u32 n = 0;
    for (const std::string &line : log.lines())
        n += line.find(text) != std::string::npos ? 1 : 0;
    return n;
}

// The step counters of the segments the frame executed, in execution order.
std::vector<u32> segment_counters(const std::vector<DecodedCommand> &commands)
{
    std::vector<u32> counters;
    // Starts at -1 so the first segment is always kept. After that, consecutive segment commands
    // under one key collapse into one entry: keys step_key(1), step_key(1), step_key(2) give {1,
    // 2}.
    i64 last = -1;
    for (const DecodedCommand &c : commands)
        if (c.segment && c.key != last && (u64(c.key) & sort_key::generator_counter_mask) != 0) {
            counters.push_back(test::counter_of(c.key));
            last = c.key;
        }
    return counters;
}

// The first colour target each generator segment bound, in execution order: tells which
// child ran under which counter.
std::vector<RenderTarget *> first_targets(const std::vector<DecodedCommand> &commands)
{
    // Only slot 0 is taken and counter-0 commands are skipped, so each entry is the colour target
    // a step chose. Comparing the list with the outputs in the config shows which child ran where.
    std::vector<RenderTarget *> targets;
    for (const DecodedCommand &c : commands)
        if (c.type == RenderCommand::SetRenderTarget && c.set_target.slot == 0 &&
            (u64(c.key) & sort_key::generator_counter_mask) != 0)
            targets.push_back(c.set_target.target);
    return targets;
}

TEST(ResourceGenerators, LoadBuildsTheTableSortedByNameWithStaticBranchesInPlace)
{
    // Expected result: "win" with bloom true takes the outer pass list. Inside it, deferred = true
    // fails against the scene's caps (deferred = false), so that branch yields its fail list's
    // loop. That gives ComputeKernel, DynamicBranch, Loop, FullscreenPass.
    GeneratorScene scene;
    test::LogCapture log("render");
    ASSERT_TRUE(scene.load(R"(
resource_generators = {
    zeta = { modifiers = [ { type = "fullscreen_pass" shader = "fs" } ] }
    alpha = { modifiers = [
        { type = "compute_kernel" shader = "cs" }
        { type = "static_branch" platform = "win" render_settings = { bloom = true }
          pass_modifiers = [ { type = "dynamic_branch" }
                             { type = "static_branch" render_caps = { deferred = true }
                               pass_modifiers = [ { type = "compute_kernel" shader = "cs" } ]
                               fail_modifiers = [ { type = "loop" count_variable = "n" } ] } ]
          fail_modifiers = [ { type = "compute_kernel" shader = "cs" } ] }
        { type = "fullscreen_pass" shader = "fs" }
    ] }
    middle = { modifiers = [ ] }
}
)"));
    ASSERT_EQ(scene.generators.count(), 3u);
    // A strict less-than for every neighbour pair also rules out two entries with the same name.
    for (u32 i = 1; i < scene.generators.count(); ++i)
        EXPECT_LT(scene.generators.name_at(i - 1), scene.generators.name_at(i));
    EXPECT_EQ(scene.generators.find(id32("nothing")), nullptr);
    ResourceGenerator *alpha = scene.generators.find(id32("alpha"));
    ASSERT_NE(alpha, nullptr);
    std::vector<ModifierType> types;
    for (ModifierBase *m : alpha->modifiers())
        types.push_back(m->type());
    const std::vector<ModifierType> expected = {ModifierType::ComputeKernel, ModifierType::DynamicBranch,
                                                ModifierType::Loop, ModifierType::FullscreenPass};
    EXPECT_EQ(types, expected) << "the chosen modifiers of nested static branches stand flat, in place";
    EXPECT_TRUE(scene.generators.find(id32("middle"))->modifiers().empty());
    // A loop with an unknown count variable and an empty dynamic branch load without any log line;
    // only running them could report.
    EXPECT_TRUE(log.lines().empty()) << log.lines().front();
}

TEST(ResourceGenerators, StaticBranchConditions)
{
    struct Case {
        const char *name;
        const char *branch;
        bool passes;
    };
    // Platform "win" passes against the scene, "linux" fails before settings matter, and a
    // non-string platform is treated as no platform key. Settings compare by value (quality 2.0
    // matches 2), and a setting the scene lacks fails the branch.
    const Case cases[] = {
        {"no keys", "", true},
        {"platform win", "platform = \"win\"", true},
        {"another platform skips the settings", "platform = \"linux\" render_settings = { bloom = true }", false},
        {"platform not a string", "platform = 3", true},
        {"settings match", "render_settings = { bloom = true quality = 2.0 }", true},
        {"settings differ", "render_settings = { bloom = false }", false},
        {"caps match", "render_caps = { deferred = false }", true},
        {"caps differ", "platform = \"win\" render_caps = { deferred = true }", false},
        {"unknown setting", "render_settings = { missing = 1 }", false},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        GeneratorScene scene;
        // The pass list holds a dynamic branch and the fail list a loop, so the type of the single
        // surviving modifier shows which list the condition picked.
        std::string text = std::string("resource_generators = { post = { modifiers = [ { type = \"static_branch\" ") +
                           c.branch +
                           " pass_modifiers = [ { type = \"dynamic_branch\" } ]"
                           " fail_modifiers = [ { type = \"loop\" count_variable = \"n\" } ] } ] } }";
        ASSERT_TRUE(scene.load(text.c_str()));
        const auto &modifiers = scene.generators.find(id32("post"))->modifiers();
        ASSERT_EQ(modifiers.size(), 1u);
        EXPECT_EQ(modifiers[0]->type(), c.passes ? ModifierType::DynamicBranch : ModifierType::Loop);
    }
}

TEST(ResourceGenerators, RefusedPartsAreLoggedAndTheRestBuilt)
{
    GeneratorScene scene;
    test::LogCapture log("render");
    // Load reports false for the whole text, yet still builds both generators: "post" keeps only
    // its valid fullscreen pass, and "lonely" stays with no modifiers.
    EXPECT_FALSE(scene.load(R"(
resource_generators = {
    post = { modifiers = [ { shader = "fs" } { type = "no_such_step" } { type = 7 }
                           { type = "fullscreen_pass" shader = "fs" } ] }
    lonely = { }
}
)"));
    EXPECT_TRUE(log.contains("has no \"type\" string"));
    EXPECT_TRUE(log.contains("\"no_such_step\" is not built"));
    EXPECT_TRUE(log.contains("without a \"modifiers\" array"));
    ASSERT_EQ(scene.generators.count(), 2u);
    ASSERT_EQ(scene.generators.find(id32("post"))->modifiers().size(), 1u);
    EXPECT_TRUE(scene.generators.find(id32("lonely"))->modifiers().empty());
}

TEST(ResourceGenerators, StepsRunInListOrderUnderTheirOwnCounters)
{
    GeneratorScene scene;
    ASSERT_TRUE(scene.load(R"(
resource_generators = { post = { modifiers = [
    { type = "fullscreen_pass" shader = "fs" output = "hdr" }
    { type = "dynamic_branch" pass_modifiers = [ { type = "fullscreen_pass" shader = "fs" output = "depth" }
                                                 { type = "fullscreen_pass" shader = "fs" output = "back_buffer" } ] }
    { type = "fullscreen_pass" shader = "fs" output = "hdr" }
] } }
)"));
    const std::vector<DecodedCommand> &commands = scene.run();
    EXPECT_EQ(segment_counters(commands), (std::vector<u32>{1, 2, 3, 5}));
    const std::vector<RenderTarget *> expected = {scene.instance(scene.hdr), scene.instance(scene.depth),
                                                  scene.device.render_target(scene.device.back_buffer_key(), 0),
                                                  scene.instance(scene.hdr)};
    EXPECT_EQ(first_targets(commands), expected);
    // Each step's draw follows its segment, under the step's key with pass number 1.
    const auto draws = GeneratorScene::of_type(commands, RenderCommand::DrawBatch);
    ASSERT_EQ(draws.size(), 4u);
    const u32 counters[] = {1, 2, 3, 5};
    for (u32 i = 0; i < 4; ++i) {
        // A draw's key is its step key with pass number 1 in the low bits, so for counter 2 it is
        // (2 << 55) | (2 << 46) | 1.
        EXPECT_EQ(u64(draws[i].key), step_key(counters[i]) | 1u);
        EXPECT_FALSE(draws[i].segment);
    }
    // The layer's own set-up (counter 0) and the next layer would sort around them.
    EXPECT_GT(step_key(1), test::post_layer_key);
    EXPECT_LT(step_key(63) | 7u, 3ull << 55);
}

TEST(ResourceGenerators, EmptyGeneratorAddsAnEmptyContextAndUnknownNamesRunNothing)
{
    GeneratorScene scene;
    ASSERT_TRUE(scene.load("resource_generators = { post = { modifiers = [ ] } }"));
    Array<RenderContext *> contexts(scene.allocator);
    GeneratorFrame frame = scene.frame();
    frame.contexts = &contexts;
    // A generator with no steps still adds exactly one context, with no entries, for the layer.
    scene.generators.execute_for_layers(*frame.layer_config, frame);
    ASSERT_EQ(contexts.size(), 1u);
    EXPECT_TRUE(contexts[0]->entries().empty());
    scene.device.release_render_context(contexts[0]);
    contexts.clear();

    // The reload replaces the table, so "post" is no longer known. Running the layer twice adds no
    // context, and the missing name is logged only on the first run.
    ASSERT_TRUE(scene.load("resource_generators = { other = { modifiers = [ ] } }"));
    test::LogCapture log("render");
    scene.generators.execute_for_layers(*frame.layer_config, frame);
    scene.generators.execute_for_layers(*frame.layer_config, frame);
    EXPECT_TRUE(contexts.empty());
    EXPECT_EQ(count_lines(log, "does not have"), 1u) << "reported once per name";
}

TEST(ResourceGenerators, DynamicBranchFollowsTheSettingsFromFrameToFrame)
{
    GeneratorScene scene;
    ASSERT_TRUE(scene.load(R"(
resource_generators = { post = { modifiers = [
    { type = "dynamic_branch" render_settings = { bloom = true } render_caps = { deferred = false }
      pass_modifiers = [ { type = "fullscreen_pass" shader = "fs" output = "hdr" } ]
      fail_modifiers = [ { type = "fullscreen_pass" shader = "fs" output = "depth" } ] }
    { type = "dynamic_branch" pass_modifiers = [ { type = "fullscreen_pass" shader = "fs" output = "back_buffer" } ] }
] } }
)"));
    RenderTarget *back = scene.device.render_target(scene.device.back_buffer_key(), 0);
    // Frame one: bloom true and deferred false match, so the first branch draws to "hdr". The
    // second branch has no conditions and always takes its pass list into the back buffer.
    EXPECT_EQ(first_targets(scene.run()), (std::vector<RenderTarget *>{scene.instance(scene.hdr), back}));
    // A failing settings test takes the fail list, even with matching caps.
    scene.settings.root->member("bloom").set_bool(false);
    EXPECT_EQ(first_targets(scene.run()), (std::vector<RenderTarget *>{scene.instance(scene.depth), back}));
    // Settings match again, caps do not.
    scene.settings.root->member("bloom").set_bool(true);
    scene.caps.root->member("deferred").set_bool(true);
    // Both frames after the first take the fail list: settings and caps must both match for the
    // pass list.
    EXPECT_EQ(first_targets(scene.run()), (std::vector<RenderTarget *>{scene.instance(scene.depth), back}));
    // The fail child still runs under counter 1 and the second branch's child under 3, the same
    // counters as in the first frame.
    EXPECT_EQ(segment_counters(scene.device.frames().back().commands), (std::vector<u32>{1, 3}));
}

TEST(ResourceGenerators, LoopRunsItsChildrenPerElementAndBindsElements)
{
    GeneratorScene scene;
    // Element values follow add_array: "depths" holds 10, 11, 12; "colours" holds 20 to 28 as
    // three vector3s; "short" holds two vector2s, 40 41 and 42 43.
    scene.shading.add_array("cascades", "scalar", 3, 100);
    scene.shading.add_array("depths", "scalar", 3, 10);
    scene.shading.add_array("colours", "vector3", 3, 20);
    scene.shading.add_array("short", "vector2", 2, 40);
    ASSERT_TRUE(scene.load(R"(
resource_generators = { post = { modifiers = [
    { type = "loop" count_variable = "cascades"
      indexed_variables = [ { source_array = "depths" variable = "depth" }
                            { source_array = "colours" variable = "colour" }
                            { source_array = "short" variable = "pair" }
                            { source_array = "absent" variable = "ghost" } ]
      modifiers = [ { type = "fullscreen_pass" shader = "fs" output = "hdr" }
                    { type = "fullscreen_pass" shader = "fs" output = "depth" } ] }
    { type = "fullscreen_pass" shader = "fs" output = "back_buffer" }
] } }
)"));
    test::LogCapture log("render");
    const std::vector<DecodedCommand> &commands = scene.run();
    // The loop's three iterations over two children give counters 1 to 6; the pass after the loop
    // lands on 8, with 7 absent from the expected list.
    EXPECT_EQ(segment_counters(commands), (std::vector<u32>{1, 2, 3, 4, 5, 6, 8}));
    const std::vector<RenderTarget *> targets = first_targets(commands);
    ASSERT_EQ(targets.size(), 7u);
    for (u32 i = 0; i < 6; ++i)
        EXPECT_EQ(targets[i], i % 2 == 0 ? scene.instance(scene.hdr) : scene.instance(scene.depth)) << i;

    // The last iteration's elements stay bound: each array by its own element size; the
    // shorter array stays on its last element instead of running past its end.
    auto value = [&](const char *name, u32 index) {
        const f32 *v = static_cast<const f32 *>(scene.overrides.find(id32(name)));
        return v ? v[index] : -1.0f;
    };
    // After the third iteration "depth" is element 2 (12) and "colour" is floats 6 to 8 (26 to
    // 28). "short" has only two elements, so "pair" stays on element 1 (42, 43).
    EXPECT_EQ(value("depth", 0), 12.0f);
    EXPECT_EQ(value("colour", 0), 26.0f);
    EXPECT_EQ(value("colour", 2), 28.0f);
    EXPECT_EQ(value("pair", 0), 42.0f);
    EXPECT_EQ(value("pair", 1), 43.0f);
    EXPECT_TRUE(log.contains("fewer than the loop runs"));
    EXPECT_EQ(scene.overrides.find(id32("ghost")), nullptr);
    EXPECT_TRUE(log.contains("missing or empty"));

    // The next frame starts from an empty map: nothing is left pointing at old values.
    scene.shading.variables.clear();
    scene.shading.block.clear();
    log.clear();
    const std::vector<DecodedCommand> &later = scene.run();
    // Nothing from the previous frame is left in the override map, though the loop bound values
    // then.
    EXPECT_EQ(scene.overrides.count(), 0u);
    // The loop's children run nothing, and the back-buffer pass is expected under counter 2 in
    // this frame.
    EXPECT_EQ(segment_counters(later), (std::vector<u32>{2})) << "a loop without its count variable runs nothing";
    EXPECT_TRUE(log.contains("count variable"));
}

// The path the data takes: a shading environment source compiled by the data build, read by
// the engine, set on a render world whose twin receives its values, and a loop over its arrays.
// Three bands over three colours draw red, green and blue, each with its own edge.
TEST(ResourceGenerators, ALoopOverACompiledEnvironmentDrawsEachElementInTurn)
{
    const char *source = R"(
variables = [
    { name = "exposure" type = "scalar" }
    { name = "band_colours" type = "vector3" count = 3 }
    { name = "band_edges" type = "scalar" count = 3 }
]
settings = { default = { exposure = 1 band_colours = [ 1 0 0  0 1 0  0 0 1 ] band_edges = [ 0.25 0.5 0.75 ] } }
)";
    std::vector<u8> bytes;
    std::string error;
    ASSERT_TRUE(compile_shading_environment_source(source, strlen(source), bytes, error)) << error;
    ShadingEnvironmentResource *resource = read_shading_environment(bytes.data(), bytes.size(), default_allocator());
    ASSERT_NE(resource, nullptr);
    test::RenderScene world_scene(0);
    ShadingEnvironment environment(world_scene.allocator);
    // The environment is set, updated and applied, and then the world runs a frame, before the
    // test looks up the render-side object by its handle.
    environment.set_resource(resource, nullptr, *world_scene.world, *world_scene.link);
    ASSERT_TRUE(environment.update());
    environment.apply_variables();
    world_scene.frame();
    auto *twin = static_cast<RenderShadingEnvironment *>(world_scene.world->object(environment.handle()));
    ASSERT_NE(twin, nullptr);

    {
        GeneratorScene scene;
        scene.environment = twin;
        ASSERT_TRUE(scene.load(R"(
resource_generators = { post = { modifiers = [
    { type = "loop" count_variable = "band_colours"
      indexed_variables = [ { source_array = "band_colours" variable = "tint" }
                            { source_array = "band_edges" variable = "slice" } ]
      modifiers = [ { type = "fullscreen_pass" shader = "fs" output = "hdr" } ] }
] } }
)"));
        const std::vector<DecodedCommand> draws = GeneratorScene::of_type(scene.run(), RenderCommand::DrawBatch);
        // The fs shader's own variable offsets are used to read each draw's constant bytes.
        ASSERT_EQ(draws.size(), 3u);
        const Shader *shader = scene.shaders.find_shader(id32("fs"));
        const ShaderVariable *tint = shader->find_variable(id32("tint"));
        const ShaderVariable *slice = shader->find_variable(id32("slice"));
        ASSERT_TRUE(tint && slice);
        const f32 colours[3][3] = {{1, 0, 0}, {0, 1, 0}, {0, 0, 1}};
        const f32 edges[3] = {0.25f, 0.5f, 0.75f};
        for (u32 i = 0; i < 3; ++i) {
            SCOPED_TRACE(i);
            for (u32 k = 0; k < 3; ++k)
                EXPECT_EQ(test::f32_at(draws[i].constants, tint->offset + 4 * k), colours[i][k]);
            EXPECT_EQ(test::f32_at(draws[i].constants, slice->offset), edges[i]);
        }
    }
    // Teardown order: release the render objects, let the world run a frame, then destroy the
    // resource read above.
    environment.release_render_objects(*world_scene.world, *world_scene.link);
    world_scene.frame();
    destroy_shading_environment(resource, default_allocator());
}

// Each iteration of a loop draws with its own elements: the steps that draw write the bound
// values into their constants, and every draw carries its own copy of them (the device
// executes the draws after the whole loop has run).
TEST(ResourceGenerators, EveryStepInALoopDrawsWithTheIterationsElements)
{
    struct Case {
        const char *name;
        const char *step;
        // For the material cases the material comes from the "fs" template, so its constants
        // follow fs's variable offsets.
        const char *shader; // whose variable offsets the draw's constants follow
    };
    const Case cases[] = {
        {"fullscreen pass", R"({ type = "fullscreen_pass" shader = "fs" output = "hdr" })", "fs"},
        {"fullscreen pass with a material", R"({ type = "fullscreen_pass" material = "post_material" output = "hdr" })",
         "fs"},
        {"compute kernel", R"({ type = "compute_kernel" shader = "cs" thread_count_x = 8 })", "cs"},
        {"tiled deferred shading", R"({ type = "tiled_deferred_shading" shader = "cs" output = "hdr" })", "cs"},
        {"mesh renderer",
         R"({ type = "mesh_renderer" unit_resource = "core/light_proxies" mesh = "sphere" material = "post_material"
              output = "hdr" })",
         "fs"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        GeneratorScene scene;
        CubeGeometry cube;
        // Set before load: load passes `meshes` to the steps, and the mesh renderer case needs the
        // cube lookup then.
        scene.meshes = {&cube, &test::find_cube};
        ShaderContext material(scene.allocator);
        ASSERT_TRUE(scene.shaders.find_template(id32("fs"), material));
        scene.shading.materials[id32("post_material")] = &material;
        scene.shading.add_array("slices", "scalar", 3, 10);
        scene.shading.add_array("tints", "vector3", 3, 20);
        // The step under test is spliced in as the loop's only child, so every case runs three
        // times over the same two arrays.
        const std::string text = std::string(R"(
resource_generators = { post = { modifiers = [
    { type = "loop" count_variable = "slices"
      indexed_variables = [ { source_array = "slices" variable = "slice" }
                            { source_array = "tints" variable = "tint" } ]
      modifiers = [ )") + c.step + R"( ] }
] } }
)";
        ASSERT_TRUE(scene.load(text.c_str()));
        const std::vector<DecodedCommand> draws = GeneratorScene::of_type(scene.run(), RenderCommand::DrawBatch);
        ASSERT_EQ(draws.size(), 3u);
        const Shader *shader = scene.shaders.find_shader(id32(c.shader));
        const ShaderVariable *slice = shader->find_variable(id32("slice"));
        const ShaderVariable *tint = shader->find_variable(id32("tint"));
        ASSERT_TRUE(slice && tint);
        for (u32 i = 0; i < 3; ++i) {
            SCOPED_TRACE(i);
            // The draw's constants must reach the end of the vector3 "tint" (12 bytes past its
            // offset) before it is read.
            ASSERT_GE(draws[i].constants.size(), u64(tint->offset) + 12);
            // Iteration i expects slice 10 + i and tint 20 + 3i + k; for i = 1 that is slice 11
            // and tint 23, 24, 25.
            EXPECT_EQ(test::f32_at(draws[i].constants, slice->offset), 10.0f + f32(i));
            for (u32 k = 0; k < 3; ++k)
                EXPECT_EQ(test::f32_at(draws[i].constants, tint->offset + 4 * k), 20.0f + f32(3 * i + k));
        }
    }
}

TEST(ResourceGenerators, StepsPastTheCounterFieldAreSkippedAndReportedOnce)
{
    GeneratorScene scene;
    // 100000 elements is far past the 4096 a source may declare, so add_long_array grows the
    // variable.
    scene.shading.add_long_array("many", "scalar", 100000, 0);
    ASSERT_TRUE(scene.load(R"(
resource_generators = { post = { modifiers = [
    { type = "loop" count_variable = "many" modifiers = [ { type = "compute_kernel" shader = "cs" } ] }
    { type = "fullscreen_pass" shader = "fs" }
] } }
)"));
    test::LogCapture log("render");
    const std::vector<DecodedCommand> &commands = scene.run();
    const std::vector<u32> counters = segment_counters(commands);
    // The loop's children take counters 1 to 63, the whole field, and the pass after the loop gets
    // no counter and is skipped.
    ASSERT_EQ(counters.size(), 63u);
    EXPECT_EQ(counters.back(), 63u);
    for (const DecodedCommand &c : commands)
        EXPECT_EQ(u64(c.key) & sort_key::layer_mask, test::post_layer_key) << "no key reaches another layer";
    EXPECT_EQ(count_lines(log, "more than 63 steps"), 1u);
    scene.run();
    // A second frame hits the same limit without logging it again.
    EXPECT_EQ(count_lines(log, "more than 63 steps"), 1u);
}

TEST(ResourceGenerators, ClearAndReloadReleaseTheDeviceResources)
{
    GeneratorScene scene;
    const size_t before = scene.device.objects().size();
    ASSERT_TRUE(scene.load(R"(
resource_generators = { post = { modifiers = [
    { type = "dynamic_branch" pass_modifiers = [ { type = "fullscreen_pass" shader = "fs" } ]
                              fail_modifiers = [ { type = "loop" modifiers = [ { type = "fullscreen_pass" shader = "fs" } ] } ] }
] } }
)"));
    const size_t loaded = scene.device.objects().size();
    // Each fullscreen pass is expected to create 1 + max_fullscreen_views device objects. Both
    // lists of the branch hold one, including the one inside the loop, so the load adds twice
    // that.
    EXPECT_EQ(loaded - before, 2 * (1 + resource_generator::max_fullscreen_views));
    // A reload clears first: the same number of objects, not twice as many.
    ASSERT_TRUE(scene.load("resource_generators = { post = { modifiers = [ { type = \"fullscreen_pass\" shader = \"fs\" } ] } }"));
    // Load clears the table first, so the old passes' objects are released and only the new pass's
    // remain.
    EXPECT_EQ(scene.device.objects().size() - before, 1 + resource_generator::max_fullscreen_views);
    RenderResourceContext *context = scene.device.alloc_resource_context();
    scene.generators.clear(context);
    scene.submit(context);
    EXPECT_EQ(scene.generators.count(), 0u);
    // Clearing the table through a resource context releases every object it created, once the
    // context is submitted.
    EXPECT_EQ(scene.device.objects().size(), before);
}

} // namespace
} // namespace tallow
