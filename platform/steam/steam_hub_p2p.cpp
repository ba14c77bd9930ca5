// The stand-in's peer-to-peer datagrams: sessions, datagrams held for a session, the unread
// datagrams of open sessions, and their bounds and ages (steam_platform.h states the rules).
// Any process on this machine may send to a folder hub's endpoint under any sender id, so
// every set here that a sender can grow is bounded, and what waits unread grows old and goes.
#include "platform/steam/steam_hub_internal.h"

#include <algorithm>
#include <chrono>
#include <cstring>

namespace tallow::steam {

using Lock = std::lock_guard<std::recursive_mutex>;

f64 hub_now(HubState &hub)
{
    if (hub.manual_clock)
        return hub.manual_now_s;
    using namespace std::chrono;
    return duration<f64>(steady_clock::now().time_since_epoch()).count();
}

namespace {

void push_unread(Context &c, Packet &&p)
{
    if (c.unread >= max_unread_datagrams) {
        // The channel with the most waiting gives up its oldest: a flood on a channel nobody
        // reads pushes out its own datagrams, never those of a channel that is read.
        auto fullest = std::max_element(c.inbox.begin(), c.inbox.end(),
                                        [](const auto &a, const auto &b) { return a.second.size() < b.second.size(); });
        fullest->second.pop_front();
        c.unread--;
        if (fullest->second.empty())
            c.inbox.erase(fullest);
    }
    c.inbox[p.channel].push_back(std::move(p));
    c.unread++;
}

/// Opens the session with `remote` (or marks it active), closing the one idle longest when
/// all are taken; the datagrams held for `remote` become readable.
void open_session(Context &c, u64 remote)
{
    const f64 now = hub_now(*c.hub);
    auto it = c.sessions.find(remote);
    if (it != c.sessions.end()) {
        it->second = now;
        return;
    }
    if (c.sessions.size() >= max_p2p_sessions) {
        auto idle = std::min_element(c.sessions.begin(), c.sessions.end(),
                                     [](const auto &a, const auto &b) { return a.second < b.second; });
        c.sessions.erase(idle);
    }
    c.sessions[remote] = now;
    c.requested.erase(remote); // answered
    auto held = c.held.find(remote);
    if (held == c.held.end())
        return;
    for (Packet &p : held->second)
        push_unread(c, std::move(p));
    c.held.erase(held);
}

void drop_old(std::deque<Packet> &queue, f64 oldest_kept_s, u32 *count)
{
    while (!queue.empty() && queue.front().arrived_s < oldest_kept_s) {
        queue.pop_front();
        if (count)
            (*count)--;
    }
}

} // namespace

void p2p_arrive(Context &to, u64 sender, u32 channel, const u8 *bytes, u32 size)
{
    Packet p;
    p.sender = sender;
    p.channel = channel;
    p.arrived_s = hub_now(*to.hub);
    p.bytes.assign(bytes, bytes + size);
    auto session = to.sessions.find(sender);
    if (session != to.sessions.end()) {
        session->second = p.arrived_s;
        push_unread(to, std::move(p));
        return;
    }
    if (!to.held.count(sender) && to.held.size() >= max_held_senders) {
        // A waiting sender (the lowest id) makes room; a later packet asks for its session again.
        to.requested.erase(to.held.begin()->first);
        to.held.erase(to.held.begin());
    }
    auto &held = to.held[sender];
    held.push_back(std::move(p));
    if (held.size() > max_held_per_sender)
        held.pop_front();
    if (to.requested.insert(sender).second) {
        P2PSessionRequest request{sender};
        post(to, callback_p2p_session_request, &request, sizeof(request));
    }
}

void p2p_expire(Context &c)
{
    const f64 now = hub_now(*c.hub);
    for (auto it = c.inbox.begin(); it != c.inbox.end();) {
        drop_old(it->second, now - p2p_unread_lifetime_s, &c.unread);
        it = it->second.empty() ? c.inbox.erase(it) : std::next(it);
    }
    for (auto it = c.held.begin(); it != c.held.end();) {
        drop_old(it->second, now - p2p_unread_lifetime_s, nullptr);
        if (it->second.empty()) {
            c.requested.erase(it->first); // a later datagram asks again
            it = c.held.erase(it);
        } else {
            ++it;
        }
    }
    std::erase_if(c.sessions, [&](const auto &s) { return now - s.second > p2p_session_idle_s; });
}

void p2p_clear(Context &c)
{
    c.inbox.clear();
    c.unread = 0;
    c.sessions.clear();
    c.held.clear();
    c.requested.clear();
    c.has_reordered = false;
}

bool Networking::send_p2p_packet(u64 remote, const void *data, u32 size, u32, u32 channel)
{
    if (!usable(_context) || size > max_p2p_bytes || (size > 0 && !data))
        return false;
    HubState &hub = *_context->hub;
    Lock lock(hub.mutex);
    hub.counters[u32(Call::SendP2P)]++;
    Fault fault = Fault::ZeroHandle;
    if (take_fault(hub, Call::SendP2P, &fault))
        return false;
    open_session(*_context, remote); // sending to a peer accepts its session
    const u8 *bytes = static_cast<const u8 *>(data);
    std::uniform_real_distribution<f32> roll(0.0f, 1.0f);
    if (hub.p2p.loss > 0 && roll(hub.random) < hub.p2p.loss)
        return true;
    Context *to = find_context(hub, remote);
    if (!to)
        return hub.folder && folder_send(hub, *_context, remote, channel, data, size);
    const bool duplicate = hub.p2p.duplicate > 0 && roll(hub.random) < hub.p2p.duplicate;
    if (hub.p2p.reorder > 0 && !to->has_reordered && roll(hub.random) < hub.p2p.reorder) {
        to->reordered.sender = _context->user;
        to->reordered.channel = channel;
        to->reordered.bytes.assign(bytes, bytes + size);
        to->has_reordered = true;
        return true;
    }
    p2p_arrive(*to, _context->user, channel, bytes, size);
    if (duplicate)
        p2p_arrive(*to, _context->user, channel, bytes, size);
    if (to->has_reordered) {
        to->has_reordered = false;
        Packet late = std::move(to->reordered);
        p2p_arrive(*to, late.sender, late.channel, late.bytes.data(), u32(late.bytes.size()));
    }
    return true;
}

bool Networking::read_p2p_packet(void *buffer, u32 capacity, u32 *out_size, u64 *out_remote, u32 channel)
{
    if (!usable(_context))
        return false;
    HubState &hub = *_context->hub;
    Lock lock(hub.mutex);
    if (hub.folder)
        folder_receive(hub, *_context, p2p_arrive);
    auto queue = _context->inbox.find(channel);
    if (queue == _context->inbox.end())
        return false;
    drop_old(queue->second, hub_now(hub) - p2p_unread_lifetime_s, &_context->unread);
    bool found = false;
    while (!found && !queue->second.empty()) {
        Packet p = std::move(queue->second.front());
        queue->second.pop_front();
        _context->unread--;
        if (p.bytes.size() > capacity)
            continue; // never report more than fits
        if (!p.bytes.empty())
            memcpy(buffer, p.bytes.data(), p.bytes.size());
        *out_size = u32(p.bytes.size());
        *out_remote = p.sender;
        found = true;
    }
    if (queue->second.empty())
        _context->inbox.erase(queue);
    return found;
}

bool Networking::accept_p2p_session_with_user(u64 remote)
{
    if (!usable(_context))
        return false;
    Lock lock(_context->hub->mutex);
    open_session(*_context, remote);
    return true;
}

} // namespace tallow::steam
