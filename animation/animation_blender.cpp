/*
 * Blends an animation player's playbacks into one pose per skeleton and writes that pose into a
 * scene graph. Each AnimationBlender keeps layers sorted from the highest index down, and each
 * layer holds records of one or more sub-animations started by crossfades. evaluate fades each
 * record, steps its playbacks, mixes normal records into per-bone rotations and translations layer
 * by layer, then adds additive records on top. AnimationBlenderToSceneGraph maps bone b to a node
 * and copies the pose in, treating bone 0 as a delta on the root node. AnimationBlenders owns
 * blenders and maps in parallel arrays and runs evaluate then write for all of them, and stops
 * playbacks whose fade-out ended only after the player's update has ended.
 */
#include "animation/animation_blender.h"

#include "animation/animation_player.h"
#include "animation/animation_resources.h"
#include "foundation/log.h"
#include "foundation/math/state_hasher.h"
#include "foundation/strings/name_ref.h"
#include "foundation/threads/thread_pool.h"
#include "world/units/scene_graph.h"

#include <cfloat>
#include <cmath>

namespace tallow {

namespace {

// NaN, infinities, zero and negative times all become 0, which callers take as "no fade, switch at
// once".
f32 sane_blend_time(f32 t) { return std::isfinite(t) && t > 0 ? t : 0.0f; }

/// One fade step: `value` rises to 1 over the `time_left` seconds.
void step_fade(f32 &value, f32 &time_left, f32 dt)
{
    // FLT_MAX marks a fade that is not running, so value stays where it is.
    if (time_left >= FLT_MAX)
        return;
    // The rate is recomputed every step from what is left, so a time_left shortened mid-fade
    // speeds up from the current value. Example: value 0 and time_left 0.5 with dt 0.1 gives rate
    // 2, value 0.2 and time_left 0.4. A time_left of exactly 0 gives rate 0 and then snaps value
    // to 1 on the same step.
    f32 rate = time_left > 0 ? (1 - value) / time_left : 0;
    time_left -= dt;
    value += rate * dt;
    if (time_left <= 0) {
        value = 1;
        time_left = FLT_MAX;
    }
}

inline Quaternion blend_rotation(Quaternion a, Quaternion b, f32 t)
{
    // q and -q are the same rotation; flipping b into a's hemisphere makes the lerp take the
    // shorter arc.
    if (dot(a, b) < 0)
        b = {-b.x, -b.y, -b.z, -b.w};
    // This is a normalized lerp, not a slerp: cheaper, and close enough for the small steps
    // between frame poses.
    Quaternion q{a.x + (b.x - a.x) * t, a.y + (b.y - a.y) * t, a.z + (b.z - a.z) * t, a.w + (b.w - a.w) * t};
    return normalize(q);
}

/// The rotation of q's axis by `e` times q's angle.
Quaternion scale_rotation(Quaternion q, f32 e)
{
    // v is sin(angle/2) and q.w is cos(angle/2), so atan2 recovers the half angle before it is
    // doubled and scaled by e.
    f32 v = std::sqrt(q.x * q.x + q.y * q.y + q.z * q.z);
    f32 angle = 2 * std::atan2(v, q.w) * e;
    // With no vector part there is no axis; the zero vector is kept, so the result's vector part
    // is zero too.
    Vector3 axis = v > 0 ? Vector3{q.x / v, q.y / v, q.z / v} : Vector3{q.x, q.y, q.z};
    f32 s = std::sin(angle * 0.5f);
    return {axis.x * s, axis.y * s, axis.z * s, std::cos(angle * 0.5f)};
}

} // namespace

Matrix4x4 bone_matrix(Quaternion q, Vector3 t)
{
    // Dividing by the squared norm (s = 2/n) gives a pure rotation even from a quaternion that is
    // not unit length. A zero quaternion leaves s at 1 and every product 0, so the result is the
    // identity.
    f32 n = q.x * q.x + q.y * q.y + q.z * q.z + q.w * q.w;
    f32 s = n > 0 ? 2 / n : 1;
    f32 x = q.x, y = q.y, z = q.z, w = q.w;
    Matrix4x4 m = matrix4x4_identity;
    // Each row i holds the image of basis axis i, which is the layout set_axis and axis read
    // elsewhere.
    m.m[0][0] = 1 - s * (y * y + z * z);
    m.m[0][1] = s * (x * y + w * z);
    m.m[0][2] = s * (x * z - w * y);
    m.m[1][0] = s * (x * y - w * z);
    m.m[1][1] = 1 - s * (x * x + z * z);
    m.m[1][2] = s * (y * z + w * x);
    m.m[2][0] = s * (x * z + w * y);
    m.m[2][1] = s * (y * z - w * x);
    m.m[2][2] = 1 - s * (x * x + y * y);
    set_translation(m, t);
    return m;
}

// AnimationBlender -------------------------------------------------------------------------

AnimationBlender::AnimationBlender(Allocator &parent, AnimationPlayer &player, u32 bone_count)
    : _allocator("animation_blender", parent), _player(&player), _bone_count(bone_count), _layers(_allocator),
      _rotations(_allocator), _translations(_allocator), _scratch_rotations(_allocator),
      _scratch_translations(_allocator), _remaining(_allocator), _accumulated(_allocator), _layer_sum(_allocator),
      _collected_events(_allocator), _sub_poses(_allocator), _finished(_allocator)
{
    _rotations.resize(bone_count);
    _translations.resize(bone_count);
    _scratch_rotations.resize(bone_count);
    _scratch_translations.resize(bone_count);
    _remaining.resize(bone_count);
    _accumulated.resize(bone_count);
    _layer_sum.resize(bone_count);
    // Only two of the arrays are checked. When allocation failed, _bone_count is set to 0 so every
    // per-bone loop below does nothing.
    if (_layer_sum.size() != bone_count || _rotations.size() != bone_count) {
        log_message("animation", "no memory for a blender of %u bones; it poses none", bone_count);
        _bone_count = 0;
    }
    // Zero accumulated weights read as "no bone posed" until the first evaluate.
    for (u32 b = 0; b < _bone_count; ++b)
        _accumulated[b] = 0;
}

AnimationBlender::~AnimationBlender()
{
    // clear stops the live records; stop_finished then stops the playbacks that evaluate queued
    // from fade-outs that already ended.
    clear();
    stop_finished();
}

void AnimationBlender::stop_finished()
{
    // evaluate only queues these playbacks. The stop happens here, outside the blend job and after
    // the player's update (see blend).
    for (u32 h : _finished)
        _player->stop(h);
    _finished.clear();
}

AnimationLayer *AnimationBlender::find_or_add_layer(u32 index)
{
    u32 at = 0;
    for (; at < _layers.size(); ++at) {
        if (_layers[at].index == index)
            return &_layers[at];
        // Layers stay sorted by descending index. Example: with [3, 1], adding 2 stops at position
        // 1 and gives [3, 2, 1], so evaluate visits higher layers first.
        if (_layers[at].index < index)
            break;
    }
    AnimationLayer layer(_allocator);
    layer.index = index;
    // The insert can fail for lack of memory and return nullptr. Any pointer taken from _layers
    // earlier may no longer be valid after an insert or erase.
    if (!_layers.insert(at, std::move(layer)))
        return nullptr;
    return &_layers[at];
}

PlayingAnimation *AnimationBlender::find_record(u32 id)
{
    for (AnimationLayer &l : _layers)
        for (PlayingAnimation &r : l.records)
            if (r.id == id)
                return &r;
    return nullptr;
}

const PlayingAnimation *AnimationBlender::find(u32 id) const
{
    // The lookup does not modify anything, so the const version reuses the mutable search.
    return const_cast<AnimationBlender *>(this)->find_record(id);
}

void AnimationBlender::stop_record(PlayingAnimation &r)
{
    for (u32 k = 0; k < r.count; ++k)
        _player->stop(r.players[k]);
    // A count of 0 makes the record own no playbacks, so stopping it again does nothing.
    r.count = 0;
}

u32 AnimationBlender::crossfade(const AnimationView *animation, u32 layer, f32 blend_time, bool loop, u32 blend_mode,
                                BoneMask mask)
{
    f32 one = 1;
    // A single animation with weight 1 and ratio 1 is a one-entry crossfade.
    return start_crossfade(1, &animation, &one, &one, layer, blend_time, loop, blend_mode, mask);
}

u32 AnimationBlender::start_crossfade(u32 count, const AnimationView *const *animations, const f32 *weights,
                                      const f32 *ratios, u32 layer_index, f32 blend_time, bool loop, u32 blend_mode,
                                      BoneMask mask)
{
    // Each check returns before any playback starts or any layer is created, so a rejected call
    // leaves the blender unchanged.
    if (count == 0 || count > max_crossfade_animations) {
        log_message("animation", "a crossfade of %u animations (1 to %u are played); nothing started", count,
                    max_crossfade_animations);
        return no_crossfade;
    }
    for (u32 k = 0; k < count; ++k)
        if (!animations[k]) {
            log_message("animation", "a crossfade names an animation that is not loaded; nothing started");
            return no_crossfade;
        }
    AnimationLayer *layer = find_or_add_layer(layer_index);
    if (!layer) {
        log_message("animation", "no memory for animation layer %u", layer_index);
        return no_crossfade;
    }
    blend_time = sane_blend_time(blend_time);
    // The first animation on an empty base layer has nothing to fade from, so it starts at full
    // weight rather than fading in from nothing.
    if (layer_index == 0 && layer->records.empty())
        blend_time = 0;

    PlayingAnimation r;
    r.count = count;
    for (u32 k = 0; k < count; ++k) {
        r.animations[k] = animations[k];
        // The playbacks start here, so every failure path below must stop them through
        // stop_record.
        r.players[k] = _player->play(animations[k], loop);
        r.weights[k] = weights[k];
        r.ratios[k] = ratios[k];
    }
    r.id = ++_next_id;
    // When the counter passes the largest positive 32-bit script integer, ids restart at 1.
    if (r.id > 0x7FFFFFFFu) // ids stay positive script integers
        r.id = _next_id = 1;
    r.speed = 1;
    r.blend_mode = blend_mode;
    r.mask = mask;
    // A weight of 1 with fade_in_time FLT_MAX means no fade-in. Otherwise weight rises from 0 over
    // blend_time through step_fade.
    if (blend_time == 0) {
        r.weight = 1;
        r.fade_in_time = FLT_MAX;
    } else {
        r.weight = 0;
        r.fade_in_time = blend_time;
    }
    r.fade_out = 0;
    r.fade_out_time = FLT_MAX;

    // This runs before the new record is pushed, so it fades out only the records already on the
    // layer.
    fade_out_layer(layer_index, blend_time);
    // With blend_time 0, fade_out_layer erased the whole layer, and any earlier insert may have
    // moved the array, so the layer is looked up again.
    layer = find_or_add_layer(layer_index); // fade_out_layer may have removed it
    if (!layer || !layer->records.push_back(r)) {
        stop_record(r);
        log_message("animation", "no memory for a crossfade on layer %u", layer_index);
        return no_crossfade;
    }
    return r.id;
}

void AnimationBlender::fade_out_layer(u32 layer_index, f32 blend_time)
{
    blend_time = sane_blend_time(blend_time);
    for (u32 i = 0; i < _layers.size(); ++i) {
        AnimationLayer &l = _layers[i];
        if (l.index != layer_index)
            continue;
        // With no fade time, the layer's records are stopped and the layer is removed outright.
        if (blend_time == 0) {
            for (PlayingAnimation &r : l.records)
                stop_record(r);
            _layers.erase(i);
            return;
        }
        for (PlayingAnimation &r : l.records) {
            // fmin keeps a fade-out that is already shorter. A fade-in still running is shortened
            // too, so it cannot outlast the fade-out.
            r.fade_out_time = std::fmin(r.fade_out_time, blend_time);
            if (r.fade_in_time < FLT_MAX)
                r.fade_in_time = std::fmin(r.fade_in_time, blend_time);
        }
        // find_or_add_layer keeps indices unique, so the first match is the only one.
        return;
    }
}

void AnimationBlender::clear()
{
    for (AnimationLayer &l : _layers)
        for (PlayingAnimation &r : l.records)
            stop_record(r);
    _layers.clear();
}

void AnimationBlender::set_weights(u32 id, const f32 *weights)
{
    // An unknown id is ignored. Otherwise the caller must pass at least as many weights as the
    // record has sub-animations.
    if (PlayingAnimation *r = find_record(id))
        for (u32 k = 0; k < r->count; ++k)
            r->weights[k] = weights[k];
}

f32 AnimationBlender::weighted_ratio(u32 id) const
{
    const PlayingAnimation *r = find(id);
    if (!r)
        return 1;
    // This is the weighted mean of the ratios. Example: weights 1 and 3 with ratios 1 and 2 give
    // (1 + 6) / 4 = 1.75. When the weights sum to 0, the plain weighted sum is returned instead.
    f32 s = 0, w = 0;
    for (u32 k = 0; k < r->count; ++k) {
        s += r->weights[k];
        w += r->weights[k] * r->ratios[k];
    }
    return s > 0 ? w / s : w;
}

HeaviestAnimation AnimationBlender::heaviest(u32 id) const
{
    const PlayingAnimation *r = find(id);
    if (!r || r->count == 0)
        return {};
    u32 best = 0;
    f32 most = -FLT_MAX;
    for (u32 k = 0; k < r->count; ++k)
        if (r->weights[k] > most) {
            most = r->weights[k];
            best = k;
        }
    return {r->animations[best], r->ratios[best]};
}

void AnimationBlender::set_time(u32 id, f32 t)
{
    // Each sub-animation is set to t times its ratio, so all of them stand at the same phase.
    // Example: t 0.5 with ratio 2 sets that playback to 1.0.
    if (PlayingAnimation *r = find_record(id))
        for (u32 k = 0; k < r->count; ++k)
            _player->set_time(r->players[k], t * r->ratios[k]);
}

bool AnimationBlender::normalized_time(u32 id, f32 &out_time, u32 &out_loops) const
{
    const PlayingAnimation *r = find(id);
    if (!r || r->count == 0 || !_player->get_time(r->players[0], out_time, out_loops))
        return false;
    // Dividing by the first ratio undoes the scaling set_time applies, giving a time in the same
    // units.
    if (r->ratios[0] > 0)
        out_time /= r->ratios[0];
    return true;
}

void AnimationBlender::set_speed(u32 id, f32 speed)
{
    if (PlayingAnimation *r = find_record(id))
        r->speed = speed;
}

void AnimationBlender::replace_animation(u32 id, const AnimationView *animation, bool loop)
{
    PlayingAnimation *r = find_record(id);
    if (!r || r->count == 0 || !animation)
        return;
    // When get_time fails, the new playback starts at time 0 and loop 0.
    f32 t = 0;
    u32 loops = 0;
    (void)_player->get_time(r->players[0], t, loops);
    // Only the first sub-animation is swapped. The new playback takes over the old one's time and
    // loop count, so the motion does not jump.
    _player->stop(r->players[0]);
    r->players[0] = _player->play(animation, loop);
    r->animations[0] = animation;
    _player->set_time_and_loops(r->players[0], t, loops);
}

bool AnimationBlender::is_crossfading() const
{
    for (const AnimationLayer &l : _layers)
        for (const PlayingAnimation &r : l.records)
            if (r.effective_weight() != 1.0f)
                return true;
    return false;
}

void AnimationBlender::wanted_root_delta(Quaternion &out_rotation, Vector3 &out_translation) const
{
    // These values are computed at the end of evaluate, from bone 0 of the final pose.
    out_rotation = _root_rotation;
    out_translation = _root_translation;
}

bool AnimationBlender::sample(const PlayingAnimation &r, const SubPose *poses, const Quaternion *&out_rotations,
                              const Vector3 *&out_translations, u32 &out_tracks)
{
    // A single sub-animation is used directly, whatever its weight; a missing pose counts as
    // nothing sampled.
    if (r.count == 1) {
        out_rotations = poses[0].rotations;
        out_translations = poses[0].translations;
        out_tracks = poses[0].tracks;
        return out_rotations != nullptr;
    }
    // Several: the weighted ones blended whole into the scratch pose, over the bones all
    // of them have.
    u32 tracks = _bone_count;
    bool any = false;
    for (u32 k = 0; k < r.count; ++k)
        if (r.weights[k] > 0 && poses[k].rotations) {
            // The blend covers only bones that every weighted pose has, and never more than
            // _bone_count, which is the size of the scratch arrays.
            tracks = poses[k].tracks < tracks ? poses[k].tracks : tracks;
            any = true;
        }
    if (!any)
        return false;
    f32 accumulated = 0;
    for (u32 k = 0; k < r.count; ++k) {
        f32 w = r.weights[k];
        // Weights that are not positive, NaN included, are skipped, as are sub-animations whose
        // playback gave no pose.
        if (!(w > 0) || !poses[k].rotations)
            continue;
        if (accumulated == 0) {
            for (u32 b = 0; b < tracks; ++b) {
                _scratch_rotations[b] = poses[k].rotations[b];
                _scratch_translations[b] = poses[k].translations[b];
            }
        } else {
            // Blending each new pose with t = w / (accumulated + w) builds a running weighted
            // average. Example: weights 1 and 3 copy the first pose, then blend in the second with
            // t = 3/4.
            f32 t = w / (accumulated + w);
            for (u32 b = 0; b < tracks; ++b) {
                _scratch_translations[b] = _scratch_translations[b] * (1 - t) + poses[k].translations[b] * t;
                _scratch_rotations[b] = blend_rotation(_scratch_rotations[b], poses[k].rotations[b], t);
            }
        }
        accumulated += w;
    }
    out_rotations = _scratch_rotations.data();
    out_translations = _scratch_translations.data();
    out_tracks = tracks;
    return true;
}

void AnimationBlender::evaluate(f32 dt)
{
    _collected_events.clear();
    u32 total = 0;
    bool masked = false;
    for (const AnimationLayer &l : _layers)
        for (const PlayingAnimation &r : l.records) {
            ++total;
            masked = masked || r.mask.weights;
        }
    // This holds one block of max_crossfade_animations sub-poses per record. The additive pass
    // reads the same blocks back by the record's position.
    _sub_poses.resize(total * max_crossfade_animations);
    // On failure this returns before any fade steps or any playback advances, so the whole blender
    // stays frozen for the frame.
    if (_sub_poses.size() != total * max_crossfade_animations) {
        log_message("animation", "no memory to evaluate a blender; its pose stands");
        return;
    }
    const u32 bones = _bone_count;
    // _remaining is the share of each bone that lower layers can still take; it starts at 1 for
    // every bone.
    for (u32 b = 0; b < bones; ++b) {
        _remaining[b] = 1;
        _accumulated[b] = 0;
    }
    bool any_posed = false;
    u32 ids[max_animation_events];
    u32 slot = 0;
    for (AnimationLayer &l : _layers) {
        for (u32 b = 0; b < bones; ++b)
            _layer_sum[b] = 0;
        for (PlayingAnimation &r : l.records) {
            // Fades step for every record, additive and zero-weight ones too, so their fade-outs
            // still end and they get removed.
            step_fade(r.weight, r.fade_in_time, dt);
            step_fade(r.fade_out, r.fade_out_time, dt);
            // Sub-animations advance at their length ratio over the weighted average ratio,
            // so all of them keep one phase.
            f32 s = 0, w = 0, most = -FLT_MAX;
            u32 heaviest = 0;
            for (u32 k = 0; k < r.count; ++k) {
                s += r.weights[k];
                w += r.weights[k] * r.ratios[k];
                if (r.weights[k] > most) {
                    most = r.weights[k];
                    heaviest = k;
                }
            }
            // a is the weighted mean ratio. Example: equal weights with ratios 1 and 2 give a =
            // 1.5, so the playbacks advance by dt/1.5 and 2dt/1.5 and both move dt/1.5 in
            // normalized time.
            f32 a = s > 0 ? w / s : 0;
            bool advance = s > 0 && a > 0 && std::isfinite(a);
            SubPose *poses = &_sub_poses[slot++ * max_crossfade_animations];
            for (u32 k = 0; k < r.count; ++k) {
                AnimationPose pose;
                u32 n = 0;
                // Only the heaviest sub-animation reports events, so an event in several blended
                // clips is not collected several times.
                bool take = advance && k == heaviest;
                // Without a valid weighted ratio, every playback is still stepped by 0 so its
                // current pose is read without moving time.
                f32 pending = advance ? r.ratios[k] / a * r.speed * dt : 0.0f;
                if (_player->step_unlocked(r.players[k], pending, pose, take ? ids : nullptr, n))
                    poses[k] = {pose.rotations, pose.translations, pose.track_count};
                else
                    poses[k] = {nullptr, nullptr, 0};
                for (u32 i = 0; i < n; ++i)
                    (void)_collected_events.push_back(ids[i]);
            }
            f32 e = r.effective_weight();
            // Additive records wait for the second pass. A zero or NaN effective weight
            // contributes nothing.
            if (r.blend_mode != blend_normal || !(e > 0))
                continue;
            const Quaternion *rotations;
            const Vector3 *translations;
            u32 tracks;
            if (!sample(r, poses, rotations, translations, tracks))
                continue;
            u32 n = tracks < bones ? tracks : bones;
            // Bones past a mask's end weigh 0.
            const u32 masked_end = r.mask.weights && r.mask.count < n ? r.mask.count : n;
            f32 *remaining = _remaining.data(), *accumulated = _accumulated.data(), *layer_sum = _layer_sum.data();
            Quaternion *out_rotations = _rotations.data();
            Vector3 *out_translations = _translations.data();
            for (u32 b = 0; b < masked_end; ++b) {
                // All records of one layer share the same _remaining, because the layer's total is
                // only subtracted after the layer. Example: a top layer taking 0.6 of a bone
                // leaves 0.4 of it to the layers below.
                f32 wb = remaining[b] * (r.mask.weights ? r.mask.weights[b] : 1.0f) * e;
                if (!(wb > 0))
                    continue;
                // The first contribution to a bone is copied; later ones join the weighted running
                // average, as in sample.
                if (accumulated[b] == 0) {
                    out_rotations[b] = rotations[b];
                    out_translations[b] = translations[b];
                } else {
                    f32 t = wb / (accumulated[b] + wb);
                    out_translations[b] = out_translations[b] * (1 - t) + translations[b] * t;
                    out_rotations[b] = blend_rotation(out_rotations[b], rotations[b], t);
                }
                accumulated[b] += wb;
                layer_sum[b] += wb;
                any_posed = true;
            }
        }
        for (u32 b = 0; b < bones; ++b)
            _remaining[b] -= _layer_sum[b];
    }
    // When any record has a mask, the pose is valid only if every bone received weight; without
    // masks, one posed bone is enough.
    if (masked) {
        _pose_valid = bones > 0;
        for (u32 b = 0; b < bones; ++b)
            if (!(_accumulated[b] > 0))
                _pose_valid = false;
    } else {
        _pose_valid = any_posed;
    }

    // Additive records turn and move the blended pose by their weight.
    slot = 0;
    for (AnimationLayer &l : _layers)
        for (PlayingAnimation &r : l.records) {
            // slot advances in the same layer and record order as the first pass, so each record
            // reads its own sub-poses.
            const SubPose *poses = &_sub_poses[slot++ * max_crossfade_animations];
            f32 e = r.effective_weight();
            if (r.blend_mode != blend_additive || !(e > 0))
                continue;
            const Quaternion *rotations;
            const Vector3 *translations;
            u32 tracks;
            if (!sample(r, poses, rotations, translations, tracks))
                continue;
            u32 n = tracks < bones ? tracks : bones;
            for (u32 b = 0; b < n; ++b) {
                // Additive records shift the translation by their weight and turn the rotation by
                // their rotation scaled by that weight. This applies on top of the normal blend,
                // and after _pose_valid was decided.
                _translations[b] = _translations[b] + translations[b] * e;
                _rotations[b] = _rotations[b] * scale_rotation(rotations[b], e);
            }
        }

    // The root delta comes from bone 0 only when normal records actually posed it; otherwise it is
    // the identity.
    if (_pose_valid && bones > 0 && _accumulated[0] > 0) {
        _root_rotation = _rotations[0];
        _root_translation = _translations[0];
    } else {
        _root_rotation = quaternion_identity;
        _root_translation = {};
    }

    // Records whose fade-out finished go, and layers left empty with them.
    for (u32 i = _layers.size(); i-- > 0;) {
        Array<PlayingAnimation> &records = _layers[i].records;
        for (u32 j = records.size(); j-- > 0;)
            if (records[j].fade_out == 1.0f) {
                for (u32 k = 0; k < records[j].count; ++k)
                    if (!_finished.push_back(records[j].players[k]))
                        log_message("animation", "no memory to keep a finished playback; it plays on unseen");
                records.erase(j);
            }
        // This also removes layers that were already empty.
        if (records.empty())
            _layers.erase(i);
    }
}

// AnimationBlenderToSceneGraph -------------------------------------------------------------

void AnimationBlenderToSceneGraph::write_scene_graph() const
{
    const AnimationBlender &b = *blender;
    // With no valid pose, the scene graph keeps whatever poses it already has.
    if (!b.pose_valid())
        return;
    const u32 node_count = graph->node_count();
    // Only bones that have a node entry are written.
    const u32 bones = b.bone_count() < nodes.size() ? b.bone_count() : nodes.size();
    for (u32 i = 0; i < bones; ++i) {
        u32 node = nodes[i];
        // Entries for bones that name no node of the graph are skipped, as are bones that were not
        // posed this frame.
        if (node >= node_count || !b.bone_posed(i))
            continue;
        Matrix4x4 m = bone_matrix(b.rotations()[i], b.translations()[i]);
        if (i != 0) {
            graph->set_local_pose(node, m);
            continue;
        }
        // Bone 0 is applied as a delta on the node's current local pose rather than replacing it.
        // The root mode then picks which part of the moved pose is kept.
        const Matrix4x4 &local = graph->local_pose(node);
        Matrix4x4 moved = m * local;
        switch (b.root_mode()) {
        case root_delta_transform:
            break;
        case root_delta_position:
            for (int r = 0; r < 3; ++r)
                set_axis(moved, r, axis(local, r));
            break;
        case root_delta_rotation:
            set_translation(moved, translation(local));
            break;
        // Any other root mode leaves the root node untouched.
        default:
            continue;
        }
        graph->set_local_pose(node, moved);
    }
}

// AnimationBlenders ------------------------------------------------------------------------

AnimationBlenders::AnimationBlenders(Allocator &parent, ThreadPool *pool, AnimationPlayer &player)
    : _allocator("animation_blenders", parent), _pool(pool), _player(&player), _blenders(_allocator), _maps(_allocator),
      _reported(_allocator)
{
}

AnimationBlenders::~AnimationBlenders()
{
    // destroy_blender removes by swapping with the last entry, so always taking the back empties
    // the arrays.
    while (!_blenders.empty())
        destroy_blender(_blenders.back());
}

AnimationBlender *AnimationBlenders::create_blender(SceneGraph &graph, const BonesResource &bones)
{
    Array<u32> nodes(_allocator);
    nodes.resize(bones.names.size());
    if (nodes.size() != bones.names.size())
        return nullptr;
    bool missing = false;
    for (u32 i = 0; i < nodes.size(); ++i) {
        // A bone whose name matches no node gets scene_graph_no_node, which write_scene_graph
        // skips.
        nodes[i] = graph.find_node(NameId32(bones.names[i].c_str(), bones.names[i].length()));
        missing = missing || nodes[i] == scene_graph_no_node;
    }
    // The build checks a unit's bones against its nodes; bones that reach a unit some other
    // way would leave a limb standing still without a word.
    if (missing && first_report(bones.name, 0))
        for (u32 i = 0; i < nodes.size(); ++i)
            if (nodes[i] == scene_graph_no_node)
                log_message("animation", "unit %s: bone %u '%s' of its \"bones\" resource names no node of the unit; "
                            "it poses nothing", NameLabel(NameId64::from_value(bones.name)).c_str(), i,
                            bones.names[i].c_str());
    AnimationBlender *blender = create_blender(graph, nodes.data(), nodes.size());
    // The inner create_blender pushes the new map last, so back() is this blender's map. It
    // records the bones resource name used in later reports.
    if (blender)
        _maps.back()->bones = bones.name;
    return blender;
}

bool AnimationBlenders::first_report(u64 bones, u64 animation)
{
    // Each pair of bones resource and animation is reported only once; the missing-node report
    // uses animation 0 as its key.
    for (const Report &r : _reported)
        if (r.bones == bones && r.animation == animation)
            return false;
    (void)_reported.push_back({bones, animation}); // without memory it is logged again later
    return true;
}

void AnimationBlenders::check_tracks(const AnimationBlender &blender, const AnimationView &animation, u64 name)
{
    if (animation.track_count == blender.bone_count())
        return;
    u32 i = 0;
    // _blenders and _maps are parallel, so the blender's index also finds its map and bones name.
    // A blender not owned here is not reported.
    while (i < _blenders.size() && _blenders[i] != &blender)
        ++i;
    if (i == _blenders.size() || !first_report(_maps[i]->bones, name))
        return;
    const u32 tracks = animation.track_count, bones = blender.bone_count();
    log_message("animation", "animation %s has %u track%s for the %u bones of unit %s: track b poses bone b, so %s",
                NameLabel(NameId64::from_value(name)).c_str(), tracks, tracks == 1 ? "" : "s", bones,
                NameLabel(NameId64::from_value(_maps[i]->bones)).c_str(),
                tracks < bones ? "the bones past the last track stand still"
                               : "the tracks past the last bone move nothing");
}

AnimationBlender *AnimationBlenders::create_blender(SceneGraph &graph, const u32 *nodes, u32 bone_count)
{
    // The blender and its map share this allocator and are owned through the two arrays.
    auto *blender = make_new<AnimationBlender>(_allocator, _allocator, *_player, bone_count);
    auto *map = blender ? make_new<AnimationBlenderToSceneGraph>(_allocator, _allocator, *blender, graph) : nullptr;
    if (map)
        map->nodes.resize(bone_count);
    // Either object may be missing here; both are released, so a partial blender never stays
    // registered.
    if (!map || map->nodes.size() != bone_count || !_blenders.push_back(blender)) {
        delete_with_allocator(_allocator, map);
        delete_with_allocator(_allocator, blender);
        log_message("animation", "no memory for an animation blender of %u bones", bone_count);
        return nullptr;
    }
    if (!_maps.push_back(map)) {
        // The blender is popped again so _blenders and _maps stay the same length, with entry i of
        // each belonging together.
        _blenders.pop_back();
        delete_with_allocator(_allocator, map);
        delete_with_allocator(_allocator, blender);
        return nullptr;
    }
    for (u32 b = 0; b < bone_count; ++b)
        map->nodes[b] = nodes[b];
    return blender;
}

bool AnimationBlenders::uses_animation(const AnimationView *animation) const
{
    for (const AnimationBlender *b : _blenders)
        for (u32 l = 0; l < b->layer_count(); ++l)
            for (const PlayingAnimation &r : b->layer(l).records)
                for (u32 k = 0; k < r.count && k < max_crossfade_animations; ++k)
                    if (r.animations[k] == animation)
                        return true;
    return false;
}

void AnimationBlenders::destroy_blender(AnimationBlender *blender)
{
    for (u32 i = 0; i < _blenders.size(); ++i) {
        if (_blenders[i] != blender)
            continue;
        delete_with_allocator(_allocator, _maps[i]);
        delete_with_allocator(_allocator, blender);
        u32 last = _blenders.size() - 1;
        // Swap-removal keeps the two arrays parallel but changes the order of the remaining
        // blenders.
        _blenders[i] = _blenders[last];
        _maps[i] = _maps[last];
        _blenders.pop_back();
        _maps.pop_back();
        return;
    }
}

void animation_blender_job(const JobData &batch)
{
    // Streams 0 and 1 are indexed together, so element i pairs a blender with its own map; stream
    // 2 is the one shared dt.
    auto *blenders = batch.stream_as<AnimationBlender *>(0);
    auto *maps = batch.stream_as<AnimationBlenderToSceneGraph *>(1);
    f32 dt = *batch.stream_as<f32>(2);
    for (u32 i = 0; i < batch.count(); ++i) {
        blenders[i]->evaluate(dt);
        // The write follows evaluate at once, so a graph only ever receives a pose computed in the
        // same job.
        maps[i]->write_scene_graph();
    }
}

void AnimationBlenders::hash_state(StateHasher &hasher) const
{
    hasher.add(_blenders.size());
    for (const AnimationBlender *b : _blenders) {
        hasher.add(b->bone_count());
        hasher.add(u32(b->pose_valid()));
        // Bone values are only hashed for a valid pose, since otherwise they are not rewritten by
        // evaluate.
        if (b->pose_valid())
            for (u32 i = 0; i < b->bone_count(); ++i) {
                hasher.add(b->rotations()[i]);
                hasher.add(b->translations()[i]);
            }
        Quaternion root_rotation;
        Vector3 root_translation;
        b->wanted_root_delta(root_rotation, root_translation);
        hasher.add(root_rotation);
        hasher.add(root_translation);
    }
}

// There is no sampling job to wait on, and sampled false keeps end_update from being called.
void AnimationBlenders::update(f32 dt) { blend(dt, no_job, false); }

void AnimationBlenders::advance(AnimationBlender &blender, f32 dt)
{
    for (u32 i = 0; i < _blenders.size(); ++i)
        if (_blenders[i] == &blender) {
            // This evaluates and writes one blender at once, outside any job, and then stops its
            // finished playbacks at once.
            blender.evaluate(dt);
            _maps[i]->write_scene_graph();
            blender.stop_finished();
            return;
        }
}

void AnimationBlenders::sample_and_update(f32 dt)
{
    // The player's sampling job id is handed on, so the blend can run after the sampling finishes.
    const JobId sampling = _player->begin_update();
    blend(dt, sampling, true);
}

void AnimationBlenders::blend(f32 dt, JobId sampling, bool sampled)
{
    const u32 n = _blenders.size();
    if (n > 0) {
        Job job("animation_blender_job");
        JobData data(job);
        data.set_stream(0, {_blenders.data(), sizeof(AnimationBlender *)});
        data.set_stream(1, {_maps.data(), sizeof(AnimationBlenderToSceneGraph *)});
        data.set_stream(2, {&dt, 0}, stream_kind_shared);
        job.set_count(n);
        job.set_function(&animation_blender_job);
        // A job is used only with a pool and more than one blender; run_job takes the sampling job
        // as the one to wait for.
        const JobId id = _pool && n > 1 ? JobSystem(*_pool).run_job(job, sampling) : no_job;
        if (id != no_job) {
            JobSystem jobs(*_pool);
            // A job completes once its creator lets go: the blend job starts only then.
            // It ends after the sampling, so the player has nothing left to wait for.
            if (sampling != no_job)
                jobs.release_job(sampling);
            // The blend job ran after the sampling ended, so end_update is given no job to wait
            // for.
            sampling = no_job;
            jobs.wait_for_job(id);
            jobs.release_job(id);
        } else {
            // On this path the blend runs inline, so it must wait for the sampled poses it reads.
            if (sampling != no_job)
                JobSystem(*_pool).wait_for_job(sampling); // the poses the blend reads
            animation_blender_job(data);
        }
    }
    // Stopping takes the player's lock, which its update holds until it ends.
    if (sampled)
        _player->end_update(sampling);
    // This runs after end_update, when the player's lock is free again.
    for (AnimationBlender *b : _blenders)
        b->stop_finished();
}

} // namespace tallow
