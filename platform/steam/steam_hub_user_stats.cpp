// The stand-in's user statistics and achievements (see steam_platform.h for the
// behaviours).
#include "platform/steam/steam_hub_internal.h"

#include <algorithm>
#include <cstring>

namespace tallow::steam {

using Lock = std::lock_guard<std::recursive_mutex>;

// Looks up the current user's record in the hub's user map and returns null when the hub has no
// record for that user. Every caller in this file holds the hub mutex while it reads the map.
UserData *user_data(Context *c)
{
    auto it = c->hub->users.find(c->user);
    return it == c->hub->users.end() ? nullptr : &it->second;
}

bool UserStats::request_current_stats()
{
    if (!usable(_context))
        return false;
    HubState &hub = *_context->hub;
    Lock lock(hub.mutex);
    // The call is counted before any fault is taken, so the counter also includes calls that fail
    // or post nothing.
    hub.counters[u32(Call::RequestCurrentStats)]++;
    Fault fault = Fault::ZeroHandle;
    // An injected fault picks the outcome. ZeroHandle fails at once, and Withhold reports success
    // but posts nothing, so the received callback never runs. Any other fault falls through to the
    // normal post.
    const bool faulted = take_fault(hub, Call::RequestCurrentStats, &fault);
    if (faulted && fault == Fault::ZeroHandle)
        return false;
    if (faulted && fault == Fault::Withhold)
        return true; // never received
    UserStatsReceived r{game_id(hub), result_ok};
    // The folder keeps the user's statistics between runs; a file that does not read is
    // not received, so nothing is stored over it.
    if (hub.folder && !folder_load_stats(hub, _context->user, user_data(_context)))
        r.result = result_fail;
    post(*_context, callback_user_stats_received, &r, sizeof(r));
    return true;
}

bool UserStats::get_achievement(const char *name, bool *out_achieved)
{
    *out_achieved = false;
    if (!usable(_context) || !name)
        return false;
    Lock lock(_context->hub->mutex);
    if (!_context->stats_received || !_context->hub->achievements_schema.count(name))
        return false;
    UserData *u = user_data(_context);
    auto it = u->achievements.find(name);
    *out_achieved = it != u->achievements.end() && it->second;
    return true;
}

bool UserStats::set_achievement(const char *name)
{
    if (!usable(_context) || !name)
        return false;
    HubState &hub = *_context->hub;
    Lock lock(hub.mutex);
    hub.counters[u32(Call::SetAchievement)]++;
    Fault fault = Fault::ZeroHandle;
    // Any injected fault, whatever its kind, fails the set before the received and schema checks.
    if (take_fault(hub, Call::SetAchievement, &fault))
        return false;
    if (!_context->stats_received || !hub.achievements_schema.count(name))
        return false;
    UserData *u = user_data(_context);
    // Only an achievement that was not already true is queued for UserAchievementStored, so
    // setting it twice queues it once.
    if (!u->achievements[name])
        _context->pending_achievements.insert(name);
    u->achievements[name] = true;
    return true;
}

bool UserStats::get_stat(const char *name, i32 *out_value)
{
    *out_value = 0;
    if (!usable(_context) || !name)
        return false;
    Lock lock(_context->hub->mutex);
    if (!_context->stats_received || !_context->hub->stats_schema.count(name))
        return false;
    *out_value = user_data(_context)->stats[name];
    return true;
}

bool UserStats::set_stat(const char *name, i32 value)
{
    if (!usable(_context) || !name)
        return false;
    HubState &hub = *_context->hub;
    Lock lock(hub.mutex);
    hub.counters[u32(Call::SetStat)]++;
    Fault fault = Fault::ZeroHandle;
    if (take_fault(hub, Call::SetStat, &fault))
        return false;
    if (!_context->stats_received || !hub.stats_schema.count(name))
        return false;
    user_data(_context)->stats[name] = value;
    return true;
}

bool UserStats::store_stats()
{
    if (!usable(_context))
        return false;
    HubState &hub = *_context->hub;
    Lock lock(hub.mutex);
    hub.counters[u32(Call::StoreStats)]++;
    Fault fault = Fault::ZeroHandle;
    const bool faulted = take_fault(hub, Call::StoreStats, &fault);
    if (faulted && fault == Fault::ZeroHandle)
        return false;
    // A ZeroHandle fault fails before this check. A Withhold fault is acted on only after it: it
    // drops the queued achievements, posts nothing and still returns true.
    if (!_context->stats_received)
        return false;
    if (faulted && fault == Fault::Withhold) {
        _context->pending_achievements.clear();
        return true;
    }
    for (const std::string &name : _context->pending_achievements) {
        UserAchievementStored a{};
        a.game_id = game_id(hub);
        // The name is copied up to the field's 128 bytes with no terminator when it fills the
        // field. For example, a 200-byte name keeps only its first 128 bytes.
        memcpy(a.name, name.c_str(), std::min<size_t>(name.size(), sizeof(a.name)));
        post(*_context, callback_user_achievement_stored, &a, sizeof(a));
    }
    _context->pending_achievements.clear();
    // A ResultFail fault still posts every queued achievement but reports the store as failed and
    // skips the folder write.
    bool stored = !(faulted && fault == Fault::ResultFail);
    if (stored && hub.folder)
        stored = folder_store_stats(hub, _context->user, *user_data(_context));
    UserStatsStored s{game_id(hub), stored ? result_ok : result_fail};
    post(*_context, callback_user_stats_stored, &s, sizeof(s));
    return true;
}

bool UserStats::reset_all_stats(bool achievements_too)
{
    if (!usable(_context))
        return false;
    Lock lock(_context->hub->mutex);
    if (!_context->stats_received)
        return false;
    UserData *u = user_data(_context);
    // Only the in-memory values are cleared. Nothing is posted, pending_achievements stays as it
    // is, and the folder changes only at a later store_stats.
    u->stats.clear();
    if (achievements_too)
        u->achievements.clear();
    return true;
}

} // namespace tallow::steam
