/*
 * Turns a parsed animation config into resource bytes. compile_animation validates the root keys,
 * the format, each track's keys and the events, then builds one key frame at time 0 and at each
 * distinct key time of any track, posing every track there with pose_at, and hands the result to
 * test::write_animation. Errors go through a Failure, which records both the message and the
 * dotted path of the offending value. compile_animation_source uses that path to find the source
 * line for the message, and falls back to with_source_line when the path gives none.
 */
#include "tools/animation/animation_compiler.h"

#include "foundation/config/config_text_parser.h"
#include "foundation/config/config_value.h"
#include "foundation/memory/memory_globals.h"
#include "foundation/strings/name_id.h"
#include "tests/support/writers/animation_writer.h"
#include "tools/source_check.h"

#include <algorithm>
#include <cmath>

namespace tallow {

namespace {

// One validated key of a track: its time, and its pose with the rotation already normalised.
struct TrackKey {
    f32 time;
    test::TrackPose pose;
};

bool is_number(const ConfigValue &v) { return v.kind() == ConfigKind::Integer || v.kind() == ConfigKind::Float; }

// A failure's message and the path of the value it is about ("tracks[1].keys[0].rotation"),
// for its line in the source.
struct Failure {
    // Refers to the caller's error string, so a Failure must not outlive it; path stays empty for
    // root-level failures reported with "".
    std::string &message;
    std::string path;

    // Returns false so callers can write `return f.fail(...)`; a later call overwrites both
    // fields.
    bool fail(const std::string &at, const std::string &what)
    {
        path = at;
        message = what;
        return false;
    }
};

// Joins an object path and a member key, e.g. ("tracks[1]", "node") gives "tracks[1].node" and
// ("", "length") gives "length".
std::string member_path(const std::string &path, const char *key) { return path.empty() ? key : path + "." + key; }

// Reads exactly `n` numbers from an optional array member into `out`. A missing member leaves
// `out` untouched and succeeds, which is how position and rotation keep their defaults.
bool numbers(const ConfigValue &object, const char *key, f32 *out, u32 n, const std::string &where,
             const std::string &path, Failure &f)
{
    const ConfigValue *v = object.find(key);
    if (!v)
        return true;
    if (v->kind() != ConfigKind::Array || v->items().size() != n)
        return f.fail(member_path(path, key),
                      where + ": '" + key + "' must be an array of " + std::to_string(n) + " numbers");
    // Items are converted one by one, so a failure at item i leaves the first i entries of `out`
    // already written; callers drop `out` when false comes back.
    for (u32 i = 0; i < n; ++i) {
        if (!is_number(v->items()[i]))
            return f.fail(member_path(path, key), where + ": '" + key + "' must hold numbers");
        out[i] = v->items()[i].to_float();
    }
    return true;
}

// Unlike numbers, the member is required. When it is missing, the failure path is the object's own
// path rather than path.key, since no line carries the key.
bool number(const ConfigValue &object, const char *key, f32 &out, const std::string &where, const std::string &path,
            Failure &f)
{
    const ConfigValue *v = object.find(key);
    if (!v || !is_number(*v))
        return f.fail(v ? member_path(path, key) : path, where + ": '" + key + "' must be a number");
    out = v->to_float();
    return true;
}

// Scales a quaternion to unit length; a zero-length one yields the identity instead of dividing by
// zero.
Quaternion normalized(Quaternion q)
{
    f32 n = std::sqrt(dot(q, q));
    return n > 0 ? Quaternion{q.x / n, q.y / n, q.z / n, q.w / n} : quaternion_identity;
}

/// A track's pose at `t`, interpolated the way the engine samples.
test::TrackPose pose_at(const std::vector<TrackKey> &keys, f32 t)
{
    // Times outside the keys hold the nearest end key, so a track with one key returns that key at
    // every time.
    if (t <= keys.front().time)
        return keys.front().pose;
    if (t >= keys.back().time)
        return keys.back().pose;
    // Finds the first key at or after t. The loop cannot run off the end, because t is below the
    // last key time here.
    u32 i = 1;
    while (keys[i].time < t)
        ++i;
    const TrackKey &a = keys[i - 1], &b = keys[i];
    // The fraction between the two keys: keys at 0 and 2 with t = 0.5 give s = 0.25. Key times
    // strictly ascend (checked while compiling), so the divisor is above zero.
    f32 s = (t - a.time) / (b.time - a.time);
    Quaternion rb = b.pose.rotation;
    // q and -q are the same rotation, so negating b's rotation when the dot product is negative
    // blends the shorter way round instead of swinging the long way.
    if (dot(a.pose.rotation, rb) < 0)
        rb = {-rb.x, -rb.y, -rb.z, -rb.w};
    const Quaternion &ra = a.pose.rotation;
    const Vector3 &ta = a.pose.translation, &tb = b.pose.translation;
    // Position is blended linearly; rotation is blended component-wise and renormalised. Halfway
    // between [0 0 0 1] and [0 0 1 0] gives [0 0 0.5 0.5], then [0 0 0.7071 0.7071].
    return {{ta.x + (tb.x - ta.x) * s, ta.y + (tb.y - ta.y) * s, ta.z + (tb.z - ta.z) * s},
            normalized({ra.x + (rb.x - ra.x) * s, ra.y + (rb.y - ra.y) * s, ra.z + (rb.z - ra.z) * s,
                        ra.w + (rb.w - ra.w) * s})};
}

bool compile_animation(const ConfigValue &root, const std::string &where, std::vector<u8> &out_bytes, Failure &f,
                       u32 *out_track_count)
{
    // A value the config parser could not read fails the whole source before any key is
    // interpreted.
    std::string unreadable;
    if (find_unreadable_value(root, unreadable))
        return f.fail("", where + ": cannot read the value of '" + unreadable + "'");
    if (const char *key = unknown_key(root, {"length", "format", "events", "tracks"}))
        return f.fail(key, where + ": unknown key '" + key + "'");
    test::AnimationSource source;
    if (const ConfigValue *format = root.find("format")) {
        std::string text = format->kind() == ConfigKind::String ? format->to_string() : "";
        if (text != "raw" && text != "quantized")
            return f.fail("format", where + ": 'format' must be \"raw\" or \"quantized\"");
        source.format = text == "raw" ? 6 : 1;
    }
    std::vector<std::vector<TrackKey>> tracks;
    const ConfigValue *track_list = root.find("tracks");
    if (track_list && track_list->kind() != ConfigKind::Array)
        return f.fail("tracks", where + ": 'tracks' must be an array");
    // The largest key time over all tracks. It is the default 'length' and the least an explicit
    // length may be; it stays 0 with no tracks.
    f32 last_time = 0;
    // A missing 'tracks' runs this loop zero times and yields an animation with no tracks and a
    // single frame at 0.
    for (u32 i = 0; track_list && i < track_list->items().size(); ++i) {
        const ConfigValue &t = track_list->items()[i];
        const std::string tp = "tracks[" + std::to_string(i) + "]";
        const std::string tw = where + ": " + tp;
        // unknown_key is evaluated again in the body to name the offending member in the path; a
        // non-object gives the track's own path.
        if (t.kind() != ConfigKind::Object || unknown_key(t, {"node", "keys"})) {
            const char *key = unknown_key(t, {"node", "keys"});
            return f.fail(key ? member_path(tp, key) : tp, tw + ": must be an object of 'node' and 'keys'");
        }
        // The node is checked against the bones the animation plays on by the data build.
        if (const ConfigValue *node = t.find("node"); node && (node->kind() != ConfigKind::String || !*node->to_string()))
            return f.fail(tp + ".node", tw + ": 'node' must be a node's name");
        const ConfigValue *keys = t.find("keys");
        // Empty key lists are refused here, which pose_at relies on when it reads front() and
        // back().
        if (!keys || keys->kind() != ConfigKind::Array || keys->items().empty())
            return f.fail(keys ? tp + ".keys" : tp, tw + ": 'keys' must be an array of one key or more");
        std::vector<TrackKey> track;
        for (u32 k = 0; k < keys->items().size(); ++k) {
            const ConfigValue &key = keys->items()[k];
            const std::string kp = tp + ".keys[" + std::to_string(k) + "]";
            const std::string kw = where + ": " + kp;
            if (key.kind() != ConfigKind::Object || unknown_key(key, {"time", "position", "rotation"})) {
                const char *unknown = unknown_key(key, {"time", "position", "rotation"});
                return f.fail(unknown ? member_path(kp, unknown) : kp,
                              kw + ": must be an object of 'time', 'position' and 'rotation'");
            }
            // Defaults for keys that omit 'position' or 'rotation': the origin and the identity
            // quaternion.
            f32 p[3] = {0, 0, 0}, q[4] = {0, 0, 0, 1};
            TrackKey tk{};
            if (!number(key, "time", tk.time, kw, kp, f) || !numbers(key, "position", p, 3, kw, kp, f) ||
                !numbers(key, "rotation", q, 4, kw, kp, f))
                return false;
            // `!(time >= 0)` also rejects NaN. Equal or falling times are refused, so every
            // track's times strictly ascend: 0, 1, 1 fails at the third key.
            if (!(tk.time >= 0) || (!track.empty() && tk.time <= track.back().time))
                return f.fail(kp + ".time", kw + ": key times must ascend from 0");
            // A rotation without length has no direction to normalise to: it used to become
            // the identity, and the bone it keys stopped turning without a word.
            if (!(std::sqrt(q[0] * q[0] + q[1] * q[1] + q[2] * q[2] + q[3] * q[3]) >= 1e-6f))
                return f.fail(kp + ".rotation", kw + ": 'rotation' has length 0; a rotation is a unit "
                                                     "quaternion [x y z w] ([0 0 0 1] turns nothing)");
            // The rotation was checked to be non-zero just above, so normalized never falls back
            // to the identity for a source key.
            tk.pose = {{p[0], p[1], p[2]}, normalized({q[0], q[1], q[2], q[3]})};
            track.push_back(tk);
            // Takes the maximum over every track so far, not just this one.
            last_time = std::max(last_time, tk.time);
        }
        tracks.push_back(std::move(track));
    }
    // Length defaults to the last key time and is overwritten only when 'length' is written. It
    // must be settled before the events, whose times are checked against it.
    source.length = last_time;
    if (root.find("length") && !number(root, "length", source.length, where, "", f))
        return false;
    // The negated comparison also rejects NaN, and isfinite rejects infinity.
    if (!(source.length >= last_time) || !std::isfinite(source.length))
        return f.fail("length", where + ": 'length' must not be below the last key time");
    if (const ConfigValue *events = root.find("events")) {
        if (events->kind() != ConfigKind::Array)
            return f.fail("events", where + ": 'events' must be an array");
        for (u32 i = 0; i < events->items().size(); ++i) {
            const ConfigValue &e = events->items()[i];
            const std::string ep = "events[" + std::to_string(i) + "]";
            const std::string ew = where + ": " + ep;
            const ConfigValue *name = e.kind() == ConfigKind::Object ? e.find("name") : nullptr;
            test::AnimationKey key;
            if (!name || name->kind() != ConfigKind::String || unknown_key(e, {"time", "name"}))
                return f.fail(ep, ew + ": must be an object of 'time' and 'name'");
            if (!number(e, "time", key.time, ew, ep, f))
                return false;
            // Event times must lie in [0, length], both ends included.
            if (!(key.time >= 0 && key.time <= source.length))
                return f.fail(ep + ".time", ew + ": its time lies outside the animation");
            // Events carry the 32-bit hash of their name, not the text.
            key.id = NameId32(name->to_string()).value();
            source.keys.push_back(key);
        }
        // The sort is stable, so events at equal times keep their source order.
        std::stable_sort(source.keys.begin(), source.keys.end(),
                         [](const test::AnimationKey &a, const test::AnimationKey &b) { return a.time < b.time; });
    }
    // Key frames at 0 and at every key time of any track.
    std::vector<f32> times{0};
    for (const auto &track : tracks)
        for (const TrackKey &k : track)
            times.push_back(k.time);
    std::sort(times.begin(), times.end());
    // unique only drops adjacent duplicates, hence the sort before it.
    times.erase(std::unique(times.begin(), times.end()), times.end());
    // Track A with keys at 0 and 2 and track B with keys at 1 and 2 give frames at 0, 1 and 2. At
    // 1, A is interpolated halfway and B sits on its key; at 0, B holds its first key.
    for (f32 t : times) {
        test::AnimationFrame frame;
        frame.time = t;
        // Each frame holds one pose per track, in track order, so track i is frame.tracks[i] in
        // every frame.
        for (const auto &track : tracks)
            frame.tracks.push_back(pose_at(track, t));
        source.frames.push_back(std::move(frame));
    }
    // out_bytes and the track count are written only on success.
    out_bytes = test::write_animation(source);
    if (out_track_count)
        *out_track_count = u32(tracks.size());
    return true;
}

} // namespace

bool compile_animation_config(const ConfigValue &root, const std::string &where, std::vector<u8> &out_bytes,
                              std::string &error, u32 *out_track_count)
{
    // Binds the caller's error string; the recorded path goes unused, since parsed config carries
    // no text to look lines up in.
    Failure f{error, {}};
    return compile_animation(root, where, out_bytes, f, out_track_count);
}

bool compile_animation_source(const char *text, u64 size, std::vector<u8> &out_bytes, std::string &out_error)
{
    // The root is created here and destroyed on both paths below.
    ConfigValue *root = create_config_root(default_allocator());
    parse_config_text(text, text + size, *root);
    std::string word;
    u32 line = 0;
    bool ok;
    // Unreadable words are reported with their own line and take precedence over any compile
    // error.
    if (find_unreadable_word(text, size, word, line)) {
        out_error = std::to_string(line) + ": cannot read '" + word + "'";
        ok = false;
    } else {
        Failure f{out_error, {}};
        ok = compile_animation(*root, "animation", out_bytes, f, nullptr);
        // The line of the failing value's path. It is 0 when the path is not found, and
        // with_source_line then formats the message instead.
        const u32 at = ok ? 0 : find_path_line(text, size, f.path);
        if (!ok)
            out_error = at ? std::to_string(at) + ": " + out_error : with_source_line(text, size, out_error);
    }
    destroy_config_root(root);
    return ok;
}

} // namespace tallow
