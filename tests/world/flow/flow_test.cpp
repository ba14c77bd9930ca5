// Flow graphs written with the shared writer run inside a World over recording fakes:
// event order, links before actions, the stateful nodes, delays and deferred destruction,
// service nodes, script calls, the run budget, and graphs the reader must refuse.
#include "tests/world/flow_fixture.h"
#include "tools/world/unit_compiler.h"

#include <cmath>

namespace tallow::test {
namespace {

class FlowTest : public FlowFixture {
  protected:
    // Creates the world on first use, so one test can spawn several graphs into the same world. A
    // null unit is recorded as a failure but is still returned.
    Unit *run(const FlowGraphWriter &g)
    {
        if (!world)
            make_world();
        Unit *u = spawn(unit_resource(flow_unit(g)));
        EXPECT_NE(u, nullptr);
        return u;
    }
    // Delivers a named event to the unit's flow graph by its id. An id with no entry in the event
    // table runs nothing.
    void fire(Unit *u, const char *event) { flow_unit_event(*world, *u, id(event)); }
};

TEST_F(FlowTest, EventEntriesRunInTableOrderAndLinksRunBeforeTheAction)
{
    FlowGraphWriter g;
    u32 b = mark(g, "B");
    u32 a = mark(g, "A");
    // Links set with set_links run before the node's own action, so firing A traces B first. The
    // list passed to mark for C runs after it, so C is followed by C2.
    g.set_links(a, {flow_target(b)});
    u32 c = mark(g, "C", {flow_target(mark(g, "C2"))});
    // Three entries share the id "go" and run in the order they were added: A with its link B,
    // then C with C2, then A again.
    source(g, "go", {flow_target(a)});
    source(g, "go", {flow_target(c)});
    source(g, "go", {flow_target(a)});
    source(g, "zz", {flow_target(c)}); // an id above every "go"
    Unit *u = run(g);
    fire(u, "go");
    EXPECT_EQ(take(), (Trace{"B", "A", "C", "C2", "B", "A"}));
    // An event with no entry in the table traces nothing at all.
    fire(u, "absent");
    EXPECT_TRUE(take().empty());
}

// The graph stores no node count: the reader finds the node table's end from what the graph
// points to. Link lists right after the node table used to be read as extra nodes (their
// count word as a node offset) and the graph refused as "unknown node type".
TEST_F(FlowTest, EveryLayoutOfAValidGraphRuns)
{
    // Each case writes the same three-node graph with its tables in a different order.
    const struct {
        const char *name;
        FlowLayout layout;
    } cases[] = {{"nodes first", FlowLayout::NodesFirst},
                 {"link lists before the nodes", FlowLayout::LinksBeforeNodes},
                 {"node table last", FlowLayout::NodeTableLast}};
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        FlowGraphWriter g;
        u32 b = mark(g, "B");
        u32 a = mark(g, "A");
        g.set_links(a, {flow_target(b)});
        source(g, "go", {flow_target(a)});
        UnitSource s = flow_unit(g);
        s.flow_graph = g.write(c.layout);
        // The two marks and the event source make the three nodes. The count must not change with
        // whatever follows the node table.
        EXPECT_EQ(flow_graph_node_count(s.flow_graph.data(), u32(s.flow_graph.size())), 3u);
        // The world is made on the first case and reused, so later cases spawn beside the earlier
        // units.
        if (!world)
            make_world();
        Unit *u = spawn(unit_resource(s));
        ASSERT_NE(u, nullptr);
        fire(u, "go");
        EXPECT_EQ(take(), (Trace{"B", "A"}));
    }
}

TEST_F(FlowTest, LowerBoundAndVariableLookup)
{
    FlowGraphWriter g;
    // Four key/value pairs with keys 2, 5, 5 and 9. The lower bound is the index of the first key
    // not below the one searched for.
    u32 table = g.add_words({2, 0, 5, 0, 5, 0, 9, 0});
    std::vector<u8> blob = g.write();
    FlowBlob b{blob.data(), u32(blob.size())};
    struct Case {
        u32 key, expect;
    } cases[] = {{0, 0}, {2, 0}, {3, 1}, {5, 1}, {6, 3}, {9, 3}, {10, 4}};
    for (const Case &c : cases)
        EXPECT_EQ(flow_lower_bound(b, table, 4, c.key), c.expect) << c.key;

    FlowGraphWriter v;
    const char *names[] = {"alpha", "beta", "gamma", "delta"};
    for (u32 i = 0; i < 4; ++i)
        v.add_u32(names[i], 100 + i);
    source(v, "go", {});
    Unit *u = run(v);
    for (u32 i = 0; i < 4; ++i)
        EXPECT_EQ(variable<u32>(*u, names[i]), 100 + i) << names[i];
    // A name with no variable gives a null pointer rather than some other slot.
    EXPECT_EQ(flow_unit_find_variable(*u, id("absent")), nullptr);
}

TEST_F(FlowTest, StatefulNodes)
{
    FlowGraphWriter g;
    // once
    u32 once = g.add_node(flow_once, {g.add_u32("count", 0), 1, flow_target(mark(g, "once"))});
    source(g, "once", {flow_target(once)});
    // gate
    u32 gate = g.add_node(flow_gate, {g.add_u32("open", 0), 1, flow_target(mark(g, "pass"))});
    source(g, "try", {flow_target(gate, 0)});
    source(g, "open", {flow_target(gate, 1)});
    source(g, "close", {flow_target(gate, 2)});
    // flip-flop
    u32 ff = g.add_node(flow_flip_flop, {g.add_u32("state", 0), 1, flow_target(mark(g, "ff0")), 1,
                                         flow_target(mark(g, "ff1"))});
    source(g, "flip", {flow_target(ff)});
    // compare
    u32 a = g.add_float("a", 0), b = g.add_float("b", 0);
    // The outputs in table order are gt, ge, eq, le and lt. Each is a one-target link list pushed
    // into the node's data after the two operand variables.
    const char *outs[] = {"gt", "ge", "eq", "le", "lt"};
    std::vector<u32> table;
    for (const char *o : outs)
        FlowGraphWriter::push(table, flow_list({flow_target(mark(g, o))}));
    std::vector<u32> compare{a, b};
    FlowGraphWriter::push(compare, table);
    source(g, "compare", {flow_target(g.add_node(flow_compare, compare))});
    // float arithmetic: constant 5, operand 2
    u32 target = g.add_float("sum", 1);
    // The data is a constant word 5, the operand variable (2), the target variable "sum" (starting
    // at 1) and a final 0. Inputs 0, 1 and 2 add, subtract and set.
    u32 arith = g.add_node(flow_float_arithmetic, {flow_word(5), g.add_float("operand", 2), target, 0});
    source(g, "add", {flow_target(arith, 0)});
    source(g, "sub", {flow_target(arith, 1)});
    source(g, "set", {flow_target(arith, 2)});
    // flag: inputs reaching it as events fire output k while the flag is 0
    u32 flag = g.add_node(flow_flag, {g.add_u32("flag", 0), 1, flow_target(mark(g, "k0")), 1,
                                      flow_target(mark(g, "k1"))});
    // f0 and f1 enter the flag node straight from the event table, while raise and lower reach its
    // inputs through source nodes.
    g.add_event(id("f0"), flow_target(flag, 0));
    g.add_event(id("f1"), flow_target(flag, 1));
    source(g, "raise", {flow_target(flag, 1)});
    source(g, "lower", {flow_target(flag, 0)});
    Unit *u = run(g);

    for (int i = 0; i < 3; ++i)
        fire(u, "once");
    EXPECT_EQ(take(), Trace{"once"});

    // A try while closed does nothing; after open, two tries pass; after close, the last try is
    // blocked. That gives exactly two "pass".
    for (const char *e : {"try", "open", "try", "try", "close", "try"})
        fire(u, e);
    EXPECT_EQ(take(), (Trace{"pass", "pass"}));

    for (int i = 0; i < 3; ++i)
        fire(u, "flip");
    EXPECT_EQ(take(), (Trace{"ff0", "ff1", "ff0"}));

    struct Compare {
        f32 a, b;
        Trace expect;
    } compares[] = {{1, 2, {"gt", "ge"}}, {2, 2, {"ge", "eq", "le"}}, {3, 2, {"le", "lt"}}, {NAN, 2, {}}, {1, NAN, {}}};
    for (const Compare &c : compares) {
        // The operands are written straight into the variable block as four-byte floats before
        // each comparison.
        memcpy(flow_unit_find_variable(*u, id("a")), &c.a, 4);
        memcpy(flow_unit_find_variable(*u, id("b")), &c.b, 4);
        fire(u, "compare");
        EXPECT_EQ(take(), c.expect) << c.a << " vs " << c.b;
    }

    fire(u, "add");
    // Add uses the operand: 1 + 2 = 3.
    EXPECT_EQ(variable<f32>(*u, "sum"), 3.0f);
    fire(u, "sub");
    fire(u, "sub");
    // Two subtractions from 3: 3 − 2 − 2 = −1.
    EXPECT_EQ(variable<f32>(*u, "sum"), -1.0f);
    fire(u, "set");
    // Set writes the constant 5, not the operand 2.
    EXPECT_EQ(variable<f32>(*u, "sum"), 5.0f);

    fire(u, "f1");
    fire(u, "raise");
    fire(u, "f0");
    fire(u, "lower");
    fire(u, "f0");
    // f1 arrives as an event while the flag is 0 and fires k1. After raise, the event f0 fires
    // nothing; after lower, the same event fires k0.
    EXPECT_EQ(take(), (Trace{"k1", "k0"}));
}

TEST_F(FlowTest, RandomOutputFollowsTheGeneratorAndNeverRepeats)
{
    FlowGraphWriter g;
    // "last" starts at nc, the value the mirror loop below treats as no earlier pick.
    std::vector<u32> d{g.add_u32("last", nc)};
    // Eight output slots, of which only three have targets. The mirror picks among three, so r0,
    // r1 and r2 name the first, second and third non-empty outputs.
    const char *names[] = {"r0", nullptr, "r1", "r2", nullptr, nullptr, nullptr, nullptr};
    for (const char *n : names)
        FlowGraphWriter::push(d, n ? flow_list({flow_target(mark(g, n))}) : flow_list({}));
    source(g, "go", {flow_target(g.add_node(flow_random_output, d))});
    Unit *u = run(g);
    u32 s = 0, last = nc;
    Trace expect;
    for (int i = 0; i < 50; ++i) {
        // Mirrors the node's generator step. From s = 0 the first state is 0x3C6EF35F.
        s = s * 0x19660Du + 0x3C6EF35Fu;
        u32 r;
        if (last == nc) {
            // The first pick scales the state into 0..2 by (3 × s) >> 32. 3 × 0x3C6EF35F is below
            // 2^32, so the first pick is 0 and traces r0.
            r = u32((u64(3) * s) >> 32);
        } else {
            // Later picks draw from the two outputs other than the last and step over it. With
            // last = 1, a draw of 0 stays 0 and a draw of 1 becomes 2, so a pick never equals the
            // one before.
            r = u32((u64(2) * s) >> 32);
            r += r >= last;
        }
        last = r;
        expect.push_back(fmt("r%u", r));
        fire(u, "go");
    }
    Trace got = take();
    EXPECT_EQ(got, expect);
    // Consecutive entries must differ, besides matching the mirrored sequence.
    for (size_t i = 1; i < got.size(); ++i)
        EXPECT_NE(got[i], got[i - 1]);
}

TEST_F(FlowTest, DelayWaitsOneSecondWhenUnconnected)
{
    FlowGraphWriter g;
    // With nc for its time, the first delay is due at 1.0 s. The second reads 0.25 s from its
    // variable.
    u32 d = g.add_node(flow_delay, {nc, 1, flow_target(mark(g, "later"))});
    u32 d2 = g.add_node(flow_delay, {g.add_float("short", 0.25f), 1, flow_target(mark(g, "soon"))});
    source(g, "go", {flow_target(d), flow_target(d2)});
    Unit *u = run(g);
    fire(u, "go");
    // Nothing fires during the event itself; both delays wait for world updates.
    EXPECT_TRUE(take().empty());
    Trace seen;
    // Four half-second updates reach 0.5, 1.0, 1.5 and 2.0 s. Update 1 reaches exactly 1.0, which
    // is not strictly later than "later"'s due time, so that delay waits for update 2.
    for (int i = 0; i < 4; ++i) {
        step(0.5f);
        for (const std::string &t : take())
            seen.push_back(fmt("%d:", i) + t);
    }
    // due at 0.25 and 1.0: each fires at the first update whose time is strictly later
    EXPECT_EQ(seen, (Trace{"0:soon", "2:later"}));
}

TEST_F(FlowTest, DestroyUnitWaitsForTheRunToEnd)
{
    FlowGraphWriter g;
    u32 me = g.add_u32("me", 0);
    source(g, nullptr, {}, me); // the spawn event stores the unit
    // The destroy node reads the unit from "me" and then runs its list, which traces "listed".
    u32 destroy = g.add_node(flow_destroy_unit, {me, 1, flow_target(mark(g, "listed"))});
    source(g, "go", {flow_target(destroy), flow_target(mark(g, "after"))});
    Unit *u = run(g);
    UnitHandle h = u->handle();
    bool alive_after = false;
    // The script hook sees each string as it runs. When "after" runs, it records whether the unit
    // still resolves, which shows that destruction waits for the event's run to end.
    script.on_string = [&](const char *code) {
        if (std::string(code) == "after")
            alive_after = world->unit(h) != nullptr;
    };
    fire(u, "go");
    EXPECT_EQ(take(), (Trace{"listed", "after"}));
    EXPECT_TRUE(alive_after);
    // Once the event returns, the handle no longer resolves and the world's own checks still pass.
    EXPECT_EQ(world->unit(h), nullptr);
    EXPECT_TRUE(world->validate());
}

TEST_F(FlowTest, SpawnFlowThatDestroysItsOwnUnit)
{
    FlowGraphWriter g;
    u32 me = g.add_u32("me", 0);
    // The destroy node has no outputs (count 0) and is the spawn event's only target.
    u32 destroy = g.add_node(flow_destroy_unit, {me, 0});
    source(g, nullptr, {flow_target(destroy)}, me);
    make_world();
    // A unit destroyed by its own spawn flow is not returned and leaves no unit in the world.
    EXPECT_EQ(spawn(unit_resource(flow_unit(g))), nullptr);
    EXPECT_TRUE(world->units().empty());
}

TEST_F(FlowTest, CyclesAndZeroDelayLoopsStop)
{
    FlowGraphWriter g;
    u32 a = mark(g, "a");
    u32 b = mark(g, "b", {flow_target(a)});
    // a and b link to each other, so firing a never ends on its own.
    g.set_links(a, {flow_target(b)});
    source(g, "cycle", {flow_target(a)});
    Unit *u = run(g);
    fire(u, "cycle"); // links nest until the depth limit
    // Some marks run before the depth limit stops the nesting; the exact count is not fixed here.
    EXPECT_FALSE(take().empty());

    // A zero delay whose output executes itself again: every firing starts a new run.
    FlowGraphWriter z;
    // The delay is the graph's first node, index 0, and its only output targets index 0, which is
    // itself. The "go" source also targets it.
    u32 d = z.add_node(flow_delay, {z.add_float("zero", 0), 1, flow_target(0)});
    (void)d;
    source(z, "go", {flow_target(0)});
    // The world from the first graph is reused, so no make_world is needed here.
    Unit *zu = spawn(unit_resource(flow_unit(z)));
    flow_unit_event(*world, *zu, id("go"));
    // Only that the event returns and the world stays consistent is checked; no trace is taken.
    EXPECT_TRUE(world->validate());
}

TEST_F(FlowTest, SpawnAndPoseNodes)
{
    FlowGraphWriter spawned;
    source(spawned, nullptr, {flow_target(mark(spawned, "child spawned"))});
    UnitSource child = flow_unit(spawned);
    // The child's "tip" node sits 2 units along z from its parent, node 0.
    child.add_node("tip", translation_matrix(0, 0, 2), 0);
    // Registers the child resource under the name the spawn node carries.
    load({{"units/child", write_unit_resource(child)}});
    make_world();

    FlowGraphWriter g;
    u32 unit = g.add_u32("spawned", 0);
    std::vector<u32> d;
    // The spawn node's data is the child's 64-bit name, the spawn transform (1, 2, 3), the
    // variable that receives the handle, then the spawned and unspawned link lists.
    FlowGraphWriter::push_u64(d, NameId64("units/child").value());
    FlowGraphWriter::push_matrix(d, translation_matrix(1, 2, 3));
    d.push_back(unit);
    FlowGraphWriter::push(d, flow_list({flow_target(mark(g, "spawned"))}));
    FlowGraphWriter::push(d, flow_list({flow_target(mark(g, "unspawned"))}));
    u32 sp = g.add_node(flow_spawn_unit, d);
    source(g, "spawn", {flow_target(sp, 0)});
    source(g, "unspawn", {flow_target(sp, 1)});
    // "tip" is 8 bytes, enough for a 64-bit node name. "position" is read back below as a Vector3.
    u32 tip = g.add_variable("tip", 8);
    u32 position = g.add_variable("position", 12), rotation = g.add_variable("rotation", 16);
    // The pose node reads a unit handle and a node name, and writes that node's world position
    // into "position".
    u32 pose = g.add_node(flow_node_pose, {unit, tip, position, rotation});
    source(g, "pose", {flow_target(pose)});
    std::vector<u32> set;
    // The set-pose data is a transform to (5, 0, 0), the unit variable and an empty link list.
    FlowGraphWriter::push_matrix(set, translation_matrix(5, 0, 0));
    set.push_back(unit);
    FlowGraphWriter::push(set, flow_list({}));
    source(g, "move", {flow_target(g.add_node(flow_set_unit_pose, set))});
    Unit *u = spawn(unit_resource(flow_unit(g)));
    ASSERT_NE(u, nullptr);

    flow_unit_event(*world, *u, id("spawn"));
    // The child's own spawn flow runs before the parent's spawned list, and the script callback
    // comes last.
    EXPECT_EQ(take(), (Trace{"child spawned", "spawned", "callback -2 spawn_unit unit"}));
    UnitHandle h = variable<u32>(*u, "spawned");
    Unit *c = world->unit(h);
    ASSERT_NE(c, nullptr);
    // The child's root lands at the spawn transform's z = 3.
    EXPECT_EQ(translation(c->scene_graph().world_pose(0)).z, 3.0f);

    u64 tip_name = NameId64("tip").value();
    // The node name is written into the variable as 8 bytes, matching its size.
    memcpy(flow_unit_find_variable(*u, id("tip")), &tip_name, 8);
    flow_unit_event(*world, *u, id("pose"));
    Vector3 p = variable<Vector3>(*u, "position");
    EXPECT_EQ(p.x, 1.0f);
    // Tip's world position: x = 1 from the spawn, and z = 3 + 2 = 5.
    EXPECT_EQ(p.z, 5.0f);

    flow_unit_event(*world, *u, id("move"));
    // The new pose shows in the scene graph only after a world update.
    step();
    // Node 1 is tip, whose offset lies along z, so moving the unit to x = 5 puts tip at x = 5.
    EXPECT_EQ(translation(c->scene_graph().world_pose(1)).x, 5.0f);

    flow_unit_event(*world, *u, id("unspawn"));
    // On unspawn the callback comes before the unspawned list, the reverse of spawn's order.
    EXPECT_EQ(take(), (Trace{"callback -2 unspawn_unit unit", "unspawned"}));
    EXPECT_EQ(world->unit(h), nullptr);
    flow_unit_event(*world, *u, id("unspawn")); // stale: nothing
    EXPECT_TRUE(take().empty());
}

TEST_F(FlowTest, NodesWrittenInSourceSpawnAtAVariableAndPlayAudibly)
{
    // A spawn at a variable's position runs its spawned list (then next), as a plain spawn
    // does; a sound node written without range or volume plays at the sound service's.
    const char source[] = R"(
        nodes = [ { name = "root" } ]
        flow = {
            variables = [ { name = "child" type = "unit" } { name = "at" type = "vector3" value = [1 2 3] } ]
            nodes = [
                { name = "go" type = "event" on = ["go"] next = ["spawn"] }
                { name = "spawn" type = "spawn_unit_at" unit = "units/child" position = "at" variable = "child"
                  spawned = ["said_spawned"] next = ["said_next"] unspawned = ["said_unspawned"] }
                { name = "said_spawned" type = "script_string" code = "spawned" }
                { name = "said_next" type = "script_string" code = "next" }
                { name = "said_unspawned" type = "script_string" code = "unspawned" }
                { name = "undo" type = "event" on = ["undo"] next = ["spawn:1"] }
                { name = "ring" type = "event" on = ["ring"] next = ["bell" "hum"] }
                { name = "bell" type = "sound" sound = "sounds/bell" }
                { name = "hum" type = "sound" sound = "sounds/hum" range = 5 volume = 0 }
            ]
        }
    )";
    std::vector<u8> bytes;
    std::string error;
    // sizeof counts the terminating zero, so it is subtracted to pass only the text's length.
    ASSERT_TRUE(compile_unit_source(source, sizeof source - 1, bytes, error)) << error;
    UnitSource child;
    child.add_node("root", matrix4x4_identity, no_parent);
    load({{"units/child", write_unit_resource(child)}, {"units/parent", bytes}});
    make_world();
    // The parent comes from the compiled bytes loaded above, so it is spawned from the world by
    // name.
    Unit *u = world->spawn_unit(NameId64("units/parent"), matrix4x4_identity);
    ASSERT_NE(u, nullptr);
    // Drops whatever the parent's spawn produced, so only the later events are checked.
    take();

    flow_unit_event(*world, *u, id("go"));
    // spawn_unit_at runs spawned and then next, as a plain spawn does, and the callback comes
    // after both.
    EXPECT_EQ(take(), (Trace{"spawned", "next", "callback -2 spawn_unit unit"}));
    Unit *c = world->unit(variable<u32>(*u, "child"));
    ASSERT_NE(c, nullptr);
    // The child's root sits at the value of "at", (1, 2, 3).
    EXPECT_EQ(translation(c->scene_graph().world_pose(0)), (Vector3{1, 2, 3}));
    flow_unit_event(*world, *u, id("undo"));
    // Input 1 of the spawn node, reached as "spawn:1", unspawns the child.
    EXPECT_EQ(take(), (Trace{"callback -2 unspawn_unit unit", "unspawned"}));

    flow_unit_event(*world, *u, id("ring"));
    // bell, written with no range or volume, gets 50 and 1; hum keeps its own 5 and 0.
    EXPECT_EQ(take(), (Trace{"sound play once", "sound 7 range 50", "sound 7 volume 1", "sound play once",
                             "sound 7 range 5", "sound 7 volume 0"}));
}

TEST_F(FlowTest, ScriptNodesPassTheirArguments)
{
    FlowGraphWriter g;
    u32 f = g.add_float("speed", 2.5f);
    u32 v = g.add_variable("where", 12);
    // "label" holds the offset of the text "hello", so the text reaches the script through a
    // variable.
    u32 text = g.add_u32("label", g.add_text("hello"));
    u32 me = g.add_u32("me", 0);
    source(g, nullptr, {}, me);
    // After the object and method texts, the data is pairs of a type word and a variable. By the
    // trace, type 5 passes the float 2.5, type 0 with nc passes nil, and type 7 passes the text
    // named in "label".
    std::vector<u32> m{g.add_text("Game"), g.add_text("on_event"), 5, f, 0, nc, 7, text, 0, nc, 0, nc};
    source(g, "method", {flow_target(g.add_node(flow_script_method, m))});
    // Each table field is a type word and a variable, followed by the field's name. The node gets
    // only the first field and a count of 2, so "where" is found by position right after "speed".
    u32 fields = g.add_words({5, f});
    g.add_text("speed");
    u32 f2 = g.add_words({4, v});
    g.add_text("where");
    (void)f2;
    // With 0 in place of an object, the call goes to the global table, traced as "_G.handle".
    // "where" is an unwritten 12-byte variable and shows as (0 0 0).
    source(g, "table", {flow_target(g.add_node(flow_script_method_with_table, {0, g.add_text("handle"), 2, fields}))});
    // The script event sends its text along with the unit stored in "me" at spawn.
    source(g, "event", {flow_target(g.add_node(flow_script_event, {g.add_text("on_hit"), me, 0}))});
    Unit *u = run(g);
    fire(u, "method");
    fire(u, "table");
    fire(u, "event");
    EXPECT_EQ(take(), (Trace{"call Game.on_event 2.5 nil hello", "table _G.handle speed=2.5 where=(0 0 0)",
                             "callback -2 on_hit unit"}));
}

TEST_F(FlowTest, AScriptEventNodeIsNamedAsItsSourceNamedIt)
{
    // What a script_event node tells the script about itself (for the message about a
    // missing callback): the graph's source and the node's name when the build kept them,
    // else the node's index. A names record of another node count, or names outside the
    // graph, name nothing.
    struct Case {
        const char *name;
        // Whether the writer records the graph's source path.
        bool source_name;
        // Whether each of the three nodes gets a name.
        bool node_names;
        std::vector<u32> record; // replaces the names record (in the data area) when not empty
        const char *expected;    // how the caller text ends
    };
    // Each replacement record starts with this marker word, so the reader treats it as a names
    // record.
    const u32 marker = flow_names_marker;
    const Case cases[] = {
        {"source and node names", true, true, {}, " flow (units/gem.unit), script_event node 'tell'"},
        {"no names", false, false, {}, " flow, script_event node 1"},
        {"the source's name alone (an older build)", true, false, {}, " flow (units/gem.unit), script_event node 1"},
        {"a record of another node count", true, true, {marker, 0, 2, 0, 0}, " flow, script_event node 1"},
        {"a count past the graph's end", false, false, {marker, 0, 0xFFFFFFFFu}, " flow, script_event node 1"},
        {"names outside the graph", false, false, {marker, 0xFFFFFF00u, 3, 0, 0xFFFFFFF0u, 0},
         " flow, script_event node 1"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        FlowGraphWriter g;
        if (c.source_name)
            g.set_source_name("units/gem.unit");
        u32 me = g.add_u32("me", 0);
        source(g, nullptr, {}, me);
        u32 tell = g.add_node(flow_script_event, {g.add_text("gem_taekn"), me, 0});
        source(g, "taken", {flow_target(tell)});
        // The script_event must be node 1, as every expected text that falls back to the index
        // says "node 1".
        ASSERT_EQ(tell, 1u);
        if (c.node_names) {
            g.set_node_name(0, "spawned");
            g.set_node_name(1, "tell");
            g.set_node_name(2, "taken");
        }
        // A replacement record goes into the data area, and its offset is written over header word
        // 0.
        const u32 record = c.record.empty() ? 0 : g.add_words(c.record);
        UnitSource unit = flow_unit(g);
        if (record)
            std::memcpy(unit.flow_graph.data(), &record, 4); // header word 0
        if (!world)
            make_world();
        // The world persists across cases, so the recorded callers are cleared for each one.
        script.callers.clear();
        Unit *u = spawn(unit_resource(unit));
        ASSERT_NE(u, nullptr);
        fire(u, "taken");
        ASSERT_EQ(script.callers.size(), 1u);
        const std::string &caller = script.callers[0];
        // Every caller text starts with the unit's id; only its ending depends on the case.
        EXPECT_EQ(caller.rfind("unit #ID[", 0), 0u) << caller;
        // Compares the caller's tail with the expected ending, guarding against a caller shorter
        // than that ending.
        EXPECT_TRUE(caller.size() >= strlen(c.expected) &&
                    caller.compare(caller.size() - strlen(c.expected), std::string::npos, c.expected) == 0)
            << caller;
    }
}

TEST_F(FlowTest, UnitEventWithArgumentsCopiesNamedVariables)
{
    FlowGraphWriter target;
    // hp is the target's only variable, so it sits at offset 0.
    target.add_float("hp", 0);
    u32 hp_slot_type = 5;
    u32 hp = 0;
    // The mark traces its name and then the float variable at offset 0 (type 5), which is how "hit
    // 42" shows the copied value.
    source(target, "hit", {flow_target(mark(target, "hit", {}, {hp_slot_type, hp}))});
    make_world();
    Unit *b = spawn(unit_resource(flow_unit(target)));

    FlowGraphWriter g;
    u32 unit = g.add_u32("target", 0);
    u32 value = g.add_float("damage", 42);
    u32 events = g.add_words({id("hit")});
    // Each argument is a name id, a source variable and a byte count. The target has no variable
    // named "absent", and the send still goes through.
    u32 args = g.add_words({id("hp"), value, 4, id("absent"), value, 4});
    u32 sender = g.add_node(flow_unit_event_with_arguments, {1, events, 0, 0, unit, 2, args});
    source(g, "send", {flow_target(sender, 0)});
    source(g, "other", {flow_target(sender, 1)}); // input 1: no event of that index
    Unit *a = spawn(unit_resource(flow_unit(g)));
    UnitHandle bh = b->handle();
    // The receiver's 4-byte handle is written into the sender's "target" variable once both units
    // exist.
    memcpy(flow_unit_find_variable(*a, id("target")), &bh, 4);
    flow_unit_event(*world, *a, id("send"));
    EXPECT_EQ(take(), Trace{"hit 42"});
    f32 zero = 0;
    // hp is reset to 0 before input 1 fires.
    memcpy(flow_unit_find_variable(*b, id("hp")), &zero, 4);
    flow_unit_event(*world, *a, id("other"));
    EXPECT_TRUE(take().empty());
    // Input 1 finds no event at its index and sends nothing, yet hp is 42 again, so the named
    // variables were still copied.
    EXPECT_EQ(variable<f32>(*b, "hp"), 42.0f);
}

TEST_F(FlowTest, SoundAndParticleNodesCallTheirServices)
{
    FlowGraphWriter g;
    u32 me = g.add_u32("me", 0);
    source(g, nullptr, {}, me);
    // The playing sound's id is kept in this variable between inputs. The second hush finds it
    // already stopped and traces nothing.
    u32 source_id = g.add_u32("source", nc);
    std::vector<u32> s;
    FlowGraphWriter::push_u64(s, NameId64("sounds/bell").value());
    // By the trace, these words give range 30 and volume 0.5 and link the sound to node 0 of the
    // unit in "me".
    FlowGraphWriter::push(s, {1, flow_word(30), flow_word(0.5f), me, 0, 1, nc, source_id});
    u32 sound = g.add_node(flow_sound, s);
    source(g, "ring", {flow_target(sound, 0)});
    source(g, "hush", {flow_target(sound, 1)});
    u32 effect = g.add_u32("effect", nc);
    std::vector<u32> p;
    FlowGraphWriter::push_u64(p, NameId64("effects/smoke").value());
    // The particle offset (0, 0, 1) is a 12-byte variable. Added to the unit's position (4, 0, 0),
    // it gives the traced (4, 0, 1).
    FlowGraphWriter::push(p, {nc, 1, g.add_variable("offset", 12, std::vector<f32>{0, 0, 1}.data()), nc, me, effect});
    u32 particles = g.add_node(flow_particles, p);
    source(g, "smoke", {flow_target(particles, 0)});
    source(g, "stop", {flow_target(particles, 1)});
    make_world();
    // The unit is spawned at x = 4, which both services report.
    Unit *u = spawn(unit_resource(flow_unit(g)), translation_matrix(4, 0, 0));
    flow_unit_event(*world, *u, id("ring"));
    flow_unit_event(*world, *u, id("hush"));
    flow_unit_event(*world, *u, id("hush")); // already stopped
    flow_unit_event(*world, *u, id("smoke"));
    flow_unit_event(*world, *u, id("stop"));
    EXPECT_EQ(take(), (Trace{"sound play loop", "sound 7 range 30", "sound 7 volume 0.5", "sound 7 at 4 0 0",
                             "sound 7 linked 0", "sound stop 7", "particles at 4 0 1", "particles 3 linked 0",
                             "particles 3 stop"}));
}

class TwoWayAnimationTest : public FlowTest {
  protected:
    // Builds a unit whose flow drives a two-way animation of its "lid" node through five inputs,
    // in0 to in4. The node's outputs trace "opened" and "closed".
    void SetUp() override
    {
        FlowTest::SetUp();
        FlowGraphWriter g;
        u32 me = g.add_u32("me", 0);
        source(g, nullptr, {}, me);
        // The group variable holds the lid's id in the high 32 bits of a 64-bit word.
        u64 group = u64(id("lid")) << 32;
        // A "to" of −1 frames is what input 4 turns into the animation's end, L.
        u32 to = g.add_float("to", -1);
        // "time" receives the time each play or stop settles on.
        u32 time = g.add_float("time", 0);
        std::vector<u32> d{nc, to, nc, 0, me, g.add_variable("group", 8, &group), time};
        FlowGraphWriter::push(d, flow_list({flow_target(mark(g, "opened"))}));
        FlowGraphWriter::push(d, flow_list({flow_target(mark(g, "closed"))}));
        u32 node = g.add_node(flow_two_way_animation, d);
        for (u32 i = 0; i < 5; ++i)
            source(g, fmt("in%u", i).c_str(), {flow_target(node, i)});
        UnitSource s = flow_unit(g);
        s.add_node("lid", matrix4x4_identity, 0);
        s.simple_animations.push_back({id("lid"), {1}});
        f32 header[3] = {0, 0, 0.5f}; // length L at byte 8
        // The animation data is only the 12-byte header, with L = 0.5 s.
        s.simple_animation_data.resize(12);
        memcpy(s.simple_animation_data.data(), header, 12);
        make_world();
        unit = spawn(unit_resource(s));
        ASSERT_NE(unit, nullptr);
    }
    // Fires input n through its source event "in<n>".
    void in(u32 input) { flow_unit_event(*world, *unit, id(fmt("in%u", input).c_str())); }
    f32 time() { return variable<f32>(*unit, "time"); }
    Unit *unit = nullptr;
};

TEST_F(TwoWayAnimationTest, ForwardPlayEndsOnceOneUpdateAfterItsEnd)
{
    in(0);
    EXPECT_EQ(take(), Trace{"play 0->0.5 from 0 speed 1 cb"});
    EXPECT_EQ(time(), 0.5f); // the play's end, not the running time
    in(0);                   // already playing forwards: nothing, not even the time
    EXPECT_TRUE(take().empty());
    Trace seen;
    // Eight quarter-second updates. The play reaches its end of 0.5 at update 1, and the end is
    // reported at update 2.
    for (int i = 0; i < 8; ++i) {
        step(0.25f);
        for (const std::string &t : take())
            seen.push_back(fmt("%d:", i) + t);
    }
    // at 0.5 s after the second update; the callback comes at the start of the third
    EXPECT_EQ(seen, Trace{"2:opened"});
}

TEST_F(TwoWayAnimationTest, ReversalStopAndEnds)
{
    in(0);
    step(0.25f);
    in(2); // turned round from 0.25
    // Input 2 reverses from the current 0.25 toward 0 at speed −1. time already shows the target,
    // 0.
    EXPECT_EQ(take(), (Trace{"play 0->0.5 from 0 speed 1 cb", "play 0.5->0 from 0.25 speed -1 cb"}));
    EXPECT_EQ(time(), 0.0f);
    step(0.1f);
    in(1); // stop: the time reached, no output
    // After 0.1 s backwards from 0.25, the stop records 0.15.
    EXPECT_FLOAT_EQ(time(), 0.15f);
    EXPECT_EQ(take(), Trace{"stop"});
    for (int i = 0; i < 5; ++i)
        step(0.25f);
    // A stopped play sends no callback, however long the world runs.
    EXPECT_TRUE(take().empty());
    in(4); // to exactly -1 frames: the end is L
    // The play starts 0.0001 s before L and runs to L, as the trace shows.
    EXPECT_EQ(take(), (Trace{fmt("play %g->0.5 from %g speed 1", f32(0.5 - 0.0001), f32(0.5 - 0.0001))}));
    EXPECT_EQ(time(), 0.5f);
    in(3);
    // Input 3 first stops the current play, then plays from 0 to 0.0001.
    EXPECT_EQ(take(), (Trace{"stop", fmt("play 0->%g from 0 speed 1", 9.9999997e-05f)}));
    EXPECT_EQ(time(), 0.0f);
}

TEST_F(TwoWayAnimationTest, CallbackOfADestroyedUnitDoesNothing)
{
    in(0);
    take();
    UnitHandle h = unit->handle();
    step(0.5f);
    // the playback stays with the fake player; the unit goes before its callback
    auto playbacks = animation->playbacks;
    world->destroy_unit(*unit);
    // The fake player's playbacks are restored after destruction, so its callback still fires for
    // the unit that is gone.
    animation->playbacks = playbacks;
    step(0.1f);
    EXPECT_EQ(world->unit(h), nullptr);
    // The callback finds no unit and traces nothing.
    EXPECT_TRUE(take().empty());
}

// The first word of a graph is not read: whatever it holds, the graph loads and runs alike.
// The node count comes from the node table itself, which ends where the next table or the
// first node it names begins.
TEST_F(FlowTest, FirstHeaderWordIsNotRead)
{
    FlowGraphWriter g;
    u32 b = mark(g, "B");
    u32 a = mark(g, "A", {flow_target(b)});
    source(g, "go", {flow_target(a)});
    FlowGraphWriter bare; // no events and no variables: the table runs up to the first node
    mark(bare, "only");
    mark(bare, "other");
    struct Case {
        const char *name;
        const FlowGraphWriter &writer;
        u32 nodes;
    } cases[] = {{"events", g, 3}, {"no tables", bare, 2}};
    make_world();
    for (const Case &c : cases) {
        // The values cover small counts, a word with both halves set, and the largest signed and
        // unsigned values.
        for (u32 first : {0u, 1u, 2u, 3u, 0x10001u, 0x7FFFFFFFu, 0xFFFFFFFFu}) {
            SCOPED_TRACE(fmt("%s, first word %u", c.name, first));
            std::vector<u8> blob = c.writer.write();
            // Overwrites word 0 of the written graph before validating it.
            memcpy(blob.data(), &first, 4);
            FlowGraphInfo info;
            ASSERT_TRUE(validate_flow_graph(blob.data(), u32(blob.size()), info));
            EXPECT_EQ(info.node_count, c.nodes);
            // The blob built for running agrees with the validator on the count.
            EXPECT_EQ(make_flow_blob(blob.data(), u32(blob.size())).node_count(), c.nodes);
            UnitSource s = flow_unit(c.writer);
            s.flow_graph = blob;
            Unit *u = spawn(unit_resource(s));
            ASSERT_NE(u, nullptr);
            take();
            fire(u, "go");
            // Only the graph with events answers "go"; the bare graph has no event table.
            EXPECT_EQ(take(), &c.writer == &g ? (Trace{"A", "B"}) : Trace{});
        }
    }
}

// Graphs the reader must refuse: each case damages a sound graph.
TEST_F(FlowTest, CorruptGraphsAreRefused)
{
    FlowGraphWriter g;
    u32 counter = g.add_u32("count", 0);
    u32 once = g.add_node(flow_once, {counter, 1, flow_target(mark(g, "x"))});
    source(g, "go", {flow_target(once)});
    const std::vector<u8> good = g.write();
    FlowGraphInfo info;
    ASSERT_TRUE(validate_flow_graph(good.data(), u32(good.size()), info));
    u32 node_table, once_at, mark_at;
    // The node table's offset is read from header byte 4.
    memcpy(&node_table, good.data() + 4, 4);
    // The once node's offset is its entry in the node table, 4 bytes per node index.
    memcpy(&once_at, good.data() + node_table + 4 * once, 4);
    // Entry 0 is the mark "x", created before the once node that targets it.
    memcpy(&mark_at, good.data() + node_table, 4);
    // Writes a word only when all four bytes lie inside the buffer.
    auto set = [](std::vector<u8> &b, u32 at, u32 v) {
        if (at + 4 <= b.size())
            memcpy(b.data() + at, &v, 4);
    };
    struct Case {
        const char *name;
        std::function<void(std::vector<u8> &)> damage;
    } cases[] = {
        {"short header", [](std::vector<u8> &b) { b.resize(20); }},
        {"node inside the node table", [&](std::vector<u8> &b) { set(b, node_table, node_table); }},
        {"node table far past the end", [&](std::vector<u8> &b) { set(b, 4, 0xFFFFFFF0); }},
        {"node table past the end", [&](std::vector<u8> &b) { set(b, 4, u32(b.size())); }},
        {"event table past the end", [&](std::vector<u8> &b) { set(b, 8, 1000); }},
        {"variable table past the end", [&](std::vector<u8> &b) { set(b, 16, 0xFFFFFFFF); }},
        {"node offset past the end", [&](std::vector<u8> &b) { set(b, node_table, u32(b.size()) - 2); }},
        {"unknown node type", [&](std::vector<u8> &b) { set(b, once_at, 33); }},
        {"variable outside the block", [&](std::vector<u8> &b) { set(b, once_at + 8, 4); }},
        {"link to a missing node", [&](std::vector<u8> &b) { set(b, once_at + 16, 9); }},
        {"link list count too large", [&](std::vector<u8> &b) { set(b, once_at + 12, 0x40000000); }},
        {"link list offset past the end", [&](std::vector<u8> &b) { set(b, once_at + 4, u32(b.size())); }},
        {"text not terminated", [&](std::vector<u8> &b) { set(b, mark_at + 8, u32(b.size()) - 1); b.back() = 'x'; }},
        {"truncated node", [&](std::vector<u8> &b) { b.resize(b.size() - 2); }},
        {"event target missing", [&](std::vector<u8> &b) {
             u32 events;
             // Reads the event table offset from header byte 12 and breaks the word 4 bytes into
             // it.
             memcpy(&events, b.data() + 12, 4);
             set(b, events + 4, 77);
         }},
    };
    for (const Case &c : cases) {
        // Each case damages its own copy of the good graph.
        std::vector<u8> bad = good;
        c.damage(bad);
        EXPECT_FALSE(validate_flow_graph(bad.data(), u32(bad.size()), info)) << c.name;
        UnitSource s;
        s.add_node("root", matrix4x4_identity, no_parent);
        s.flow_graph = bad;
        // The defaults come from the undamaged writer, so only the graph differs.
        s.flow_variable_defaults = g.defaults();
        std::vector<u8> unit = write_unit_resource(s);
        UnitResource *r = read_unit_resource(unit.data(), unit.size(), default_allocator());
        // The resource reader must refuse each graph the validator refuses.
        EXPECT_EQ(r, nullptr) << c.name;
        destroy_unit_resource(r, default_allocator());
    }
}

} // namespace
} // namespace tallow::test
