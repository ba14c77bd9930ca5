// The Bullet backend's touch reports and what a removal wakes. Touches are followed sub-step
// by sub-step: after each, the touching pairs (contacts of actors that asked for them,
// trigger shapes against what enters them, a controller's capsule in triggers) are diffed
// against the sub-step's before, and the changes kept; fetch_results reports each pair's
// first change and, when it differs, its last (a touch within the step is both, start then
// end), the stays of triggers, and the forces the pair took over the step. A controller
// moves once a step: its pushing body's touches count by the step. An actor released,
// switched off, re-filtered or placed by hand wakes what it touched and what is jointed to it.
#include "platform/physics/physics_bullet_internal.h"

#include <LinearMath/btThreads.h>

#include <iterator>

namespace tallow::px {
namespace bullet {

namespace {

/// Merge walk of two sorted lists of touching pairs: a pair only in `now` began, one only in
/// `old` ended.
void diff_touching(const std::vector<TouchPair> &old, const std::vector<TouchPair> &now, u32 began, u32 ended,
                   u32 sub_step, std::vector<TouchChange> &changes)
{
    u32 i = 0, j = 0;
    while (i < old.size() || j < now.size()) {
        if (j == now.size() || (i < old.size() && old[i] < now[j]))
            changes.push_back({old[i++], ended, sub_step});
        else if (i == old.size() || now[j] < old[i])
            changes.push_back({now[j++], began, sub_step});
        else
            ++i, ++j;
    }
}

} // namespace

void BulletScene::forget_pairs(const BulletActor *a, const BulletController *c)
{
    // Pairs with a released actor or controller end without a report: nobody may read it
    // again.
    auto names = [a, c](const TouchPair &p) { return (a && (p.a == a || p.b == a)) || (c && p.controller == c); };
    for (std::vector<TouchPair> *pairs : {&_contacts, &_triggers, &_controller_contacts, &_step_controller_contacts})
        pairs->erase(std::remove_if(pairs->begin(), pairs->end(), names), pairs->end());
    if (a)
        for (BulletController *controller : _controllers)
            for (std::vector<BulletController::Push> *pushes :
                 {&controller->pushed, &controller->pushing, &controller->held})
                pushes->erase(std::remove_if(pushes->begin(), pushes->end(),
                                             [a](const BulletController::Push &p) { return p.actor == a; }),
                              pushes->end());
    for (std::vector<TouchChange> *changes : {&_contact_changes, &_trigger_changes})
        changes->erase(std::remove_if(changes->begin(), changes->end(),
                                      [&](const TouchChange &change) { return names(change.pair); }),
                       changes->end());
}

void BulletScene::wake_touching(const BulletActor *a)
{
    auto wake = [this](const btCollisionObject *o) {
        BulletActor *other = actor_of(o);
        if (other && other->dynamic && !other->kinematic)
            wake_up(other, woken_counter);
    };
    const int manifolds = _dispatcher.getNumManifolds();
    for (int i = 0; i < manifolds; ++i) {
        const btPersistentManifold *m = _dispatcher.getManifoldByIndexInternal(i);
        if (m->getNumContacts() == 0)
            continue;
        if (m->getBody0() == a->body)
            wake(m->getBody1());
        else if (m->getBody1() == a->body)
            wake(m->getBody0());
    }
    for (const BulletJoint *j : _joints) {
        const BulletActor *other = j->actors[0] == a ? j->actors[1] : j->actors[1] == a ? j->actors[0] : nullptr;
        if (other)
            wake(other->body);
    }
}

void BulletScene::walk_manifold(const btPersistentManifold &m, ManifoldSlot &out) const
{
    out.found = 0;
    out.sum_at = ManifoldSlot::none;
    BulletActor *a = actor_of(m.getBody0());
    BulletActor *b = actor_of(m.getBody1());
    // The impulse sum of a pair that reports its touches, keyed as its touch pair is.
    u64 key_a = PairImpulse::none, key_b = 0;
    if (a && b) {
        if (!a->trigger && !b->trigger && ((a->contact_flags | b->contact_flags) & notify_on_start_touch)) {
            key_a = std::min(a->order, b->order);
            key_b = std::max(a->order, b->order);
        }
    } else {
        // A controller's pushing body and an actor: keyed actor first.
        const BulletController *c = controller_body_of(a ? m.getBody1() : m.getBody0());
        const BulletActor *actor = a ? a : b;
        if (c && actor && (actor->contact_flags & notify_on_start_touch)) {
            key_a = actor->order;
            key_b = c->order;
        }
    }
    if (key_a != PairImpulse::none) {
        btVector3 normal(0, 0, 0), friction(0, 0, 0);
        for (int k = 0; k < m.getNumContacts(); ++k) {
            const btManifoldPoint &p = m.getContactPoint(k);
            normal += p.m_normalWorldOnB * p.getAppliedImpulse();
            friction += p.m_lateralFrictionDir1 * p.m_appliedImpulseLateral1 +
                        p.m_lateralFrictionDir2 * p.m_appliedImpulseLateral2;
        }
        if (!normal.isZero() || !friction.isZero()) {
            out.found = ManifoldSlot::impulse_found;
            out.impulse = {key_a, key_b, normal, friction};
            // Found here, while the list holds the earlier sub-steps' sums only (the listing
            // adds this one's after every task is done).
            out.sum_at = find_key(_impulse_keys, key_a, key_b);
        }
    }
    if (!a || !b) {
        if (controller_of(a ? m.getBody1() : m.getBody0()))
            collect_capsule_touch(m, out);
        else
            out.found |= ManifoldSlot::of_controller;
        find_touching(out);
        return;
    }
    // Pushed since the last fetch: by this manifold now, or (looked up only for a point
    // that needs it) by any in an earlier sub-step. Another manifold of the pair (a
    // compound's) may push it now, which only the listing sees.
    collect_manifold_touch(m, a, b, out.found & ManifoldSlot::impulse_found ? PushSeen::yes : PushSeen::unknown, out);
    if (out.found & ManifoldSlot::recheck) {
        // Where the listing looks the push up.
        out.contact.key_a = std::min(a->order, b->order);
        out.contact.key_b = std::max(a->order, b->order);
    }
    find_touching(out);
}

void BulletScene::find_touching(ManifoldSlot &out) const
{
    // Looked up here, while the lists hold the last sub-step's pairs: the listing then only
    // sorts the new ones.
    out.contact_at = out.found & (ManifoldSlot::contact_found | ManifoldSlot::recheck)
                         ? find_key(_contact_keys, out.contact.key_a, out.contact.key_b)
                         : ManifoldSlot::none;
    out.trigger_at = out.found & ManifoldSlot::trigger_found
                         ? find_key(_trigger_keys, out.trigger.key_a, out.trigger.key_b)
                         : ManifoldSlot::none;
}

u32 BulletScene::find_key(const std::vector<PairKey> &keys, u64 key_a, u64 key_b)
{
    auto it = std::lower_bound(keys.begin(), keys.end(), PairKey{key_a, key_b});
    return it != keys.end() && it->a == key_a && it->b == key_b ? u32(it - keys.begin()) : ManifoldSlot::none;
}

void BulletScene::add_step_impulses()
{
    // A pair's sum over the step adds each sub-step's manifolds in manifold order, after the
    // sub-steps before: the same sum whichever threads worked them out.
    _new_impulses.clear();
    for (const ManifoldSlot &slot : _slots) {
        if (!(slot.found & ManifoldSlot::impulse_found))
            continue;
        if (slot.sum_at != ManifoldSlot::none) {
            PairImpulse &sum = _impulses[slot.sum_at];
            if (sum.taken) {
                sum.normal += slot.impulse.normal;
                sum.friction += slot.impulse.friction;
            } else {
                // A pair of the last step's list: its sum starts again from zero.
                sum = {sum.key_a, sum.key_b, btVector3(0, 0, 0) + slot.impulse.normal,
                       btVector3(0, 0, 0) + slot.impulse.friction, true};
            }
        } else {
            _new_impulses.push_back(slot.impulse);
        }
    }
    if (_new_impulses.empty())
        return;
    // New pairs are few (most pushed in the last step too): sort them (a pair's manifolds kept in
    // their order), sum each pair's and merge them in.
    std::stable_sort(_new_impulses.begin(), _new_impulses.end());
    u32 out = 0;
    for (u32 i = 0; i < _new_impulses.size(); ++i) {
        const PairImpulse &p = _new_impulses[i];
        if (out && _new_impulses[out - 1].key_a == p.key_a && _new_impulses[out - 1].key_b == p.key_b) {
            _new_impulses[out - 1].normal += p.normal;
            _new_impulses[out - 1].friction += p.friction;
        } else {
            // From zero, as every sum: a lone -0 comes out +0.
            _new_impulses[out++] = {p.key_a, p.key_b, btVector3(0, 0, 0) + p.normal, btVector3(0, 0, 0) + p.friction,
                                    true};
        }
    }
    _new_impulses.resize(out);
    if (_impulses.empty()) {
        std::swap(_impulses, _new_impulses);
        return;
    }
    _merged_impulses.clear();
    std::merge(_impulses.begin(), _impulses.end(), _new_impulses.begin(), _new_impulses.end(),
               std::back_inserter(_merged_impulses));
    std::swap(_impulses, _merged_impulses);
}

bool BulletScene::pushed(u64 key_a, u64 key_b) const
{
    auto it = std::lower_bound(_impulses.begin(), _impulses.end(), PairImpulse{key_a, key_b, {}, {}});
    return it != _impulses.end() && it->key_a == key_a && it->key_b == key_b && it->taken;
}

void BulletScene::restart_impulses()
{
    // The pairs pushed in the step just reported stay listed, their sums to start again at
    // their next push: the next step's tasks find most of its pairs there, and only the new
    // ones are sorted in.
    u32 out = 0;
    for (const PairImpulse &p : _impulses)
        if (p.taken)
            _impulses[out++] = {p.key_a, p.key_b, btVector3(0, 0, 0), btVector3(0, 0, 0), false};
    _impulses.resize(out);
}

void BulletScene::collect_touching_shapes(const btPersistentManifold &m, BulletActor *a, BulletActor *b, PushSeen push,
                                          ManifoldSlot &out) const
{
    // Shape by shape: trigger shapes make a trigger pair (the trigger's actor first), the
    // shapes that may touch a contact pair.
    const bool reports = ((a->contact_flags | b->contact_flags) & (notify_on_start_touch | notify_on_end_touch)) != 0;
    const bool asleep = (!a->dynamic || !a->body->isActive()) && (!b->dynamic || !b->body->isActive());
    bool pushing = push == PushSeen::yes || asleep;
    const btTransform &ta = m.getBody0()->getWorldTransform(), &tb = m.getBody1()->getWorldTransform();
    bool trigger_found = false, contact_found = false;
    for (int k = 0; k < m.getNumContacts(); ++k) {
        const btManifoldPoint &p = m.getContactPoint(k);
        bool ta_trigger = trigger_child(a, p.m_index0) || a->trigger;
        bool tb_trigger = trigger_child(b, p.m_index1) || b->trigger;
        if (ta_trigger != tb_trigger) {
            BulletActor *trigger = ta_trigger ? a : b, *other = ta_trigger ? b : a;
            // Where the bodies are now: the solver was told this point is out of reach.
            f32 d = (ta * p.m_localPointA - tb * p.m_localPointB).dot(p.m_normalWorldOnB);
            if (!trigger_found && trigger->trigger_status && d <= touch_distance) {
                trigger_found = true;
                out.found |= ManifoldSlot::trigger_found;
                out.trigger = {trigger, other, trigger->order, other->order, from_bt(p.getPositionWorldOnB()), {}, {}};
            }
        } else if (!ta_trigger && reports && !contact_found && shapes_collide(a, p.m_index0, b, p.m_index1)) {
            f32 d = p.getDistance();
            if (d <= touch_distance && d > 0 && !pushing && push == PushSeen::unknown) {
                push = pushed(std::min(a->order, b->order), std::max(a->order, b->order)) ? PushSeen::yes
                                                                                           : PushSeen::no_before;
                pushing = push == PushSeen::yes;
            }
            if (d <= touch_distance && (d <= 0 || pushing)) {
                contact_found = true;
                BulletActor *first = a->order < b->order ? a : b, *second = first == a ? b : a;
                out.found |= ManifoldSlot::contact_found;
                out.contact = {first, second, first->order, second->order, from_bt(p.getPositionWorldOnB()), {}, {}};
            } else if (d <= touch_distance && push == PushSeen::no_before) {
                out.found |= ManifoldSlot::recheck;
            }
        }
    }
}

void BulletScene::collect_capsule_touch(const btPersistentManifold &m, ManifoldSlot &out) const
{
    // On a trigger shape whose groups pass the controller's.
    const bool actor_first = actor_of(m.getBody0()) != nullptr;
    BulletActor *a = actor_of(actor_first ? m.getBody0() : m.getBody1());
    BulletController *c = controller_of(actor_first ? m.getBody1() : m.getBody0());
    if (!a || !c)
        return;
    for (int k = 0; k < m.getNumContacts(); ++k) {
        const btManifoldPoint &p = m.getContactPoint(k);
        const ShapeRule *r = rule_of(a, actor_first ? p.m_index0 : p.m_index1);
        if (!a->trigger && (!r || !(r->flags & shape_trigger) || !groups_collide(r->groups, c->groups)))
            continue;
        if (p.getDistance() <= touch_distance) {
            out.found |= ManifoldSlot::trigger_found;
            out.trigger = {a, nullptr, a->order, c->order, from_bt(p.getPositionWorldOnB()), {}, {}, c};
            return;
        }
    }
}

void BulletScene::collect_controller_touch(const btPersistentManifold &m)
{
    const bool actor_first = actor_of(m.getBody0()) != nullptr;
    BulletActor *a = actor_of(actor_first ? m.getBody0() : m.getBody1());
    BulletController *c = controller_body_of(actor_first ? m.getBody1() : m.getBody0());
    if (!a)
        return;
    auto child = [&](const btManifoldPoint &p) { return actor_first ? p.m_index0 : p.m_index1; };
    if (c && controller_pushes(c, a))
        note_push(m, a, c, actor_first);
    if (!c || !(a->contact_flags & (notify_on_start_touch | notify_on_end_touch)))
        return;
    // As between two actors, the controller's body counting as one that does not sleep.
    const bool pushing = pushed(a->order, c->order) || !a->body->isActive();
    constexpr u32 off = shape_disable_collision | shape_disable_response | shape_trigger;
    for (int k = 0; k < m.getNumContacts(); ++k) {
        const btManifoldPoint &p = m.getContactPoint(k);
        const ShapeRule *r = rule_of(a, child(p));
        if (r && ((r->flags & off) || !groups_collide(r->groups, c->groups)))
            continue;
        const f32 d = p.getDistance();
        if (d <= touch_distance && (d <= 0 || pushing)) {
            _step_controller_contacts.push_back(
                {a, nullptr, a->order, c->order, from_bt(p.getPositionWorldOnB()), {}, {}, c});
            return;
        }
    }
}

void BulletScene::note_push(const btPersistentManifold &m, BulletActor *a, BulletController *c, bool actor_first)
{
    for (const BulletController::Push &p : c->pushing)
        if (p.actor == a)
            return;
    // The refused shapes' points are gone already (drop_refused_controller_points).
    for (int k = 0; k < m.getNumContacts(); ++k) {
        const btManifoldPoint &p = m.getContactPoint(k);
        if (p.getDistance() > touch_distance)
            continue;
        // The manifold's normal points from its second object at its first.
        const btVector3 normal = actor_first ? -p.m_normalWorldOnB : p.m_normalWorldOnB;
        c->pushing.push_back({a, actor_first ? p.getPositionWorldOnA() : p.getPositionWorldOnB(), normal});
        return;
    }
}

void BulletScene::collect_manifold_touch(const btPersistentManifold &m, BulletActor *a, BulletActor *b, PushSeen push,
                                         ManifoldSlot &out) const
{
    if (!a->rules.empty() || !b->rules.empty()) {
        collect_touching_shapes(m, a, b, push, out);
        return;
    }
    bool is_trigger = a->trigger != b->trigger; // trigger against trigger reports nothing
    if (!is_trigger && !((a->contact_flags | b->contact_flags) & (notify_on_start_touch | notify_on_end_touch)))
        return;
    if (is_trigger && !(a->trigger ? a->trigger_status : b->trigger_status))
        return;
    // Touching: a point within reach that overlaps or pushed in this step (a point a
    // little short of its surface that took no impulse has not been reached yet).
    bool pushing = !is_trigger && push == PushSeen::yes;
    // Asleep, nothing is solved: the pair keeps touching as it lay.
    const bool asleep = (!a->dynamic || !a->body->isActive()) && (!b->dynamic || !b->body->isActive());
    pushing = pushing || asleep;
    int first = -1;
    for (int k = 0; k < m.getNumContacts() && first < 0; ++k) {
        f32 d = m.getContactPoint(k).getDistance();
        if (d <= touch_distance && d > 0 && !pushing && !is_trigger && push == PushSeen::unknown) {
            push = pushed(std::min(a->order, b->order), std::max(a->order, b->order)) ? PushSeen::yes
                                                                                       : PushSeen::no_before;
            pushing = push == PushSeen::yes;
        }
        if (d <= touch_distance && (d <= 0 || pushing || is_trigger))
            first = k;
        else if (d <= touch_distance && push == PushSeen::no_before)
            out.found |= ManifoldSlot::recheck; // a point a push elsewhere in the pair would reach
    }
    if (first < 0)
        return;
    if (is_trigger ? b->trigger : a->order > b->order)
        std::swap(a, b);
    TouchPair pair{a, b, a->order, b->order, from_bt(m.getContactPoint(first).getPositionWorldOnB()), {}, {}};
    if (is_trigger) {
        out.found |= ManifoldSlot::trigger_found;
        out.trigger = pair;
    } else {
        out.found |= ManifoldSlot::contact_found;
        out.contact = pair;
    }
}

void BulletScene::list_touching(bool contacts)
{
    // The pairs touching at the last sub-step that touch again, in their order, beside this
    // sub-step's new ones, sorted (few: most pairs touch from sub-step to sub-step); each
    // pair's first manifold speaks for it. A pair on one side only began or ended.
    std::vector<TouchPair> &old = contacts ? _contacts : _triggers, &now = contacts ? _new_contacts : _new_triggers;
    const std::vector<u32> &again = contacts ? _contact_again : _trigger_again;
    std::vector<u32> &fresh = contacts ? _fresh_contacts : _fresh_triggers;
    const u32 began = contacts ? u32(notify_on_start_touch) : u32(trigger_on_enter);
    const u32 ended = contacts ? u32(notify_on_end_touch) : u32(trigger_on_leave);
    std::vector<TouchChange> &changes = contacts ? _contact_changes : _trigger_changes;
    const ManifoldSlot *slots = _slots.data();
    auto pair_of = [&](u32 at) -> const TouchPair & { return contacts ? slots[at].contact : slots[at].trigger; };
    std::stable_sort(fresh.begin(), fresh.end(), [&](u32 x, u32 y) { return pair_of(x) < pair_of(y); });
    now.clear();
    u32 i = 0, j = 0;
    while (i < old.size() || j < fresh.size()) {
        if (j < fresh.size() && (i == old.size() || pair_of(fresh[j]) < old[i])) {
            const TouchPair &p = pair_of(fresh[j++]);
            if (!now.empty() && now.back().same(p))
                continue; // a later manifold of a new pair
            now.push_back(p);
            changes.push_back({p, began, _sub_steps});
        } else {
            if (again[i] != ManifoldSlot::none)
                now.push_back(pair_of(again[i]));
            else
                changes.push_back({old[i], ended, _sub_steps});
            ++i;
        }
    }
    std::swap(old, now);
}

void BulletScene::pack_keys()
{
    // The lists the walks search, packed: the pairs' keys alone stay in a core's cache.
    auto pack = [](const auto &list, std::vector<PairKey> &keys) {
        keys.resize(list.size());
        for (size_t i = 0; i < list.size(); ++i)
            keys[i] = {list[i].key_a, list[i].key_b};
    };
    pack(_impulses, _impulse_keys);
    pack(_contacts, _contact_keys);
    pack(_triggers, _trigger_keys);
}

void BulletScene::ReportWatch::solve_begins(int manifolds)
{
    // Before any group is handed out: the slots stay put while the tasks write them.
    BulletScene &s = *scene;
    s._slots.resize(size_t(manifolds));
    if (++s._walk_stamp == 0) { // wrapped: no slot may pass for walked
        for (ManifoldSlot &slot : s._slots)
            slot.walked = 0;
        s._walk_stamp = 1;
    }
    s._walked_count.store(0, std::memory_order_relaxed);
    s._walk_open = true;
}

void BulletScene::ReportWatch::group_settled(btPersistentManifold *const *manifolds, int count)
{
    BulletScene &s = *scene;
    const int listed = s._dispatcher.getNumManifolds();
    int walked = 0;
    for (int k = 0; k < count; ++k) {
        const btPersistentManifold *m = manifolds[k];
        // A kinematic body settles after the solve, which may put it to sleep: its manifolds
        // wait for the end of the sub-step.
        if (m->getBody0()->isKinematicObject() || m->getBody1()->isKinematicObject())
            continue;
        const int i = m->m_index1a;
        if (i < 0 || i >= listed || s._dispatcher.getManifoldByIndexInternal(i) != m)
            continue;
        ManifoldSlot &slot = s._slots[size_t(i)];
        s.walk_manifold(*m, slot);
        slot.walked = s._walk_stamp;
        ++walked;
    }
    s._walked_count.fetch_add(walked, std::memory_order_relaxed);
}

void BulletScene::note_touches()
{
    ++_sub_steps;
    // Each manifold by itself into a slot of its own: those of the groups the solve settled
    // by the tasks that solved them, the rest here (on the step's workers when they are
    // many); then, in manifold order, the sums are added to the step's, the controllers'
    // manifolds taken in their turn and the touching pairs listed.
    const int manifolds = _dispatcher.getNumManifolds();
    struct Loop final : btIParallelForBody {
        const BulletScene *scene;
        ManifoldSlot *out;
        const u32 *only; // the manifolds to walk, or null: all
        void forLoop(int begin, int end) const override
        {
            for (int k = begin; k < end; ++k) {
                const int i = only ? int(only[k]) : k;
                scene->walk_manifold(*scene->_dispatcher.getManifoldByIndexInternal(i), out[i]);
            }
        }
    } loop;
    loop.scene = this;
    loop.only = nullptr;
    int left = manifolds;
    if (_walk_open) {
        _walk_open = false;
        left = 0;
        if (_walked_count.load(std::memory_order_relaxed) != manifolds) {
            _unwalked.clear();
            for (int i = 0; i < manifolds; ++i)
                if (_slots[size_t(i)].walked != _walk_stamp)
                    _unwalked.push_back(u32(i));
            left = int(_unwalked.size());
            loop.only = _unwalked.data();
        }
    } else {
        _slots.resize(size_t(manifolds));
    }
    loop.out = _slots.data();
    if (left)
        btParallelFor(0, left, 128, loop);
    add_step_impulses();
    _contact_again.assign(_contacts.size(), ManifoldSlot::none);
    _trigger_again.assign(_triggers.size(), ManifoldSlot::none);
    _fresh_contacts.clear();
    _fresh_triggers.clear();
    for (int i = 0; i < manifolds; ++i) {
        ManifoldSlot &slot = _slots[size_t(i)];
        if (slot.found & (ManifoldSlot::recheck | ManifoldSlot::of_controller)) {
            const btPersistentManifold &m = *_dispatcher.getManifoldByIndexInternal(i);
            if (slot.found & ManifoldSlot::recheck) {
                // Every sum of this sub-step is in now: whether another manifold pushed the
                // pair.
                BulletActor *a = actor_of(m.getBody0()), *b = actor_of(m.getBody1());
                if (pushed(slot.contact.key_a, slot.contact.key_b)) {
                    const u32 contact_at = slot.contact_at, trigger_at = slot.trigger_at;
                    slot.found &= ManifoldSlot::impulse_found;
                    collect_manifold_touch(m, a, b, PushSeen::yes, slot);
                    slot.contact_at = contact_at;
                    slot.trigger_at = trigger_at;
                }
            }
            if (slot.found & ManifoldSlot::of_controller)
                collect_controller_touch(m);
        }
        if (slot.found & ManifoldSlot::contact_found) {
            if (slot.contact_at == ManifoldSlot::none)
                _fresh_contacts.push_back(u32(i));
            else if (_contact_again[slot.contact_at] == ManifoldSlot::none)
                _contact_again[slot.contact_at] = u32(i);
        }
        if (slot.found & ManifoldSlot::trigger_found) {
            if (slot.trigger_at == ManifoldSlot::none)
                _fresh_triggers.push_back(u32(i));
            else if (_trigger_again[slot.trigger_at] == ManifoldSlot::none)
                _trigger_again[slot.trigger_at] = u32(i);
        }
    }
    list_touching(true);
    list_touching(false);
}

void BulletScene::note_controller_touches()
{
    // A controller moves once a step and its body stands where the move put it for the
    // whole step, shoving what it walks against ahead of it: its touches count by the step
    // (touched in any sub-step), diffed against the step's before.
    std::vector<TouchPair> &now = _step_controller_contacts;
    std::sort(now.begin(), now.end());
    now.erase(std::unique(now.begin(), now.end(), [](const TouchPair &x, const TouchPair &y) { return x.same(y); }),
              now.end());
    diff_touching(_controller_contacts, now, notify_on_start_touch, notify_on_end_touch, 0, _contact_changes);
    std::swap(_controller_contacts, now);
    now.clear();
    for (BulletController *c : _controllers) {
        // In creation order, as every report, whatever order the manifolds came in.
        std::sort(c->pushing.begin(), c->pushing.end(),
                  [](const BulletController::Push &x, const BulletController::Push &y) {
                      return x.actor->order < y.actor->order;
                  });
        std::swap(c->pushed, c->pushing);
        c->pushing.clear();
    }
}

void BulletScene::pair_forces(TouchPair &p) const
{
    // The impulses of every sub-step since the last fetch over their time.
    const f32 inverse_time = _sub_steps ? 1.0f / (f32(_sub_steps) * _desc.sub_step_s) : 0.0f;
    btVector3 normal(0, 0, 0), friction(0, 0, 0);
    auto it = std::lower_bound(_impulses.begin(), _impulses.end(), PairImpulse{p.key_a, p.key_b, {}, {}});
    if (it != _impulses.end() && it->key_a == p.key_a && it->key_b == p.key_b && it->taken) {
        normal = it->normal;
        friction = it->friction;
    }
    p.normal_force = from_bt(normal * inverse_time);
    p.friction_force = from_bt(friction * inverse_time);
}

void BulletScene::report_touches(std::vector<TouchChange> &changes, const std::vector<TouchPair> &touching,
                                 bool triggers)
{
    ISceneCallbacks *cb = _desc.callbacks;
    auto trigger = [&](const TouchPair &p, u32 bit) {
        if (!(p.a->trigger_status & bit))
            return;
        if (p.controller)
            cb->on_controller_trigger(p.a, p.controller, bit);
        else
            cb->on_trigger(p.a, p.b, bit);
    };
    auto contact = [&](TouchPair p, u32 bits) {
        bits &= p.a->contact_flags | (p.b ? p.b->contact_flags : 0u);
        if (!bits)
            return;
        pair_forces(p);
        ContactPair pair;
        pair.actors[0] = p.a;
        pair.actors[1] = p.b;
        pair.controller = p.controller;
        pair.has_point = true;
        pair.point = p.point;
        pair.normal_force = p.normal_force;
        pair.friction_force = p.friction_force;
        cb->on_contact(pair, bits);
    };
    // By pair: the changes of the sub-steps in their order (they alternate), beside the
    // pairs touching now; a trigger pair touching now that did not change stays.
    std::sort(changes.begin(), changes.end());
    u32 i = 0, j = 0;
    while (i < changes.size() || j < touching.size()) {
        if (j == touching.size() || (i < changes.size() && !(touching[j] < changes[i].pair))) {
            u32 k = i + 1;
            while (k < changes.size() && changes[k].pair.same(changes[i].pair))
                ++k;
            if (j < touching.size() && touching[j].same(changes[i].pair))
                ++j;
            // The first change says how the step found the pair; the last, when it is the
            // other one, how the step leaves it.
            const TouchChange &first = changes[i], &last = changes[k - 1];
            if (triggers) {
                trigger(first.pair, first.bit);
                if (last.bit != first.bit)
                    trigger(last.pair, last.bit);
            } else if (first.bit == notify_on_start_touch && last.bit == notify_on_end_touch) {
                contact(first.pair, notify_on_start_touch | notify_on_end_touch); // within the step
            } else {
                contact(first.pair, first.bit);
                if (last.bit != first.bit)
                    contact(last.pair, last.bit);
            }
            i = k;
        } else {
            if (triggers)
                trigger(touching[j], trigger_on_stay);
            ++j;
        }
    }
}

} // namespace bullet
} // namespace tallow::px
