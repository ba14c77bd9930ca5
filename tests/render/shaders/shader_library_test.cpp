// Shader libraries: what the reader keeps, what it refuses, how passes resolve against
// layer configurations, and how groups come in and go out.
#include "render/shaders/shader_library.h"

#include "render/config/layer_config_set.h"
#include "render/d3d11/d3d_render_state_builder.h"
#include "render/d3d11/d3d_shader_desc.h"
#include "render/shaders/shader_library_loader.h"
#include "render/shaders/shader_manager.h"
#include "tests/render/shaders/shader_test_support.h"
#include "tests/support/log_capture.h"
#include "tests/support/fakes/recording_render_device.h"
#include "tools/render/shader_library_compiler.h"

#include "foundation/config/config_blob.h"

#include <gtest/gtest.h>

#include <fstream>
#include <iterator>
#include <string>

namespace tallow {
namespace {

using namespace test;
namespace d3d = render::d3d11;

// Builds the source that both library tests start from. "mesh" has three constants, one resource
// and two passes: an "opaque" pass with a blend setting {1,2,3,4} and a diffuse_map sampler
// setting, then a layer-less pass with only a vertex program. "sky" has one matrix, one
// "transparent" pass and its trailing flag set, which the tests read back as high_pass 1. Template
// "mesh" offers the mesh shader under the condition deferred = true and then sky with no
// condition; template "sky" offers only sky.
ShaderLibrarySource two_shader_library()
{
    ShaderLibrarySource library;
    ShaderSpec mesh{"mesh",
                    {{"world", ShaderValueType::Matrix4x4}, {"alpha", ShaderValueType::Scalar}, {"tint", ShaderValueType::Vector3}},
                    {"diffuse_map"},
                    {{"opaque", "vs-mesh", "ps-mesh", {{1, 2, 3, 4}}, {{"diffuse_map", {{10, 2, 1, 0}}}}},
                     {"", "vs-depth", ""}}};
    // The reader must carry this value through unchanged; the round-trip test expects 0x55 back.
    mesh.options = 0x55;
    ShaderSpec sky{"sky", {{"view_proj", ShaderValueType::Matrix4x4}}, {}, {{"transparent", "", "ps-sky"}}, true};
    library.shaders.push_back(build_shader(mesh));
    library.shaders.push_back(build_shader(sky));
    library.templates.push_back({id32("mesh"),
                                 {{id32("default"),
                                   {{id32("mesh"), condition_blob("deferred = true")}, {id32("sky"), {}}}}}});
    library.templates.push_back({id32("sky"), {{id32("default"), {{id32("sky"), {}}}}}});
    return library;
}

// Views a stage's code pointer and size as text, so program bytes compare directly with strings
// such as "vs-mesh". A stage with code_size 0 gives the empty string, which the per-stage test
// uses for absent stages.
std::string stage_code(const d3d::ShaderStageDesc &stage)
{
    return std::string(reinterpret_cast<const char *>(stage.code), stage.code_size);
}

TEST(ShaderLibrary, TwoShadersAndTwoTemplatesRoundTrip)
{
    const ShaderLibrarySource source = two_shader_library();
    // read_library and LibraryPtr come from the test support; the pointer frees the library when
    // the test ends.
    LibraryPtr lib = read_library(source);
    ASSERT_TRUE(lib);
    EXPECT_EQ(lib->version, 18u);
    ASSERT_EQ(lib->shaders.size(), 2u);

    const ShaderRecord &mesh = lib->shaders[0];
    EXPECT_EQ(mesh.name, id32("mesh"));
    EXPECT_EQ(mesh.options, 0x55u);
    // The mesh spec never sets the high-pass flag, so it reads back as 0.
    EXPECT_EQ(mesh.high_pass, 0u);
    // world 0, alpha 64, tint 68, the diffuse_map handle 80; 84 bytes laid out, 96 allocated.
    ASSERT_EQ(mesh.constants.count, 4u);
    const u32 offsets[] = {0, 64, 68, 80};
    for (u32 i = 0; i < 4; ++i)
        EXPECT_EQ(lib->constants[mesh.constants.first + i].offset, offsets[i]);
    EXPECT_EQ(mesh.layout_size, 84u);
    // 96 is the 84 laid-out bytes rounded up to the next multiple of 16.
    EXPECT_EQ(mesh.block_size, 96u);
    // Four variables: the three constants in declaration order, then the resource handle, so the
    // handle sits at index 3.
    ASSERT_EQ(mesh.variables.count, 4u);
    const ShaderVariableEntry &handle = lib->variables[mesh.variables.first + 3];
    EXPECT_EQ(handle.name, id32("diffuse_map"));
    EXPECT_EQ(handle.kind, shader_variable_kind::resource);
    EXPECT_EQ(handle.offset, 80u);
    ASSERT_EQ(mesh.passes.count, 2u);
    EXPECT_EQ(lib->passes[mesh.passes.first].layer, id32("opaque"));
    // The second pass was declared with an empty layer name, which reads back as layer id 0.
    EXPECT_EQ(lib->passes[mesh.passes.first + 1].layer, 0u);
    // Nothing has resolved the passes against layer configurations yet, so every configuration
    // slot still holds Nothing.
    for (u32 c = 0; c < max_layer_configs; ++c)
        EXPECT_EQ(lib->passes[mesh.passes.first].keys.sort_mode[c], SortMode::Nothing);

    const ShaderRecord &sky = lib->shaders[1];
    EXPECT_EQ(sky.name, id32("sky"));
    // A single 4x4 matrix is 64 bytes, already a multiple of 16, so the block needs no padding.
    EXPECT_EQ(sky.high_pass, 1u);
    EXPECT_EQ(sky.block_size, 64u);

    ASSERT_EQ(lib->templates.size(), 2u);
    const TemplateRecord &t = lib->templates[0];
    EXPECT_EQ(t.name, id32("mesh"));
    ASSERT_EQ(t.slots.count, 1u);
    const TemplateSlotRecord &slot = lib->slots[t.slots.first];
    EXPECT_EQ(slot.name, id32("default"));
    // Both options of the "default" slot survive. The first one's condition is copied byte for
    // byte into the shared conditions array; the second has none, so its count is 0.
    ASSERT_EQ(slot.options.count, 2u);
    const TemplateOptionRecord &deferred = lib->options[slot.options.first];
    EXPECT_EQ(deferred.shader, id32("mesh"));
    const std::vector<u8> &blob = source.templates[0].slots[0].options[0].condition;
    ASSERT_EQ(deferred.condition.count, blob.size());
    EXPECT_EQ(0, memcmp(lib->conditions.data() + deferred.condition.first, blob.data(), blob.size()));
    // The stored bytes still parse as a config: member "deferred" reads true.
    EXPECT_TRUE(ConstConfigValue::root(lib->conditions.data() + deferred.condition.first, blob.size())
                    .member("deferred")
                    .to_bool());
    EXPECT_EQ(lib->options[slot.options.first + 1].condition.count, 0u);

    // The device descriptions point at the programs' bytes and tables.
    const d3d::ShaderDesc *desc = lib->device_data->description(0);
    ASSERT_NE(desc, nullptr);
    ASSERT_EQ(desc->pass_count, 2u);
    // pass_mode follows the record's high_pass here: 0 for mesh and 1 for sky below.
    EXPECT_EQ(desc->pass_mode, 0u);
    const d3d::ShaderPassDesc &pass = desc->passes[0];
    EXPECT_EQ(stage_code(pass.stages[u32(d3d::DescStage::vertex)]), "vs-mesh");
    EXPECT_EQ(stage_code(pass.stages[u32(d3d::DescStage::pixel)]), "ps-mesh");
    // An absent stage has no bytes: hull has size 0 and compute's code pointer is null.
    EXPECT_EQ(pass.stages[u32(d3d::DescStage::hull)].code_size, 0u);
    EXPECT_EQ(pass.stages[u32(d3d::DescStage::compute)].code, nullptr);
    ASSERT_EQ(pass.sampler_count, 1u);
    EXPECT_EQ(pass.samplers[0].name_id, id32("diffuse_map"));
    ASSERT_EQ(pass.samplers[0].states.count, 1u);
    // The sampler setting {10, 2, 1, 0} from the source appears here with value 1.
    EXPECT_EQ(pass.samplers[0].states.settings[0].value, 1u);
    ASSERT_EQ(pass.blend_states.count, 1u);
    EXPECT_EQ(pass.blend_states.settings[0].id, 1u);
    EXPECT_EQ(pass.blend_states.settings[0].first, 2u);
    EXPECT_EQ(pass.blend_states.settings[0].value, 3u);
    EXPECT_EQ(pass.blend_states.settings[0].last, 4u);
    // The vertex stage binds diffuse_map as well, although only the pass's sampler list named it.
    const d3d::ShaderStageDesc &vs = pass.stages[u32(d3d::DescStage::vertex)];
    ASSERT_EQ(vs.resource_count, 1u);
    EXPECT_EQ(vs.resources[0].name_id, id32("diffuse_map"));
    ASSERT_EQ(vs.sampler_count, 1u);
    const auto *layout = static_cast<const d3d::StageResourceLayout *>(vs.constant_buffers);
    ASSERT_NE(layout, nullptr);
    // The resource's slot in the block is 80, the handle offset above. The single constant buffer
    // covers bytes 0 to 80 (world, alpha and tint) and starts at block offset 0.
    EXPECT_EQ(layout->resource_offsets[0], 80u);
    ASSERT_EQ(layout->buffer_count, 1u);
    EXPECT_EQ(layout->buffers[0].size_bytes, 80u);
    EXPECT_EQ(layout->buffers[0].block_offset, 0u);
    EXPECT_EQ(stage_code(desc->passes[1].stages[u32(d3d::DescStage::vertex)]), "vs-depth");
    EXPECT_EQ(lib->device_data->description(1)->pass_mode, 1u);
    EXPECT_EQ(lib->device_data->description(2), nullptr);
}

// Every library below is the valid one with one thing broken.
TEST(ShaderLibrary, TruncatedAndHostileLibrariesAreRefused)
{
    // Every proper prefix of a valid library must be refused, including the empty one.
    // destroy_shader_library is called on whatever came back, which here is expected to be null.
    const std::vector<u8> good = write_shader_library(two_shader_library());
    // Collects messages logged on the "render" channel so each case can check its refusal reason
    // with contains.
    test::LogCapture log("render");
    for (size_t n = 0; n < good.size(); ++n) {
        ShaderLibrary *lib = read_shader_library(good.data(), n, default_allocator());
        EXPECT_EQ(lib, nullptr) << "truncated at " << n;
        destroy_shader_library(lib);
    }
    // A single extra byte past the end is refused too, so the reader needs the exact length.
    std::vector<u8> longer = good;
    longer.push_back(0);
    EXPECT_EQ(read_shader_library(longer.data(), longer.size(), default_allocator()), nullptr);

    // breakit damages the source before it is written. log is the text the refusal must log. A
    // null log marks the case that damages the written bytes instead, and it checks only the
    // refusal.
    struct Case {
        const char *name;
        void (*breakit)(ShaderLibrarySource &);
        const char *log;
    };
    const Case cases[] = {
        {"no device data", [](ShaderLibrarySource &l) { l.write_device_data = false; }, "truncated"},
        {"device data for fewer passes", [](ShaderLibrarySource &l) { l.shaders[0].programs.pop_back(); },
         "one program per pass"},
        {"eight passes",
         [](ShaderLibrarySource &l) {
             // Sky starts with one pass. Six more plus this last one make eight, one past the
             // seven the reader allows.
             for (int i = 0; i < 6; ++i) {
                 l.shaders[1].pass_layers.push_back(0);
                 l.shaders[1].programs.push_back({});
             }
             l.shaders[1].pass_layers.push_back(0);
             l.shaders[1].programs.push_back({});
         },
         "more than 7 passes"},
        {"a shader count past the bytes", [](ShaderLibrarySource &l) { l.shaders.resize(0); l.version = 18; }, nullptr},
        {"unknown value type", [](ShaderLibrarySource &l) { l.shaders[0].buffers[0].variables[1].type = 9; },
         "unknown value type"},
        {"variable entry at a wrong offset", [](ShaderLibrarySource &l) { l.shaders[0].variables[1][2] = 60; },
         "names no described variable"},
        {"resource entry on a float", [](ShaderLibrarySource &l) { l.shaders[0].variables[1][1] = 1; },
         "not a 32-bit handle"},
        {"unknown variable kind", [](ShaderLibrarySource &l) { l.shaders[0].variables[1][1] = 7; }, "unknown kind"},
        {"stage buffer not a multiple of 16",
         [](ShaderLibrarySource &l) { l.shaders[0].programs[0].stages[0].constant_buffers[0][1] = 24; },
         "multiple of 16"},
        {"resource handle past the block",
         [](ShaderLibrarySource &l) { l.shaders[0].programs[0].stages[0].resources[0][2] = 96; }, "outside its constant block"},
        {"unordered view past the block",
         [](ShaderLibrarySource &l) { l.shaders[0].programs[0].stages[0].unordered_views.push_back({200, 0, 0, 0}); },
         "outside its constant block"},
        {"condition that is no config blob",
         [](ShaderLibrarySource &l) { l.templates[0].slots[0].options[0].condition = {1, 2, 3, 4, 5, 6, 7, 8, 9}; },
         "not a valid config blob"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        ShaderLibrarySource source = two_shader_library();
        c.breakit(source);
        std::vector<u8> bytes = write_shader_library(source);
        if (!c.log) { // the shader count claims more than the bytes hold
            // All four bytes are set, so the count reads 0xFFFFFFFF in either byte order.
            bytes[4] = 0xFF, bytes[5] = 0xFF, bytes[6] = 0xFF, bytes[7] = 0xFF;
        }
        ShaderLibrary *lib = read_shader_library(bytes.data(), bytes.size(), default_allocator());
        EXPECT_EQ(lib, nullptr);
        destroy_shader_library(lib);
        if (c.log) {
            EXPECT_TRUE(log.contains(c.log));
        }
    }

    // A group names two libraries. Every prefix of its bytes is refused and only the whole is
    // accepted.
    const std::vector<u8> group = write_shader_library_group({"a", "b"});
    for (size_t n = 0; n < group.size(); ++n)
        EXPECT_EQ(read_shader_library_group(group.data(), n, default_allocator()), nullptr);
    ShaderLibraryGroup *whole = read_shader_library_group(group.data(), group.size(), default_allocator());
    ASSERT_NE(whole, nullptr);
    ASSERT_EQ(whole->libraries.size(), 2u);
    // Library names are kept as 64-bit name ids, in the order they were given.
    EXPECT_EQ(whole->libraries[1], NameId64("b").value());
    destroy_shader_library_group(whole);
}

// Loads two layer configurations from text. alpha lists "first" and then "opaque" (FRONT_BACK).
// beta lists "transparent" and then "opaque", both BACK_FRONT. Each config's index comes from
// find, so the tests use whatever index the set assigns.
struct PassFixture : ::testing::Test {
    LayerConfigSet layers{default_allocator()};
    u32 alpha = 0, beta = 0; // indices of the two configs

    void SetUp() override
    {
        ConfigText text("layer_configs = {"
                        "  alpha = [ { name = \"first\" } { name = \"opaque\" sort = \"FRONT_BACK\" } ]"
                        "  beta = [ { name = \"transparent\" sort = \"BACK_FRONT\" } { name = \"opaque\" sort = \"BACK_FRONT\" } ]"
                        "}");
        u32 size = 0;
        // flatten_config writes the size into size and returns a blob from the default allocator.
        // It is freed right after load, and the set is used afterwards.
        void *blob = flatten_config(*text.root, default_allocator(), &size);
        ASSERT_TRUE(layers.load(ConstConfigValue::root(blob, size).member("layer_configs"), {}));
        default_allocator().deallocate(blob);
        alpha = layers.find(id32("alpha"))->index;
        beta = layers.find(id32("beta"))->index;
    }
};

// Resolves pass keys for a plain shader, whose pass layers are none, "opaque" and "missing", and
// for a high-pass shader, whose pass layers are none, none and "transparent". Each result is then
// checked in both configurations.
TEST_F(PassFixture, PassesResolveToLayerKeysPerConfiguration)
{
    ShaderLibrarySource source;
    source.shaders.push_back(build_shader({"plain", {}, {}, {{"", "v"}, {"opaque", "v"}, {"missing", "v"}}}));
    source.shaders.push_back(build_shader(
        {"high", {}, {}, {{"", "v"}, {"", "v"}, {"transparent", "v"}}, /*high_pass*/ true}));
    LibraryPtr lib = read_library(source);
    ASSERT_TRUE(lib);
    resolve_passes(*lib, &layers);

    // The layer's bits are its position in the configuration plus one, shifted left by 55.
    // "opaque" is second in both configs, so it gets 2 << 55; "transparent" is first in beta, so
    // it gets 1 << 55. The pass number is the pass index plus one: in the low bits for normal
    // shaders, and shifted left by 52 for high-pass shaders. For example, high pass index 2 gives
    // 3 << 52. A named layer missing from a config clears all bits.
    constexpr u64 layer1 = 1ull << 55, layer2 = 2ull << 55;
    struct Case {
        const char *name;
        u32 shader, pass;
        bool in_beta;
        u64 bits;
        SortMode mode;
    };
    const Case cases[] = {
        {"layer id 0: the pass number alone", 0, 0, false, 1, SortMode::Nothing},
        {"layer id 0 in the other config", 0, 0, true, 1, SortMode::Nothing},
        {"layer found: number and key, the layer's mode", 0, 1, false, 2 | layer2, SortMode::FrontBack},
        {"same layer at another place", 0, 1, true, 2 | layer2, SortMode::BackFront},
        {"layer not found: no bits, NOTHING", 0, 2, false, 0, SortMode::Nothing},
        {"high pass, layer id 0", 1, 1, false, 2ull << 52, SortMode::Nothing},
        {"high pass 3 found", 1, 2, true, (3ull << 52) | layer1, SortMode::BackFront},
        {"high pass 3 not found", 1, 2, false, 0, SortMode::Nothing},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        const ShaderPassRecord &pass = lib->passes[lib->shaders[c.shader].passes.first + c.pass];
        const u32 config = c.in_beta ? beta : alpha;
        EXPECT_EQ(pass.keys.sort_bits[config], c.bits);
        EXPECT_EQ(pass.keys.sort_mode[config], c.mode);
    }
    // Indices past the configurations stay out of every draw.
    EXPECT_EQ(lib->passes[0].keys.sort_bits[2], 0u);
}

// A group of three libraries is loaded through the loader, but only two of them are registered as
// resources. The loader must report the gap, yet still load what it finds. Loading again must add
// nothing, and unloading must leave no shader objects on the device.
TEST(ShaderLibraryLoader, GroupsComeInOnceAndGoOut)
{
    test::RecordingRenderDevice device(default_allocator());
    ShaderManager shaders(device, default_allocator());
    LayerConfigSet layers(default_allocator());
    FakeResources resources;
    LibraryPtr first = read_library(two_shader_library());
    ShaderLibrarySource other;
    other.shaders.push_back(build_shader({"post", {}, {}, {{"", "", "ps"}}}));
    LibraryPtr second = read_library(other);
    ASSERT_TRUE(first && second);
    // "shaders/gone" is deliberately never put into resources.
    const std::vector<u8> group_bytes = write_shader_library_group({"shaders/first", "shaders/second", "shaders/gone"});
    ShaderLibraryGroup *group = read_shader_library_group(group_bytes.data(), group_bytes.size(), default_allocator());
    resources.put("shader_library_group", "core", group);
    resources.put("shader_library", "shaders/first", first.get());
    resources.put("shader_library", "shaders/second", second.get());

    ShaderLibraryLoader loader(default_allocator(), resources.lookup(), shaders);
    test::LogCapture log("render");
    EXPECT_FALSE(loader.load_group("core", &layers)); // "shaders/gone" is not loaded
    EXPECT_TRUE(log.contains("is not loaded"));
    // Three shaders: mesh and sky from the first library, post from the second.
    EXPECT_EQ(shaders.shader_count(), 3u);
    Shader *mesh = shaders.find_shader(id32("mesh"));
    ASSERT_NE(mesh, nullptr);
    // The second load returns the same Shader pointer and keeps the group table at one entry.
    loader.load_group("core", &layers); // again: the same shaders, one table entry
    EXPECT_EQ(loader.group_count(), 1u);
    EXPECT_EQ(shaders.shader_count(), 3u);
    EXPECT_EQ(shaders.find_shader(id32("mesh")), mesh);
    // Two templates, both from the first library; the second library defines none.
    EXPECT_EQ(shaders.template_count(), 2u);

    EXPECT_FALSE(loader.unload_group("unknown"));
    EXPECT_TRUE(log.contains("is not in"));
    EXPECT_EQ(loader.group_count(), 1u);

    EXPECT_TRUE(loader.unload_group("core"));
    EXPECT_EQ(loader.group_count(), 0u);
    EXPECT_EQ(shaders.template_count(), 0u);
    EXPECT_FALSE(mesh->is_loaded());
    // No object left on the recording device may be a Shader.
    for (const auto &object : device.objects())
        EXPECT_NE(object.second, RenderResourceType::Shader);
    EXPECT_TRUE(device.errors().empty());
    // The group was read by this test, and it is destroyed only after the loader has let it go.
    destroy_shader_library_group(group);
}

TEST(ShaderLibrary, SampleLibrarySourceCompilesAndReads)
{
    std::ifstream file(TALLOW_SOURCE_DIR "/data/shaders/sample.shader_library", std::ios::binary);
    ASSERT_TRUE(file);
    const std::string text((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
    std::vector<u8> bytes;
    std::string error;
    ASSERT_TRUE(compile_shader_library_source(text.data(), text.size(), bytes, error)) << error;
    // Compiles the sample source text, then reads the compiled bytes back through the normal
    // reader.
    LibraryPtr lib(read_shader_library(bytes.data(), bytes.size(), default_allocator()));
    ASSERT_TRUE(lib);
    // "ambient_light", "fullscreen_noise", "gbuffer_clear", "gui", "gui_depth", "gui_text", "line",
    // "line_no_depth", "mesh", "mesh_shadow", "omni_light", "particle", "particle_vertex_color",
    // "sun_light" in name order
    EXPECT_EQ(lib->shaders.size(), 14u);
    EXPECT_EQ(lib->templates.size(), 14u);
    const d3d::ShaderDesc *desc = lib->device_data->description(0);
    ASSERT_NE(desc, nullptr);
    // The first shader's vertex program keeps its GLSL text, so the version line can be found in
    // the stored bytes.
    EXPECT_NE(stage_code(desc->passes[0].stages[u32(d3d::DescStage::vertex)]).find("#version 330"), std::string::npos);

    // Eight empty passes are refused at compile time, with the same limit of seven the reader
    // enforces.
    std::string bad = "shaders = { broken = { passes = [ {} {} {} {} {} {} {} {} ] } }";
    EXPECT_FALSE(compile_shader_library_source(bad.data(), bad.size(), bytes, error));
    EXPECT_NE(error.find("at most 7 passes"), std::string::npos);
}

// Each stage key of a pass source lands in its own stage block: the device description
// holds the code under that stage and nothing under the others, whatever order the file
// and the description keep their stages in.
TEST(ShaderLibrary, EveryStageKeyCompilesIntoItsOwnStage)
{
    struct Case {
        const char *name;
        const char *stages[6]; // vertex, hull, domain, geometry, pixel, compute; null: absent
    };
    const Case cases[] = {
        {"vertex and pixel", {"vs", nullptr, nullptr, nullptr, "ps", nullptr}},
        {"geometry", {"vs", nullptr, nullptr, "gs", "ps", nullptr}},
        {"hull and domain", {"vs", "hs", "ds", nullptr, "ps", nullptr}},
        {"all but compute", {"vs", "hs", "ds", "gs", "ps", nullptr}},
        {"geometry alone", {nullptr, nullptr, nullptr, "gs", nullptr, nullptr}},
        {"compute", {nullptr, nullptr, nullptr, nullptr, nullptr, "cs"}},
    };
    // keys, desc_stage and each case's stages share one index, so f names the same stage in the
    // source key, the case and the description.
    const char *keys[6] = {"vertex", "hull", "domain", "geometry", "pixel", "compute"};
    const d3d::DescStage desc_stage[6] = {d3d::DescStage::vertex,   d3d::DescStage::hull,  d3d::DescStage::domain,
                                          d3d::DescStage::geometry, d3d::DescStage::pixel, d3d::DescStage::compute};
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        // One constant and one resource, so every stage that has code has exactly one resource to
        // bind.
        std::string text = "shaders = { s = { constants = [ { name = \"tint\" type = \"vector3\" } ] resources = [ \"map\" ] passes = [ { ";
        for (int f = 0; f < 6; ++f) {
            if (c.stages[f])
                text += std::string(keys[f]) + " = \"" + c.stages[f] + "-code\" ";
        }
        text += "} ] } }";
        std::vector<u8> bytes;
        std::string error;
        ASSERT_TRUE(compile_shader_library_source(text.data(), text.size(), bytes, error)) << error;
        LibraryPtr lib(read_shader_library(bytes.data(), bytes.size(), default_allocator()));
        ASSERT_TRUE(lib);
        const d3d::ShaderDesc *desc = lib->device_data->description(0);
        ASSERT_NE(desc, nullptr);
        ASSERT_EQ(desc->pass_count, 1u);
        for (int f = 0; f < 6; ++f) {
            SCOPED_TRACE(keys[f]);
            const d3d::ShaderStageDesc &stage = desc->passes[0].stages[u32(desc_stage[f])];
            // An absent stage compares equal to the empty string.
            EXPECT_EQ(stage_code(stage), c.stages[f] ? std::string(c.stages[f]) + "-code" : std::string());
            // a stage with code binds the resources like the others; an absent one binds nothing
            EXPECT_EQ(stage.resource_count, c.stages[f] ? 1u : 0u);
        }
    }

    // A stage value that is not a string fails compilation, and the message names the stage.
    std::string bad = "shaders = { s = { passes = [ { geometry = 3 } ] } }";
    std::vector<u8> bytes;
    std::string error;
    EXPECT_FALSE(compile_shader_library_source(bad.data(), bad.size(), bytes, error));
    EXPECT_NE(error.find("stage 'geometry' must be a string of code"), std::string::npos) << error;
}

} // namespace
} // namespace tallow
