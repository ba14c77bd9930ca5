/*
 * Builds the world the flow tests share. SetUp points each service factory at a recording fake
 * that appends to the fixture's one trace, and make_world builds a World over those factories and
 * the recording script. Tests then spawn units, step the world and compare what take returns. The
 * factory lambdas capture nothing and reach the fixture through the static current(), so SetUp
 * must run before make_world, and only one fixture may be live at a time. TearDown validates and
 * deletes the world before it frees the resources and unloads what load_resources registered.
 */
#pragma once
// Worlds for the flow, level and event tests: recording fakes for scripts, sound,
// particles, animation (a small simple-animation player with the engine's end-callback
// timing) and physics (actors with flow targets and an event stream), all writing into
// one trace. Units come either straight from resources (`unit_resource`) or, for nodes
// that spawn by name, through a resource manager over a temporary database (`load`).

#include "tests/resource/resource_fixture.h"
#include "tests/support/writers/flow_graph_writer.h"
#include "tests/support/writers/level_writer.h"
#include "tests/support/writers/unit_resource_writer.h"
#include "world/flow/flow.h"
#include "world/flow/flow_script.h"
#include "world/levels/level.h"
#include "world/units/unit.h"
#include "world/units/unit_resource.h"
#include "world/world.h"
#include "world/services/world_animation.h"

#include <cstdio>
#include <map>
#include <memory>
#include <string>
#include <vector>

namespace tallow::test {

using Trace = std::vector<std::string>;

inline std::string fmt(const char *format, ...) __attribute__((format(printf, 1, 2)));
// Formats into a fixed 256-byte buffer; vsnprintf cuts longer output to 255 characters plus the
// terminator, so a trace entry never exceeds that.
inline std::string fmt(const char *format, ...)
{
    char buffer[256];
    va_list args;
    va_start(args, format);
    vsnprintf(buffer, sizeof buffer, format, args);
    va_end(args);
    return buffer;
}

// Short alias used wherever a slot or variable index is left unconnected.
constexpr u32 nc = flow_not_connected;

// The 32-bit name hash value, as flow events and variables are keyed by it.
inline u32 id(const char *name) { return NameId32(name).value(); }

inline Matrix4x4 translation_matrix(f32 x, f32 y, f32 z)
{
    // Starts from identity so only the translation column differs; the fakes print m[3][0..2] as
    // the position.
    Matrix4x4 m = matrix4x4_identity;
    set_translation(m, {x, y, z});
    return m;
}

/// A script-string node whose text is its name: running it leaves the name in the trace.
inline u32 mark(FlowGraphWriter &g, const char *name, const std::vector<u32> &next = {}, std::vector<u32> slots = {})
{
    // Node data layout: text index, then ten slot words, then the list of next nodes.
    std::vector<u32> data{g.add_text(name)};
    // Ten slots form five pairs. Any pair whose first word is 0 gets nc as its second word. For
    // example, slots {4, 2} become {4, 2, 0, nc, 0, nc, 0, nc, 0, nc}.
    slots.resize(10, 0);
    for (u32 i = 0; i < 5; ++i)
        if (slots[2 * i] == 0)
            slots[2 * i + 1] = nc;
    FlowGraphWriter::push(data, slots);
    FlowGraphWriter::push(data, flow_list(next));
    return g.add_node(flow_script_string, data);
}

/// An event source (unit value in `unit_var`) that event `event` reaches; fires `next`.
inline u32 source(FlowGraphWriter &g, const char *event, const std::vector<u32> &next, u32 unit_var = nc)
{
    // Data is the unit variable index (nc when the source has no unit value) followed by the next
    // list.
    std::vector<u32> data{unit_var};
    FlowGraphWriter::push(data, flow_list(next));
    u32 n = g.add_node(flow_unit_source, data);
    // A null event name wires the node to unit_spawn_event, so it fires when its unit spawns.
    g.add_event(event ? id(event) : unit_spawn_event, flow_target(n));
    return n;
}

// Stands in for the script host: every call becomes one trace line, and two optional hooks let a
// test react from inside a callback or string call.
class RecordingScript final : public IFlowScript {
  public:
    explicit RecordingScript(Trace &trace) : _trace(trace) {}
    void callback(i32 reference, const char *method, UnitHandle unit) override
    {
        // One line per call: reference, method, and only whether a unit was passed, not which one.
        _trace.push_back(fmt("callback %d %s %s", reference, method, unit ? "unit" : "none"));
        if (on_callback)
            on_callback(method, unit);
    }
    void node_callback(i32 reference, const char *method, UnitHandle unit, const char *caller) override
    {
        // Records the caller before delegating, so the trace line matches a plain callback and the
        // caller order is kept separately in `callers`.
        callers.push_back(caller ? caller : "(none)");
        callback(reference, method, unit);
    }
    void call_method_with_args(const char *table, const char *function, u32 count, const FlowArgument *types,
                               const void *const *values) override
    {
        // A null table is shown as _G; each argument is appended after a space, rendered by
        // value().
        std::string s = fmt("call %s.%s", table ? table : "_G", function);
        for (u32 i = 0; i < count; ++i)
            s += " " + value(types[i], values[i]);
        _trace.push_back(s);
    }
    void call_method_with_table(const char *table, const char *function, u32 count, const FlowArgument *types,
                                const void *const *values, const char *const *names) override
    {
        std::string s = fmt("table %s.%s", table ? table : "_G", function);
        for (u32 i = 0; i < count; ++i)
            s += std::string(" ") + names[i] + "=" + value(types[i], values[i]);
        _trace.push_back(s);
    }
    void do_string(const char *code, u32 count, const FlowArgument *types, const void *const *values) override
    {
        std::string s = code;
        for (u32 i = 0; i < count; ++i)
            s += " " + value(types[i], values[i]);
        _trace.push_back(s);
        // The hook runs after the trace line is pushed, so anything it triggers appears after this
        // entry.
        if (on_string)
            on_string(code);
    }
    void release_reference(i32 reference) override { _trace.push_back(fmt("release %d", reference)); }

    // Renders one argument: a null value prints nil whatever its type. memcpy reads the bytes
    // without relying on their alignment. A Bool is read as a 4-byte word, any nonzero word
    // printing true, and types not listed print ?.
    static std::string value(FlowArgument type, const void *v)
    {
        if (!v)
            return "nil";
        f32 f[4];
        u32 u;
        switch (type) {
        case FlowArgument::Float:
            memcpy(f, v, 4);
            return fmt("%g", f[0]);
        case FlowArgument::Vector3:
            memcpy(f, v, 12);
            return fmt("(%g %g %g)", f[0], f[1], f[2]);
        case FlowArgument::Bool:
            memcpy(&u, v, 4);
            return u ? "true" : "false";
        case FlowArgument::String:
            return static_cast<const char *>(v);
        case FlowArgument::Unit:
            return "unit";
        default:
            return "?";
        }
    }

    std::function<void(const char *, UnitHandle)> on_callback;
    std::vector<std::string> callers; // of node_callback, in order
    std::function<void(const char *)> on_string;

  private:
    Trace &_trace;
};

class RecordingSound final : public ISoundWorld {
  public:
    explicit RecordingSound(Trace &trace) : _trace(trace) {}
    void update(f32) override {}
    // Every sound gets id 7, so later range, volume, pose and link entries for it all read "sound
    // 7".
    u32 play(NameRef, bool looping, u32) override
    {
        _trace.push_back(fmt("sound play %s", looping ? "loop" : "once"));
        return 7;
    }
    void stop(u32 s) override { _trace.push_back(fmt("sound stop %u", s)); }
    void set_source_range(u32 s, f32 r) override { _trace.push_back(fmt("sound %u range %g", s, r)); }
    void set_source_volume(u32 s, f32 v) override { _trace.push_back(fmt("sound %u volume %g", s, v)); }
    void set_source_pose(u32 s, const Matrix4x4 &m) override
    {
        // Prints only the translation column of the pose.
        _trace.push_back(fmt("sound %u at %g %g %g", s, m.m[3][0], m.m[3][1], m.m[3][2]));
    }
    void link_source(u32 s, UnitHandle, u32 node) override { _trace.push_back(fmt("sound %u linked %u", s, node)); }

  private:
    Trace &_trace;
};

class RecordingParticles final : public IParticleWorld {
  public:
    explicit RecordingParticles(Trace &trace) : _trace(trace) {}
    void update(f32) override {}
    // Every effect gets id 3, which later link, stop and destroy entries show.
    u32 create_particles(NameRef, const Matrix4x4 &m) override
    {
        _trace.push_back(fmt("particles at %g %g %g", m.m[3][0], m.m[3][1], m.m[3][2]));
        return 3;
    }
    void link_particles(u32 id, UnitHandle, u32 node, const Matrix4x4 &, u32) override
    {
        _trace.push_back(fmt("particles %u linked %u", id, node));
    }
    void stop_spawning(u32 id) override { _trace.push_back(fmt("particles %u stop", id)); }
    void destroy_particles(u32 id) override { _trace.push_back(fmt("particles %u destroy", id)); }

  private:
    Trace &_trace;
};

/// Simple playbacks keyed by (graph, group). A non-looping playback that stands at its
/// end calls its end callback at the start of the next update_simple and is removed.
class FakeAnimation final : public IWorldAnimation {
  public:
    // The event stream the world reads is an engine Array on the given allocator; it stays empty
    // unless a test writes into it.
    explicit FakeAnimation(Trace &trace, Allocator &allocator) : _trace(trace), events(allocator) {}
    struct Playback {
        SimpleAnimationParams params;
        // Current playback time, moved by update_simple and clamped to params.to when a one-shot
        // passes its end.
        f32 time = 0;
    };
    using Key = std::pair<const SceneGraph *, const UnitSimpleAnimation *>;

    void update_state_machines(f32) override {}
    void update_simple(f32 dt) override
    {
        // End detection runs before advancing, so a one-shot fires its callback one update after
        // it reaches `to`. For example, with from 0, to 1, speed 1 and dt 0.6, the first update
        // gives 0.6, the second clamps 1.2 to 1, and the third calls the callback and removes it.
        std::vector<std::pair<Key, AnimationEndCallback>> done;
        for (auto &[key, p] : playbacks)
            if (!p.params.loop && p.time == p.params.to)
                done.push_back({key, p.params.end_callback});
        // Callbacks run from the copied list after their playback is erased, so a callback that
        // starts or stops playbacks does not disturb a loop over the map.
        for (auto &[key, cb] : done) {
            playbacks.erase(key);
            if (cb.function)
                cb.function(cb.data);
        }
        for (auto &[key, p] : playbacks) {
            // Negative speed runs backwards, and the end test flips to t <= to. A looping playback
            // that passes its end restarts exactly at `from`, dropping the overshoot.
            f32 t = p.time + dt * p.params.speed;
            bool forward = p.params.speed >= 0;
            if (forward ? t >= p.params.to : t <= p.params.to)
                t = p.params.loop ? p.params.from : p.params.to;
            p.time = t;
        }
    }
    void update_player() override {}
    void update_blenders(f32) override {}
    void write_poses() override {}
    void play_simple(SceneGraph &graph, const UnitResource &, const UnitSimpleAnimation &group,
                     const SimpleAnimationParams &params) override
    {
        // The default start time means starting at `from`; any other start time is used as given.
        // Playing again on the same graph and group overwrites the old playback, and the old end
        // callback is then never called.
        Playback p{params, params.start_time == animation_default_time ? params.from : params.start_time};
        playbacks[{&graph, &group}] = p;
        // Example entry: "play 0->1 from 0 speed 1 cb" for a one-shot with an end callback.
        _trace.push_back(fmt("play %g->%g from %g speed %g%s%s", params.from, params.to, p.time, params.speed,
                             params.loop ? " loop" : "", params.end_callback.function ? " cb" : ""));
    }
    void stop_simple(SceneGraph &graph, const UnitSimpleAnimation &group) override
    {
        // Removes without calling the end callback, and traces "stop" even when nothing was
        // playing.
        playbacks.erase({&graph, &group});
        _trace.push_back("stop");
    }
    void stop_unit(SceneGraph &graph) override
    {
        // Drops every group of this graph silently; erase returns the next iterator, so the loop
        // stays valid.
        for (auto i = playbacks.begin(); i != playbacks.end();)
            i = i->first.first == &graph ? playbacks.erase(i) : std::next(i);
    }
    bool has_playback(const SceneGraph &graph) const override
    {
        for (auto &[key, p] : playbacks)
            if (key.first == &graph)
                return true;
        return false;
    }
    bool find_simple_playback(const SceneGraph &g, const UnitSimpleAnimation &a) const override
    {
        return playbacks.count({&g, &a}) > 0;
    }
    f32 simple_time(const SceneGraph &g, const UnitSimpleAnimation &a) const override
    {
        auto i = playbacks.find({&g, &a});
        // A group with no playback reports time 0, and likewise speed 0 below, so a stopped or
        // finished group reads as at rest.
        return i == playbacks.end() ? 0 : i->second.time;
    }
    f32 simple_speed(const SceneGraph &g, const UnitSimpleAnimation &a) const override
    {
        auto i = playbacks.find({&g, &a});
        return i == playbacks.end() ? 0 : i->second.params.speed;
    }
    AnimationBlender *create_blender(SceneGraph &, const void *) override { return nullptr; }
    void destroy_blender(AnimationBlender *) override {}
    i32 crossfade(AnimationBlender *, const void *, i32, f32, bool, u32) override { return -1; }
    void set_time(AnimationBlender *, i32, f32) override {}
    void set_speed(AnimationBlender *, i32, f32) override {}
    bool is_crossfading(const AnimationBlender *) const override { return false; }
    AnimationStateMachine *create_state_machine(const void *, AnimationBlender *, Unit *) override { return nullptr; }
    void destroy_state_machine(AnimationStateMachine *) override {}
    // Records state machine events by id in hex; there are no real machines, since
    // create_state_machine returns null.
    void state_machine_event(AnimationStateMachine *, u32 id) override { _trace.push_back(fmt("machine %x", id)); }
    i32 find_variable(const AnimationStateMachine *, u32) const override { return -1; }
    Array<u8> *event_stream() override { return &events; }

    std::map<Key, Playback> playbacks;

  private:
    Trace &_trace;

  public:
    Array<u8> events;
};

/// Actors are numbered records {unit, level flag, targets}; ids carry a serial so a
/// released actor no longer resolves.
class EventPhysics final : public IPhysicsWorld {
  public:
    EventPhysics(Trace &trace, Allocator &allocator) : _trace(trace), events(allocator) {}
    struct Actor {
        PhysicsActorInfo info;
        // Bumping this in a test makes ids taken earlier stale, because resolve_actor compares
        // serials.
        u32 serial = 1;
        bool live = true;
    };
    void update(f32) override {}
    PhysicsActor *create_actor(const ActorCreateParams &) override { return nullptr; }
    void destroy_actor(PhysicsActor *a) override
    {
        // Trigger volume handles are the actor's index plus one, cast to a pointer, so they are
        // never null; subtracting one recovers the index.
        u32 i = u32(reinterpret_cast<uintptr_t>(a)) - 1;
        actors[i].live = false;
        _trace.push_back(fmt("actor %u destroyed", i));
    }
    bool is_dynamic(const PhysicsActor *) const override { return false; }
    bool is_sleeping(const PhysicsActor *) const override { return true; }
    bool is_kinematic(const PhysicsActor *) const override { return false; }
    void set_kinematic(PhysicsActor *, bool) override {}
    PhysicsJoint *create_joint(const JointCreateParams &) override { return nullptr; }
    void destroy_joint(PhysicsJoint *) override {}
    PhysicsMover *create_mover(const MoverCreateParams &) override { return nullptr; }
    void destroy_mover(PhysicsMover *) override {}
    void set_pair_collision(PhysicsActor *, PhysicsActor *, bool) override {}
    Array<u8> *event_stream() override { return &events; }
    bool resolve_actor(PhysicsActorId id, PhysicsActorInfo &out) const override
    {
        // Fails for an index out of range, a destroyed actor, or an id whose serial no longer
        // matches.
        if (id.index >= actors.size() || !actors[id.index].live || actors[id.index].serial != id.serial)
            return false;
        out = actors[id.index].info;
        return true;
    }
    // Movers resolve only if a test put them into `movers` by id.
    bool resolve_mover(u32 mover, PhysicsMoverInfo &out) const override
    {
        auto i = movers.find(mover);
        if (i == movers.end())
            return false;
        out = i->second;
        return true;
    }
    PhysicsActor *create_trigger_volume(const TriggerVolumeParams &p) override
    {
        Actor a;
        a.info.level_actor = true;
        a.info.actor_index = p.volume_index;
        // Copies the whole target array, unlike add_actor, which takes at most five entries from a
        // vector.
        memcpy(a.info.targets, p.targets, sizeof p.targets);
        actors.push_back(a);
        _trace.push_back(fmt("trigger volume %u at %g %g %g box %g %g %g", p.volume_index, p.pose.m[3][0],
                             p.pose.m[3][1], p.pose.m[3][2], p.box.x, p.box.y, p.box.z));
        // Returns the new size, that is the new index plus one, which destroy_actor undoes.
        return reinterpret_cast<PhysicsActor *>(uintptr_t(actors.size()));
    }
    /// An actor of a unit; its id.
    PhysicsActorId add_actor(UnitHandle unit, u32 index, std::vector<u32> targets)
    {
        Actor a;
        a.info.unit = unit;
        a.info.actor_index = index;
        // Copies at most five targets; the rest keep their defaults.
        for (size_t i = 0; i < targets.size() && i < 5; ++i)
            a.info.targets[i] = targets[i];
        actors.push_back(a);
        // New unit actors always start at serial 1.
        return {u32(actors.size() - 1), 1};
    }
    PhysicsActorId id_of(u32 index) const { return {index, actors[index].serial}; }
    bool raycast(const Vector3 &origin, const Vector3 &direction, f32 length, Vector3 &out_hit) const override
    {
        // Only downward rays with positive length consult `ground`; with no ground set, nothing is
        // ever hit.
        return ground && direction.z < 0 && length > 0 && ground(origin, out_hit);
    }
    std::function<bool(const Vector3 &, Vector3 &)> ground; // scripted ray hits

    std::vector<Actor> actors;
    std::map<u32, PhysicsMoverInfo> movers;

  private:
    Trace &_trace;

  public:
    Array<u8> events;
};

/// Numbers render objects and records light overrides.
class LightRecordingLink final : public IWorldRenderLink {
  public:
    explicit LightRecordingLink(Trace &trace) : _trace(trace) {}
    void create_scene_graph(SceneGraph &) override {}
    void destroy_scene_graph(SceneGraph &) override {}
    // Object ids count up from 1, so 0 is never handed out.
    u32 create_object(UnitRenderObject, const UnitRenderParams &) override { return _next++; }
    void destroy_object(UnitRenderObject, u32) override {}
    void set_visible(UnitRenderObject, u32, bool) override {}
    bool begin_change_records(u32, RenderStateStream **) override { return false; }
    void collect_deferred_releases() override {}
    void set_light_properties(u32 light, const u8 *block) override
    {
        f32 first;
        memcpy(&first, block, 4);
        _trace.push_back(fmt("light %u set %g", light, first));
    }

  private:
    Trace &_trace;
    u32 _next = 1;
};

class FlowFixture : public ResourceFixture {
  protected:
    void SetUp() override
    {
        install_flow();
        flow_random_reset();
        // Must be set before any factory runs, because the capture-less lambdas below find the
        // fixture only through current().
        current() = this;
        factories.sound = [](const WorldServiceParams &p) -> ISoundWorld * {
            return make_new<RecordingSound>(p.allocator, current()->trace);
        };
        factories.particles = [](const WorldServiceParams &p) -> IParticleWorld * {
            return make_new<RecordingParticles>(p.allocator, current()->trace);
        };
        factories.animation = [](const WorldServiceParams &p) -> IWorldAnimation * {
            // Kept so tests can inspect playbacks and inject events; the object is made with the
            // world's allocator.
            current()->animation = make_new<FakeAnimation>(p.allocator, current()->trace, p.allocator);
            return current()->animation;
        };
        factories.render = [](const WorldServiceParams &p) -> IWorldRenderLink * {
            return make_new<LightRecordingLink>(p.allocator, current()->trace);
        };
        factories.physics = [](const WorldServiceParams &p) -> IPhysicsWorld * {
            current()->physics = make_new<EventPhysics>(p.allocator, current()->trace, p.allocator);
            return current()->physics;
        };
    }

    void TearDown() override
    {
        // The world goes first and is validated, because its units were spawned from the resources
        // freed below.
        if (world) {
            EXPECT_TRUE(world->validate());
            delete_with_allocator(allocator, world);
        }
        for (UnitResource *r : resources)
            destroy_unit_resource(r, default_allocator());
        for (LevelResource *r : levels)
            destroy_level_resource(r, default_allocator());
        // Unloads exactly what load_resources loaded, pair by pair.
        for (auto &[type, name] : loaded)
            manager->unload(type, name, allocator);
        // Flow is uninstalled only after everything that might run it is gone.
        uninstall_flow();
        current() = nullptr;
        ResourceFixture::TearDown();
    }

    static FlowFixture *&current()
    {
        // One process-wide slot, set in SetUp and cleared in TearDown.
        static FlowFixture *fixture = nullptr;
        return fixture;
    }

    /// Makes the World (after `load`, when the test spawns by name).
    void make_world()
    {
        WorldParams params;
        params.factories = &factories;
        params.resource_manager = manager;
        // The world reports script calls to this fixture's RecordingScript, which writes into the
        // same trace as the other fakes.
        params.script = &script;
        world = make_new<World>(allocator, allocator, params);
    }

    /// Loads "unit" resources by name through a resource manager.
    void load(const std::vector<std::pair<std::string, std::vector<u8>>> &units)
    {
        std::vector<TestResource> resources_on_disk;
        for (auto &[name, bytes] : units)
            resources_on_disk.push_back({"unit", name, std::string(bytes.begin(), bytes.end())});
        load_resources(resources_on_disk);
    }
    void load_resources(const std::vector<TestResource> &resources_on_disk)
    {
        // ASSERT_TRUE returns from this void function on failure, so nothing further loads after a
        // failed step.
        ASSERT_TRUE(write_database(files, resources_on_disk));
        // The database must be written before start, and both resource types must be registered
        // before any load.
        start(true);
        ASSERT_TRUE(manager->register_type(unit_type, unit_resource_callbacks()));
        ASSERT_TRUE(manager->register_type(NameId64("level"), level_resource_callbacks()));
        for (const TestResource &r : resources_on_disk) {
            NameId64 type(r.type.c_str()), name(r.name.c_str());
            ASSERT_TRUE(manager->load(type, name, nullptr, allocator));
            // Recorded for unloading in TearDown.
            loaded.push_back({type, name});
        }
        // Waits for the queued loads so the resources can be spawned by name right after this
        // returns.
        manager->flush();
    }

    LevelResource *level_resource(const LevelSource &source)
    {
        std::vector<u8> bytes = write_level_resource(source);
        // A resource that fails to read returns null and is not recorded.
        LevelResource *r = read_level_resource(bytes.data(), bytes.size(), default_allocator());
        if (r)
            levels.push_back(r);
        return r;
    }

    const UnitResource &unit_resource(const UnitSource &source)
    {
        std::vector<u8> bytes = write_unit_resource(source);
        UnitResource *r = read_unit_resource(bytes.data(), bytes.size(), default_allocator());
        EXPECT_NE(r, nullptr);
        // Recorded so TearDown frees it after the world is gone; the returned reference stays
        // valid until then.
        resources.push_back(r);
        return *r;
    }

    /// A one-node unit running `graph`.
    static UnitSource flow_unit(const FlowGraphWriter &graph)
    {
        UnitSource s;
        // The single node is the root: identity pose and no parent.
        s.add_node("root", matrix4x4_identity, no_parent);
        s.flow_graph = graph.write();
        // The defaults come from the same writer as the graph, so variable slots and their initial
        // values agree.
        s.flow_variable_defaults = graph.defaults();
        return s;
    }

    Unit *spawn(const UnitResource &r, const Matrix4x4 &pose = matrix4x4_identity)
    {
        return world->spawn_unit_from_resource(r, nullptr, pose);
    }

    template <typename T> T variable(Unit &u, const char *name)
    {
        // A variable that is not found yields a value-initialized T, so a missing name reads as
        // zero. Otherwise sizeof(T) bytes are copied from the variable's storage.
        T v{};
        if (u8 *p = flow_unit_find_variable(u, NameId32(name).value()))
            memcpy(&v, p, sizeof v);
        return v;
    }

    // The default step is 0.1 seconds, and the world must stay valid after each one.
    void step(f32 dt = 0.1f)
    {
        world->update(dt);
        ASSERT_TRUE(world->validate());
    }

    Trace take()
    {
        Trace t;
        // Swapping leaves the trace empty, so each take sees only what happened since the last
        // one.
        t.swap(trace);
        return t;
    }

    Trace trace;
    // Declared after `trace` because it holds a reference to it, and members are constructed in
    // declaration order.
    RecordingScript script{trace};
    WorldServiceFactories factories;
    // Filled by the factories when the world is made; null before make_world.
    FakeAnimation *animation = nullptr;
    EventPhysics *physics = nullptr;
    World *world = nullptr;
    std::vector<UnitResource *> resources;
    std::vector<LevelResource *> levels;
    std::vector<std::pair<NameId64, NameId64>> loaded;
};

} // namespace tallow::test
