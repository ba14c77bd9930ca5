// The node actions of the flow interpreter: what each node type does when it runs.
#include "world/flow/flow_internal.h"

#include "foundation/log.h"
#include "foundation/math/matrix4x4.h"
#include "foundation/math/rotation.h"
#include "foundation/strings/name_id.h"
#include "world/flow/flow_script.h"
#include "world/levels/level.h"
#include "world/units/unit.h"
#include "world/units/unit_resource.h"
#include "world/world.h"
#include "world/services/world_animation.h"

#include <cfloat>
#include <cmath>
#include <cstdio>
#include <cstring>

namespace tallow {

using namespace flow_internal;

namespace {

// State of the random_output picker: each draw advances it with a 32-bit multiply-and-add that
// wraps, and flow_random_reset sets it, so the same seed gives the same run of picks.
u32 g_random = 0;
// Turns a frame number from node data into seconds for the animation service: frame 30 becomes
// about 1.0 s and frame 15 about 0.5 s.
constexpr f32 frames_to_seconds = 0.033333335f;

/// The upper half of a 64-bit name variable (0 when not connected).
u32 name32(const u8 *variable) { return u32(load<u64>(variable, 0) >> 32); }

// `target` is a node index (callers pass `node & 0xFFFF`); with no delay list in the context the
// request is dropped without a message.
void delay(FlowContext &c, f32 seconds, u32 target)
{
    if (c.delays)
        c.delays->push_back({seconds, target});
}

/// "script_event node 'tell'" by the name the source gave the node, or "script_event node 3"
/// by its index in a graph that keeps no names; `kind` is the node's type as its source
/// writes it.
void describe_flow_node(const FlowContext &c, const char *kind, u32 node, char (&out)[96])
{
    // Only the low 16 bits of `node` are the node index, because the high half carries an input
    // number (see end_callback). It is masked before the lookup and before printing.
    const char *name = c.graph.node_name(node & 0xFFFF);
    if (name)
        std::snprintf(out, sizeof out, "%s node '%.64s'", kind, name);
    else
        std::snprintf(out, sizeof out, "%s node %u", kind, node & 0xFFFF);
}

/// "unit #ID[...] flow (units/gem.unit), script_event node 'tell'", or the same for a
/// level: which graph and node a message is about. The resource is known by its name id;
/// the graph keeps the names of the source it was compiled from and of its nodes when the
/// build gave them.
void describe_node(const FlowContext &c, const char *kind, u32 node, char (&out)[256])
{
    // In a level graph the level is the owner and no unit is looked up; a unit graph with no world
    // has no owner either, and its name id then prints as 0.
    const Unit *owner = c.level || !c.world ? nullptr : c.world->unit(c.owner_unit);
    const u64 name = c.level ? c.level->resource().name.value() : owner ? owner->resource().name.value() : 0;
    const char *source = c.graph.source_name();
    char which[96];
    describe_flow_node(c, kind, node, which);
    // The source name is capped at 120 characters, and snprintf cuts off anything past the 256
    // bytes of `out`.
    std::snprintf(out, sizeof out, "%s #ID[%016llx] flow%s%.120s%s, %s", c.level ? "level" : "unit",
                  (unsigned long long)name, source ? " (" : "", source ? source : "", source ? ")" : "", which);
}

/// Calls the script object's `name` for a node of kind `kind`: a missing method is then
/// logged naming the node, once per node, as for a script_event node.
void script_callback(FlowContext &c, const char *kind, u32 node, const char *name, Unit &u)
{
    // With no script object there is nothing to call, so no description is built.
    if (!c.script)
        return;
    char caller[256];
    describe_node(c, kind, node, caller);
    c.script->node_callback(c.script_reference, name, u.handle(), caller);
}
// Node actions --------------------------------------------------------------------------------

void spawn(FlowContext &c, const Node &n, const char *kind, u32 node, u64 name, const Matrix4x4 &pose, u32 unit_word,
           u32 table, u32 list, u32 input)
{
    // Input 0 spawns and input 1 unspawns. The spawned unit's handle is kept in the node's unit
    // variable so that a later input 1 can find it. `table` is the node's output table: output 0
    // fires after a spawn and output 1 after an unspawn.
    u8 *unit_var = n.var(unit_word, 4);
    if (input == 0 && c.world) {
        Unit *u = c.world->spawn_unit(NameId64::from_value(name), pose);
        // A failed spawn leaves the unit variable as it was and fires no output.
        if (!u)
            return;
        UnitHandle h = u->handle();
        store(unit_var, h);
        // A spawn always runs the spawned output; a node that also has a plain list (spawn
        // unit at) runs it after that.
        flow_trigger_node_output(0, table, c);
        if (list)
            flow_trigger_links(c, list);
        // The outputs that just ran can destroy the new unit, so its handle is looked up again
        // before the script is told.
        if (Unit *live = c.world->unit(h))
            script_callback(c, kind, node, "spawn_unit", *live);
    } else if (input == 1) {
        if (Unit *u = live_unit(c, unit_var)) {
            // The script hears of the unspawn first and may destroy the unit itself, so the unit
            // is looked up again. Output 1 fires even if the unit is already gone.
            script_callback(c, kind, node, "unspawn_unit", *u);
            if (Unit *still = live_unit(c, unit_var))
                c.world->destroy_unit(*still);
            flow_trigger_node_output(1, table, c);
        }
    }
}

// Each action in this file that moves or animates a unit wakes it through this helper, so all of
// them pass the same argument to the world.
void wake(FlowContext &c, Unit &u) { c.world->wake_unit(u, 5); }

// Null when the unit's resource has no simple animation group with this name id; the callers then
// do nothing.
const UnitSimpleAnimation *group_of(Unit &u, u32 name_id) { return u.resource().find_simple_animation(name_id); }

/// The length of a unit's simple animation (the f32 at byte 8 of its data), or 0.
f32 animation_length(const Unit &u)
{
    const UnitResource &r = u.resource();
    // Data shorter than 12 bytes cannot hold the length at bytes 8 to 11, so the length is taken
    // as 0.
    if (r.simple_animation_data.size < 12)
        return 0;
    f32 l;
    // memcpy reads the float whatever the alignment of the resource bytes.
    memcpy(&l, r.bytes(r.simple_animation_data) + 8, 4);
    return l;
}

// Packed into the opaque data of an AnimationEndCallback so that a finished playback can re-enter
// the owning graph. The static_assert keeps the two the same size.
struct FlowInputCallback {
    UnitHandle unit;   // the owner unit, 0 for a level
    u32 target;        // node low, input high
    u32 level_serial;  // the owner level's serial, 0 for a unit
};
static_assert(sizeof(FlowInputCallback) == sizeof(AnimationEndCallback::data));

// The owner is found again from the stored serial or handle, not from a pointer, so a level or
// unit that is gone by then is skipped. A non-zero level serial selects the level path; otherwise
// the unit handle is used.
void flow_input_callback(const u8 *data)
{
    FlowInputCallback cb;
    memcpy(&cb, data, sizeof cb);
    if (cb.level_serial) {
        if (Level *level = level_by_serial(cb.level_serial))
            level->trigger_flow_input(cb.target);
    } else if (Unit *u = unit_handle_table().get(cb.unit)) {
        u->world().flow_event_by_index(*u, cb.target);
    }
}

AnimationEndCallback end_callback(const FlowContext &c, u32 node, u32 input)
{
    AnimationEndCallback r;
    r.function = flow_input_callback;
    // target packs the node index and the input the same way execute_action splits them (target >>
    // 16): node 7 with input 1 gives 0x00010007.
    FlowInputCallback cb{c.owner_unit, (node & 0xFFFF) | input << 16, c.level ? c.level->serial() : 0};
    memcpy(r.data, &cb, sizeof cb);
    return r;
}

// Input 0 plays the unit's named simple animation from the frame in variable 0 to the frame in
// variable 1, at the speed in variable 2, looping when word 3 is set. Input 1 stops it. Either
// fires its output from the table at word 6, but only if the unit and the group exist.
void simple_animation(FlowContext &c, const Node &n, u32 input)
{
    Unit *u = live_unit(c, n.var(4, 4));
    if (!u)
        return;
    const UnitSimpleAnimation *group = group_of(*u, name32(n.var(5, 8)));
    if (!group)
        return;
    IWorldAnimation &a = c.world->animation();
    if (input == 0) {
        SimpleAnimationParams p;
        p.from = load<f32>(n.var(0, 4), 0) * frames_to_seconds;
        // A negative end, including the -1 fallback, plays with no upper bound (FLT_MAX). Frame 60
        // would give about 2 s.
        f32 end = load<f32>(n.var(1, 4), -1);
        p.to = end < 0 ? FLT_MAX : end * frames_to_seconds;
        // 1 is the fallback speed when no speed variable is connected.
        p.speed = load<f32>(n.var(2, 4), 1);
        p.loop = n.w(3) != 0;
        a.play_simple(u->scene_graph(), u->resource(), *group, p);
        wake(c, *u);
        flow_trigger_node_output(0, n.at(6), c);
    } else if (input == 1) {
        a.stop_simple(u->scene_graph(), *group);
        flow_trigger_node_output(1, n.at(6), c);
    }
}

// Inputs: 0 plays forward, 1 stops, 2 plays backward, 3 jumps to the start and 4 jumps to the end.
// Variable 6 keeps the time the animation stood at, so playing can resume or reverse from there.
void two_way_animation(FlowContext &c, const Node &n, u32 node, u32 input)
{
    Unit *u = live_unit(c, n.var(4, 4));
    // Inputs above 4 belong to no branch of this node.
    if (!u || input > 4)
        return;
    const UnitSimpleAnimation *group = group_of(*u, name32(n.var(5, 8)));
    if (!group)
        return; // a group the unit lacks: nothing to drive
    u8 *time = n.var(6, 4);
    f32 from_s = load<f32>(n.var(0, 4), 0) * frames_to_seconds;
    // An unset or negative end frame stays negative here, and the branches below replace it with
    // the full animation length.
    f32 to_s = load<f32>(n.var(1, 4), -1) * frames_to_seconds;
    f32 speed = load<f32>(n.var(2, 4), 1);
    bool loop = n.w(3) != 0;
    f32 length = animation_length(*u);
    IWorldAnimation &a = c.world->animation();
    SceneGraph &g = u->scene_graph();
    bool playing = a.find_simple_playback(g, *group);
    SimpleAnimationParams p;
    switch (input) {
    case 0:
    case 2: {
        f32 playing_speed = playing ? a.simple_speed(g, *group) : 0;
        // A forward request while already playing forward, or a backward one while already playing
        // backward, is ignored, so repeated triggers do not restart the playback.
        if (playing && (input == 0 ? playing_speed > 0 : playing_speed < 0))
            return;
        // When the direction flips mid-play, the current time is saved and the new playback starts
        // there. For example, a forward play from 0 to 2 s that is reversed at 1.2 s plays from 2
        // s back toward 0, starting at 1.2 s.
        if (playing)
            store(time, a.simple_time(g, *group));
        f32 end = to_s >= 0 ? to_s : length;
        p.from = input == 0 ? from_s : end;
        p.to = input == 0 ? end : from_s;
        p.start_time = load<f32>(time, 0);
        p.speed = input == 0 ? speed : -speed;
        p.loop = loop;
        // The end callback carries this node together with 0 after a forward play or 1 after a
        // backward one, for the owner to run when the playback finishes.
        p.end_callback = end_callback(c, node, input == 0 ? 0 : 1);
        a.play_simple(g, u->resource(), *group, p);
        wake(c, *u);
        // The time variable is set to the point where this playback will stop, so a later request
        // made with nothing playing starts from that end.
        store(time, p.to);
        break;
    }
    case 1:
        // Stopping saves the current time so that input 0 or 2 can resume from it.
        if (playing) {
            store(time, a.simple_time(g, *group));
            a.stop_simple(g, *group);
        }
        break;
    case 3:
    case 4: {
        // Here only a positive end frame counts: an end of 0 also falls back to the animation
        // length.
        f32 e = to_s > 0 ? to_s : length;
        if (playing)
            a.stop_simple(g, *group);
        // A jump plays a span of 0.0001 s at the chosen end with start time FLT_MAX and no end
        // callback. With e = 2 s, input 4 plays from 1.9999 to 2 and stores 2 in the time
        // variable.
        p.from = input == 3 ? 0.0f : f32(double(e) - 0.0001);
        p.to = input == 3 ? 9.9999997e-05f : e;
        p.start_time = FLT_MAX;
        p.speed = 1;
        a.play_simple(g, u->resource(), *group, p);
        wake(c, *u);
        store(time, input == 3 ? 0.0f : e);
        break;
    }
    }
}

// Copies each argument value from this graph's variable into the target unit's flow variable of
// the same name, then sends the event chosen by the input; input 2 sends the third id of the
// node's event list.
void unit_event_with_arguments(FlowContext &c, const Node &n, u32 input)
{
    Unit *target = live_unit(c, n.var(4, 4));
    if (!target || !target->resource().has_flow())
        return;
    u32 args = n.w(5), args_at = n.w(6);
    for (u32 i = 0; i < args; ++i) {
        // Each argument record is 12 bytes long: a name id, the variable offset in this graph, and
        // a byte size.
        u32 a = args_at + 12 * i;
        if (!c.graph.has(a, 12))
            break;
        u32 size = c.graph.word(a + 8);
        const u8 *from = c.variable(c.graph.word(a + 4), size);
        u32 name = c.graph.word(a);
        u8 *to = flow_unit_find_variable(*target, name);
        Array<u8> &block = target->flow_variables();
        // The value must fit between the found position and the end of the target's variable
        // block. A name the target lacks, an unconnected source or a value that is too large skips
        // only that argument.
        if (!from || !to || size > u32(block.end() - to))
            continue; // absent names are skipped
        memmove(to, from, size);
    }
    u32 events = n.w(0), events_at = n.w(1);
    // An input beyond the node's event count, or an id outside the graph, sends no event, although
    // the arguments have already been copied.
    if (input < events && c.graph.has(events_at + 4 * input, 4))
        flow_unit_event(*c.world, *target, c.graph.word(events_at + 4 * input));
}

// Input 0 creates the effect named by words 0 and 1 and stores its id in variable 7. Input 1 stops
// the effect spawning and input 2 destroys it.
void particles(FlowContext &c, const Node &n, u32 input)
{
    if (!c.world)
        return;
    IParticleWorld &p = c.world->particles();
    u8 *id = n.var(7, 4);
    if (input == 0) {
        // Variables 4 and 5 hold the offset from the unit's node as a position and a rotation;
        // when they are not connected the defaults are used.
        Matrix4x4 offset = pose_from_quaternion(load<Quaternion>(n.var(5, 16), Quaternion{}),
                                                load<Vector3>(n.var(4, 12), Vector3{}));
        Unit *u = live_unit(c, n.var(6, 4));
        u32 node = 0;
        Matrix4x4 pose = offset;
        if (u) {
            u32 found = u->scene_graph().find_node(NameId32::from_value(name32(n.var(2, 8))));
            // A name the scene graph lacks gives an index past its nodes, which falls back to node
            // 0.
            node = found < u->scene_graph().node_count() ? found : 0;
            // With no unit, or an empty scene graph, the offset itself is used as the world pose.
            if (u->scene_graph().node_count())
                pose = offset * u->scene_graph().world_pose(node);
        }
        u32 effect = p.create_particles(NameId64::from_value(n.u64_(0)), pose);
        store(id, effect);
        // Linking needs both the link flag in word 3 and a unit; the chosen node and the offset
        // are passed along with it.
        if (n.w(3) && u)
            p.link_particles(effect, u->handle(), node, offset);
    } else if (id && load<u32>(id, no_particle_effect) != no_particle_effect) {
        if (input == 1)
            p.stop_spawning(load<u32>(id, 0));
        else if (input == 2)
            p.destroy_particles(load<u32>(id, 0));
    }
}

void sound(FlowContext &c, const Node &n, u32 input)
{
    if (!c.world)
        return;
    ISoundWorld &s = c.world->sound();
    u8 *id = n.var(9, 4);
    if (input == 0) {
        // Word 2 is passed to play as a flag, and words 3 and 4 hold the range and the volume as
        // constants rather than variables.
        u32 source = s.play(NameId64::from_value(n.u64_(0)), n.w(2) != 0, 0);
        s.set_source_range(source, n.f(3));
        s.set_source_volume(source, n.f(4));
        Unit *u = live_unit(c, n.var(5, 4));
        const u8 *position = n.var(8, 12);
        u32 node = 0;
        Matrix4x4 pose = matrix4x4_identity;
        if (u && u->scene_graph().node_count()) {
            // Word 6 is a node name id; 0 selects node 0 without a lookup.
            u32 found = n.w(6) ? u->scene_graph().find_node(NameId32::from_value(n.w(6))) : 0;
            node = found < u->scene_graph().node_count() ? found : 0;
            // Only the node's translation is used, and the source's rotation stays identity.
            set_translation(pose, translation(u->scene_graph().world_pose(node)));
            s.set_source_pose(source, pose);
        } else if (position) {
            set_translation(pose, load<Vector3>(position, Vector3{}));
            s.set_source_pose(source, pose);
        }
        if (n.w(7) && u)
            s.link_source(source, u->handle(), node);
        store(id, source);
    } else if (input == 1 && id && load<u32>(id, no_sound_source) != no_sound_source) {
        s.stop(load<u32>(id, 0));
        // Resetting the stored id makes a repeated input 1 do nothing.
        store(id, no_sound_source);
    }
}

// Fires one of up to 8 outputs picked at random, but avoids picking the same one as last time
// whenever there is a choice.
void random_output(FlowContext &c, const Node &n)
{
    u8 *last_var = n.var(0, 4);
    u32 table = n.at(1);
    u32 lists[8], k = 0;
    for (u32 i = 0; i < 8; ++i) {
        u32 list = c.graph.output_list(table, i);
        // Only outputs with at least one link take part, and lists[] holds them in output order.
        if (list && c.graph.word(list) != 0)
            lists[k++] = list;
    }
    u32 r = 0;
    // With 0 or 1 candidates nothing is drawn and r stays 0.
    if (k > 1) {
        g_random = g_random * 0x19660Du + 0x3C6EF35Fu;
        u32 last = load<u32>(last_var, flow_not_connected);
        // If nothing has been stored yet, or the stored pick is at or beyond the current candidate
        // count, the draw is over all k.
        if (last == flow_not_connected || last >= k) {
            // The high 32 bits of k times the state spread it evenly over 0 to k-1: with k = 3 and
            // a state of 0x80000000, r = 1.
            r = u32((u64(k) * g_random) >> 32);
        } else {
            // The draw is over k-1 values, and the last pick is stepped over. With last = 1 and k
            // = 3, a draw of 0 stays 0 and a draw of 1 becomes 2, so the same output never fires
            // twice in a row.
            r = u32((u64(k - 1) * g_random) >> 32);
            if (r >= last)
                ++r;
        }
    }
    // The stored value counts candidates, not output numbers.
    store(last_var, r);
    if (k > 0)
        flow_trigger_links(c, lists[r]);
}

// Reads flow_script_slots pairs of words from `first_word` on: a type and a variable offset.
// out_count is one past the last slot with a non-zero type, so empty slots at the end are dropped
// but empty slots in the middle are passed.
void script_slots(const Node &n, u32 first_word, u32 &out_count, FlowArgument *types, const void **values)
{
    out_count = 0;
    for (u32 i = 0; i < flow_script_slots; ++i) {
        u32 type = n.w(first_word + 2 * i);
        u32 v = n.w(first_word + 2 * i + 1);
        types[i] = FlowArgument(type);
        // A string slot's variable holds a graph offset, and the value passed is the text found
        // there.
        values[i] = type == u32(FlowArgument::String)
                        ? static_cast<const void *>(n.c.graph.text(load<u32>(n.c.variable(v, 4), 0)))
                        : n.c.variable(v, flow_argument_size(type));
        // Pointer and object slots pass the variable's address, checked for only 1 byte.
        if (type == u32(FlowArgument::Pointer) || type == u32(FlowArgument::Object))
            values[i] = n.c.variable(v, 1);
        if (type != 0)
            out_count = i + 1;
    }
}

// Word 0 is an optional object name and word 1 the method; word 2 counts the fields and word 3 is
// the offset of the first one. Each field holds a type, a variable offset and a name padded to 4
// bytes.
void script_method_with_table(FlowContext &c, const Node &n)
{
    const char *object = n.w(0) ? c.graph.text(n.w(0)) : nullptr;
    const char *method = c.graph.text(n.w(1));
    u32 count = n.w(2), field = n.w(3);
    // At most 32 fields are passed, and any beyond that are dropped.
    constexpr u32 most = 32;
    FlowArgument types[most];
    const void *values[most];
    const char *names[most];
    u32 k = 0;
    for (u32 i = 0; i < count && k < most; ++i) {
        const char *name = c.graph.text(field + 8);
        if (!c.graph.has(field, 8) || !name)
            break;
        u32 type = c.graph.word(field);
        u32 v = c.graph.word(field + 4);
        types[k] = FlowArgument(type);
        values[k] = type == u32(FlowArgument::String)
                        ? static_cast<const void *>(c.graph.text(load<u32>(c.variable(v, 4), 0)))
                        : c.variable(v, flow_argument_size(type));
        names[k++] = name;
        // Fields vary in length: the name "hp" with its terminator takes 3 bytes, padded to 4, so
        // the next field starts 12 bytes on.
        field += 8 + ((u32(strlen(name)) + 1 + 3) & ~3u);
    }
    // A missing method text skips the call; execute_action has already checked c.script.
    if (method)
        c.script->call_method_with_table(object, method, k, types, values, names);
}

// Writes the world position and rotation of the named node of the unit into variables 2 and 3. An
// unset name, or one the unit lacks, gives node 0.
void node_pose(FlowContext &c, const Node &n)
{
    Unit *u = live_unit(c, n.var(0, 4));
    if (!u || u->scene_graph().node_count() == 0)
        return;
    const SceneGraph &g = u->scene_graph();
    u32 name = name32(n.var(1, 8));
    u32 node = name ? g.find_node(NameId32::from_value(name)) : 0;
    if (node >= g.node_count())
        node = 0;
    const Matrix4x4 &m = g.world_pose(node);
    store(n.var(2, 12), translation(m));
    store(n.var(3, 16), matrix_to_quaternion(m));
}

// A script event calls back only with a live unit: one without (its unit variable not
// connected, never set, or its unit gone) does nothing, which is worth a line once per node.
void script_event_skipped(const FlowContext &c, u32 node, const char *callback)
{
    // The key mixes the graph's address with the node index in the top 16 bits, plus a fixed
    // constant, so each node of each loaded graph logs at most once.
    const u64 key = u64(reinterpret_cast<uintptr_t>(c.graph.data)) ^ (u64(node) << 48) ^ 0x5C;
    char which[96];
    describe_flow_node(c, "script_event", node, which);
    if (c.level) {
        // A level's trigger volume reaches its node without the actor that entered (only a
        // unit's graph is handed the physics record), so nothing gives such a node a unit.
        log_message_once(key, "flow",
                         "level flow: %s (callback '%s') skipped: its unit variable holds no live "
                         "unit. A level trigger brings none: after one, call the script with a script_method node, or "
                         "put the trigger on a unit, whose actor_event node holds the entering actor",
                         which, callback ? callback : "?");
        return;
    }
    // A unit graph names its owner by the resource's name id, or by 0 if the owner cannot be
    // found.
    const Unit *owner = c.world ? c.world->unit(c.owner_unit) : nullptr;
    log_message_once(key, "flow", "unit %016llx flow: %s (callback '%s') skipped: its unit variable "
                                  "holds no live unit",
                     owner ? (unsigned long long)owner->resource().name.value() : 0ull, which,
                     callback ? callback : "?");
}

} // namespace

namespace flow_internal {

// `offset` is where the node starts in the blob: its type word comes first and its data words
// follow. The input is the high half of `target`.
void execute_action(FlowContext &c, u32 node, u32 offset, u32 target)
{
    Node n{c, offset};
    u32 input = target >> 16;
    switch (c.graph.word(offset)) {
    case flow_flag:
        // Input 0 clears the flag and any other input sets it.
        store<u32>(n.var(0, 4), input == 0 ? 0 : 1);
        break;
    case flow_spawn_unit:
        // spawn_unit's data: its name in words 0 and 1, the pose matrix from word 2, the unit
        // variable in word 18 and the output table at word 19. It has no plain list.
        spawn(c, n, "spawn_unit", node, n.u64_(0), n.matrix(2), 18, n.at(19), 0, input);
        break;
    case flow_set_unit_pose:
        if (Unit *u = live_unit(c, n.var(16, 4))) {
            if (u->scene_graph().node_count()) {
                // The pose becomes the local pose of scene graph node 0. A unit with no nodes is
                // not moved, but its links still run.
                u->scene_graph().set_local_pose(0, n.matrix(0));
                wake(c, *u);
            }
            flow_trigger_links(c, n.at(17));
        }
        break;
    case flow_script_event:
        // Without a live unit the callback is not made and the links after it do not run; with no
        // script object nothing is logged either.
        if (Unit *u = live_unit(c, n.var(1, 4)); u && c.script) {
            if (const char *name = c.graph.text(n.w(0))) {
                char caller[256];
                describe_node(c, "script_event", node, caller);
                c.script->node_callback(c.script_reference, name, u->handle(), caller);
            }
            flow_trigger_links(c, n.at(2));
        } else if (c.script) {
            script_event_skipped(c, node, c.graph.text(n.w(0)));
        }
        break;
    case flow_delay:
        // The delay is 1 second when its variable is not connected.
        delay(c, load<f32>(n.var(0, 4), 1.0f), node & 0xFFFF);
        break;
    case flow_simple_animation:
        simple_animation(c, n, input);
        break;
    case flow_animation_event:
        if (Unit *u = live_unit(c, n.var(1, 4))) {
            // A unit with no state machine skips the event, but the links still run.
            if (u->state_machine())
                c.world->animation().state_machine_event(u->state_machine(), n.w(0));
            flow_trigger_links(c, n.at(2));
        }
        break;
    case flow_unit_event_with_arguments:
        unit_event_with_arguments(c, n, input);
        break;
    case flow_particles:
        particles(c, n, input);
        break;
    case flow_script_method:
        if (c.script) {
            u32 count;
            FlowArgument types[flow_script_slots];
            const void *values[flow_script_slots];
            script_slots(n, 2, count, types, values);
            if (const char *method = c.graph.text(n.w(1)))
                c.script->call_method_with_args(n.w(0) ? c.graph.text(n.w(0)) : nullptr, method, count, types,
                                                values);
        }
        break;
    case flow_script_method_with_table:
        if (c.script)
            script_method_with_table(c, n);
        break;
    case flow_script_string:
        if (c.script) {
            u32 count;
            FlowArgument types[flow_script_slots];
            const void *values[flow_script_slots];
            script_slots(n, 1, count, types, values);
            if (const char *code = c.graph.text(n.w(0)))
                c.script->do_string(code, count, types, values);
        }
        // These links run even when there is no script object.
        flow_trigger_links(c, n.at(11));
        break;
    case flow_once:
        // A counter of 0 means the node has not fired yet; once it is set to 1, later inputs do
        // nothing until the counter reads 0 again.
        if (u8 *counter = n.var(0, 4); counter && load<u32>(counter, 0) == 0) {
            store<u32>(counter, 1);
            flow_trigger_links(c, n.at(1));
        }
        break;
    case flow_gate:
        if (u8 *open = n.var(0, 4)) {
            // Input 0 passes through only while the gate is open; input 1 opens it and input 2
            // closes it.
            if (input == 0 && load<u32>(open, 0) != 0)
                flow_trigger_links(c, n.at(1));
            else if (input == 1)
                store<u32>(open, 1);
            else if (input == 2)
                store<u32>(open, 0);
        }
        break;
    case flow_destroy_unit:
        // The unit is not destroyed here: the node queues itself with zero delay and runs its
        // links now. Without a delay list nothing happens at all.
        if (live_unit(c, n.var(0, 4)) && c.delays) {
            delay(c, 0.0f, node & 0xFFFF);
            flow_trigger_links(c, n.at(1));
        }
        break;
    case flow_sound:
        sound(c, n, input);
        break;
    case flow_send_unit_event:
        if (Unit *u = live_unit(c, n.var(0, 4)))
            flow_unit_event(*c.world, *u, n.w(1));
        break;
    case flow_level_event:
        if (c.world && c.world->level())
            c.world->level()->trigger_event(n.w(0), c.owner_unit);
        break;
    case flow_flip_flop:
        if (u8 *state = n.var(0, 4)) {
            // s is the previous state: 0 fires output 0 and stores 1, while 1 fires output 1 and
            // stores (1 - 1) & 1 = 0. Masking means any stored value works.
            u32 s = load<u32>(state, 0) & 1;
            store<u32>(state, (s - 1) & 1);
            flow_trigger_node_output(s, n.at(1), c);
        }
        break;
    case flow_random_output:
        random_output(c, n);
        break;
    case flow_node_pose:
        node_pose(c, n);
        break;
    case flow_visibility:
        if (Unit *u = live_unit(c, n.var(0, 4))) {
            // The node shows the unit when its visibility variable is not connected.
            bool visible = load<u32>(n.var(2, 4), 1) != 0;
            // A group name id of 0 applies to the whole unit.
            if (u32 group = name32(n.var(1, 8)))
                u->set_visibility(group, visible);
            else
                u->set_all_visible(visible);
            flow_trigger_links(c, n.at(3));
        }
        break;
    case flow_spawn_unit_at: {
        // spawn_unit_at takes its position from variable 2 and its rotation from variable 3, keeps
        // the unit in variable 4, and places a plain list at 5 with its output table right after
        // it.
        Matrix4x4 pose = pose_from_quaternion(load<Quaternion>(n.var(3, 16), Quaternion{}),
                                              load<Vector3>(n.var(2, 12), Vector3{}));
        u32 list = n.at(5);
        spawn(c, n, "spawn_unit_at", node, n.u64_(0), pose, 4, c.graph.list_end(list), list, input);
        break;
    }
    case flow_two_way_animation:
        two_way_animation(c, n, node, input);
        break;
    case flow_float_arithmetic: {
        u8 *t = n.var(2, 4);
        f32 operand = load<f32>(n.var(1, 4), 0);
        // Input 0 adds, input 1 subtracts and input 2 sets the target to the constant in word 0;
        // the links run for any input.
        if (input == 0)
            store<f32>(t, load<f32>(t, 0) + operand);
        else if (input == 1)
            store<f32>(t, load<f32>(t, 0) - operand);
        else if (input == 2)
            store<f32>(t, n.f(0));
        flow_trigger_links(c, n.at(3));
        break;
    }
    case flow_compare: {
        f32 a = load<f32>(n.var(0, 4), 0), b = load<f32>(n.var(1, 4), 0);
        u32 table = n.at(2);
        // Output 1 fires whenever a <= b and output 3 whenever a >= b. With a = 2 and b = 5,
        // outputs 0 and 1 fire. If either value is NaN, no branch holds and nothing fires.
        if (b > a) {
            flow_trigger_node_output(0, table, c);
            flow_trigger_node_output(1, table, c);
        } else if (a == b) {
            flow_trigger_node_output(1, table, c);
            flow_trigger_node_output(2, table, c);
            flow_trigger_node_output(3, table, c);
        } else if (b < a) {
            flow_trigger_node_output(3, table, c);
            flow_trigger_node_output(4, table, c);
        }
        break;
    }
    default:
        break; // event sources and unknown types: no action
    }
}

} // namespace flow_internal

// Seeds the random_output picker, so the same seed repeats the same sequence of picks.
void flow_random_reset(u32 seed) { g_random = seed; }

} // namespace tallow
