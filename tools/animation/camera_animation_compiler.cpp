/*
 * Compiles camera animation config into bytes through test::write_camera_animation. CameraCompiler
 * walks the 'cameras' array and checks each camera's name for presence and uniqueness. It turns
 * the camera's three optional tracks into flat float lists, time then values per key, appended at
 * the same index in tracks16, tracks20 and tracks8. The first failure message is kept, and the
 * caller adds its source line after freeing the root.
 */
#include "tools/animation/camera_animation_compiler.h"

#include "foundation/config/config_value.h"
#include "tests/support/writers/animation_writer.h"
#include "tools/source_check.h"

#include <cmath>
#include <set>

namespace tallow {

namespace {

bool is_number(const ConfigValue &v) { return v.kind() == ConfigKind::Integer || v.kind() == ConfigKind::Float; }

struct CameraCompiler {
    std::string error;

    // Keeps only the first message, so a later failure cannot overwrite the one that stopped
    // compiling.
    bool fail(const std::string &what)
    {
        if (error.empty())
            error = what;
        return false;
    }

    /// One finite number, or `count` of them in an array, into `out`.
    bool values(const ConfigValue *v, u32 count, f32 *out, const std::string &where)
    {
        // With count 1, a bare number is accepted as well as a one-item array: value = 0.8 and
        // value = [0.8] both give 0.8.
        const bool single = count == 1 && v && is_number(*v);
        if (!single && (!v || v->kind() != ConfigKind::Array || v->items().size() != count))
            return fail(where + ": 'value' must be " + (count == 1 ? "a number" : std::to_string(count) + " numbers"));
        for (u32 i = 0; i < count; ++i) {
            const ConfigValue &item = single ? *v : v->items()[i];
            if (!is_number(item) || !std::isfinite(item.to_float()))
                return fail(where + ": 'value' must hold finite numbers");
            out[i] = item.to_float();
        }
        return true;
    }

    /// A track of keys {time, value of `count` floats} as time-then-values floats.
    bool track(const ConfigValue &camera, const char *key, u32 count, const std::string &where,
               std::vector<f32> &out)
    {
        // A missing track is not an error; the camera's list for it stays empty.
        const ConfigValue *keys = camera.find(key);
        if (!keys)
            return true;
        const std::string at = where + ": " + key;
        if (keys->kind() != ConfigKind::Array)
            return fail(at + " must be an array of keys { time = t value = ... }");
        for (u32 k = 0; k < keys->items().size(); ++k) {
            const ConfigValue &entry = keys->items()[k];
            const std::string kw = at + "[" + std::to_string(k) + "]";
            if (entry.kind() != ConfigKind::Object)
                return fail(kw + ": a key is { time = t value = ... }");
            if (const char *unknown = unknown_key(entry, {"time", "value"}))
                return fail(kw + ": unknown key '" + unknown + "'");
            const ConfigValue *time = entry.find("time");
            if (!time || !is_number(*time) || !std::isfinite(time->to_float()))
                return fail(kw + ": 'time' must be a finite number");
            const f32 t = time->to_float();
            // Each stored key takes 1 + count floats, so the previous key's time sits count + 1
            // from the end. With count 3 and one key stored (4 floats), it is out[0]. The negated
            // comparison also refuses equal times.
            if (!out.empty() && !(t > out[out.size() - 1 - count]))
                return fail(kw + ": key times must ascend");
            f32 v[4] = {0, 0, 0, 0};
            if (!values(entry.find("value"), count, v, kw))
                return false;
            // Only four-value tracks are rotations. The check also refuses non-finite lengths, and
            // dividing makes the stored quaternion unit length.
            if (count == 4) {
                const f32 length = std::sqrt(v[0] * v[0] + v[1] * v[1] + v[2] * v[2] + v[3] * v[3]);
                if (!(length > 0) || !std::isfinite(length))
                    return fail(kw + ": a rotation must not be zero");
                for (f32 &c : v)
                    c /= length;
            }
            out.push_back(t);
            out.insert(out.end(), v, v + count);
        }
        return true;
    }

    bool compile(const ConfigValue &root, test::CameraAnimationSource &out)
    {
        if (const char *key = unknown_key(root, {"cameras"}))
            return fail(std::string("unknown key '") + key + "'");
        const ConfigValue *cameras = root.find("cameras");
        if (!cameras || cameras->kind() != ConfigKind::Array || cameras->items().empty())
            return fail("'cameras' must be an array of one camera or more");
        std::set<std::string> names;
        for (u32 i = 0; i < cameras->items().size(); ++i) {
            const ConfigValue &camera = cameras->items()[i];
            std::string where = "cameras[" + std::to_string(i) + "]";
            const ConfigValue *name = camera.kind() == ConfigKind::Object ? camera.find("name") : nullptr;
            // The name must be a non-empty string; the set below catches an exactly repeated name.
            if (!name || name->kind() != ConfigKind::String || !*name->to_string())
                return fail(where + ": a camera is an object with a 'name'");
            where += std::string(" '") + name->to_string() + "'";
            if (!names.insert(name->to_string()).second)
                return fail(where + ": a second camera of that name");
            if (const char *unknown = unknown_key(camera, {"name", "position", "rotation", "scalar"}))
                return fail(where + ": unknown key '" + unknown + "'");
            out.names.push_back(name->to_string());
            // A list is appended to all three before the tracks are read, so index i of each stays
            // camera i even when a track is missing.
            out.tracks16.emplace_back();
            out.tracks20.emplace_back();
            out.tracks8.emplace_back();
            if (!track(camera, "position", 3, where, out.tracks16.back()) ||
                !track(camera, "rotation", 4, where, out.tracks20.back()) ||
                !track(camera, "scalar", 1, where, out.tracks8.back()))
                return false;
        }
        return true;
    }
};

} // namespace

bool compile_camera_animation_source(const char *text, u64 size, std::vector<u8> &out_bytes, std::string &out_error)
{
    // Returns at once when the text does not parse, leaving the error to parse_source_text.
    ConfigValue *root = parse_source_text(text, size, out_error);
    if (!root)
        return false;
    CameraCompiler c;
    test::CameraAnimationSource source;
    const bool ok = c.compile(*root, source);
    destroy_config_root(root);
    if (!ok) {
        // The message can be formatted after the root is freed, since c.error holds its own
        // string.
        out_error = with_source_line(text, size, c.error);
        return false;
    }
    out_bytes = test::write_camera_animation(source);
    return true;
}

} // namespace tallow
