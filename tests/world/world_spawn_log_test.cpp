// Spawns of a unit nobody loaded, as a script retries them frame after frame.
#include "tests/world/world_fixture.h"

#include "tests/support/log_capture.h"

#include <cstdio>
#include <string>
#include <vector>

namespace tallow::test {
namespace {

class WorldSpawnLog : public WorldFixture {};

// A script that retries a unit nobody loaded, frame after frame, gets null every time but
// leaves one line per name in the log, not one per try. (The names are this test's own: the
// log remembers what it reported for the whole process.)
TEST_F(WorldSpawnLog, RetriedSpawnsOfAnUnloadedUnitAreLoggedOncePerName)
{
    struct Case {
        const char *name;
        NameRef unit;
        const char *line; // what the one line names
    };
    static const char first[] = "units/retried_each_frame", second[] = "units/retried_as_well";
    char first_id[40];
    snprintf(first_id, sizeof first_id, "cannot spawn unit %016llx", (unsigned long long)NameId64(first).value());
    const Case cases[] = {
        {"a script's name", NameRef(first, sizeof first - 1), "cannot spawn unit 'units/retried_each_frame'"},
        {"a second name has its own line", NameRef(second, sizeof second - 1), "cannot spawn unit 'units/retried_as_well'"},
        {"the first name known by its id alone", NameId64(first), first_id},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        LogCapture log("world");
        for (u32 frame = 0; frame < 100; ++frame) {
            EXPECT_EQ(world->spawn_unit(c.unit, matrix4x4_identity), nullptr);
            step();
        }
        const std::vector<std::string> lines = log.lines();
        ASSERT_EQ(lines.size(), 1u);
        EXPECT_NE(lines[0].find(c.line), std::string::npos) << lines[0];
        EXPECT_EQ(world->units().size(), 0u);
    }
}

} // namespace
} // namespace tallow::test
