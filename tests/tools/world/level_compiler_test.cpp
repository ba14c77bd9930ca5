// Level sources: light overrides reach the renderer as the block it reads (nine floats and
// a whole type word), and a type the renderer does not have fails the compile.
#include "foundation/memory/memory_globals.h"
#include "render/world/render_light.h"
#include "tools/world/level_compiler.h"
#include "world/levels/level.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>

namespace tallow {
namespace {

TEST(LevelCompiler, LightOverridesCarryTheirTypeAsAWholeWord)
{
    struct Case {
        const char *type;
        u32 expect; // the type word; 0xFFFFFFFF: the compile fails
    };
    const Case cases[] = {{"0", light_omni},          {"1", light_spot},  {"2", light_directional},
                          {"1.0", light_spot},        {"1.5", 0xFFFFFFFFu}, {"3", 0xFFFFFFFFu},
                          {"-1", 0xFFFFFFFFu}};
    for (const Case &c : cases) {
        SCOPED_TRACE(c.type);
        const std::string source = "units = [ { name = \"lamp\" unit = \"units/lamp\" } ]\n"
                                   "lights = [ { unit = \"lamp\" light = \"bulb\"\n"
                                   "             properties = [1 0.5 0.25 0.5 6 1 0 0.8 0 " +
                                   std::string(c.type) + "] } ]\n";
        std::vector<u8> bytes;
        std::string error;
        bool ok = compile_level_source(source.data(), source.size(), bytes, error);
        if (c.expect == 0xFFFFFFFFu) {
            EXPECT_FALSE(ok);
            EXPECT_NE(error.find("light override: the tenth property is the light type"), std::string::npos)
                << error;
            continue;
        }
        ASSERT_TRUE(ok) << error;
        LevelResource *r = read_level_resource(bytes.data(), bytes.size(), default_allocator());
        ASSERT_NE(r, nullptr);
        const u32 at = r->header(2);
        ASSERT_NE(at, 0u);
        EXPECT_EQ(r->word(at), 1u);
        LightBlock block;
        memcpy(&block, r->at(at + 4 + 8), sizeof block);
        EXPECT_EQ(block.type, c.expect);
        EXPECT_EQ(block.color[1], 0.5f);
        EXPECT_EQ(block.falloff_end, 6.0f);
        EXPECT_EQ(block.spot_angle, 0.8f);
        destroy_level_resource(r, default_allocator());
    }
}

} // namespace
} // namespace tallow
