// Channels, timers and the IConnection operations; the datagram and reliability steps
// are in connection_reliability.cpp.
#include "network/connection.h"

#include "foundation/log.h"
#include "foundation/memory/memory_globals.h"
#include "network/connection_internal.h"

#include <cmath>

namespace tallow::network {

// Any value outside the five named ones falls through to "unknown".
const char *to_string(PacketStatus status)
{
    switch (status) {
    case PacketStatus::NotSent: return "not sent";
    case PacketStatus::Sent: return "sent";
    case PacketStatus::Acknowledged: return "acknowledged";
    case PacketStatus::Resent: return "resent";
    case PacketStatus::Expired: return "expired";
    }
    return "unknown";
}

// The rings are sized from the settings and the packet buffer is the connection's shared one.
// Whether the rings got their memory is checked by make_channel through is_valid, not here.
Channel::Channel(u64 peer_id, ITransport &transport_ref, u8 *packet_buffer, Allocator &allocator,
                 const ConnectionSettings &settings)
    : peer(peer_id), transport(&transport_ref), packet(packet_buffer), resend(allocator, settings.resend_ring_bytes),
      received(allocator, settings.receive_ring_bytes), heap(allocator)
{
}

Connection::Connection(ITransport &transport, Allocator &parent, const ConnectionSettings &settings)
    : _allocator("connection", parent), _transport(transport), _settings(settings), _channels(_allocator)
{
}

// Channels are owned by the connection and freed through the allocator that made them.
Connection::~Connection()
{
    for (Channel *channel : _channels)
        delete_with_allocator(_allocator, channel);
}

// Linear search by peer id. A Send use marks the found channel as sent on, which takes it out of
// pick_victim's ranks 0 and 3 and out of update's unconfirmed drop. A peer the transport knows
// gets a channel on any use, a Query included.
Channel *Connection::find_channel(u64 peer, Use use)
{
    for (Channel *channel : _channels)
        if (channel->peer == peer) {
            if (use == Use::Send)
                channel->sent_to = 1;
            return channel;
        }
    if (!_transport.has_peer(peer))
        return nullptr;
    return make_channel(peer, use);
}

i32 Connection::pick_victim(u64 source) const
{
    // Room is made from channels nobody relies on, in this order: one that never sent an
    // acceptable datagram, one that never acknowledged anything this side sent (it may well
    // not hear us: a made-up id), one this side sent on that has not answered for the life
    // of an unconfirmed channel, then the longest silent one this side never sent on. Within
    // the first three the oldest goes first. A channel whose peer acknowledged our datagrams
    // and that keeps being heard, or that this side sent on and that answers, stays.
    i32 victim = -1;
    // Rank 4 means a channel that stays. Starting here means the comparison below accepts only
    // ranks 0 to 3, and the function returns -1 when every candidate ranks 4.
    u32 victim_rank = 4;
    f32 victim_score = 0;
    for (u32 i = 0; i < _channels.size(); ++i) {
        const Channel &c = *_channels[i];
        // With a source given, only that sender's channels are candidates, so the per-source cap
        // never evicts another sender's channel.
        if (source && c.source != source)
            continue;
        u32 rank = 4;
        f32 score = c.age;
        if (!c.greeted && !c.sent_to)
            rank = c.confirmed ? 1 : 0;
        else if (!c.greeted && c.age > _settings.unconfirmed_channel_s)
            rank = 2;
        else if (!c.sent_to && c.heard_timer > 2.0f) {
            rank = 3;
            score = c.heard_timer;
        }
        // Lower rank wins. Ties within ranks 0-3 go to the higher score, which is the age for
        // ranks 0-2 and heard_timer for rank 3. For example, of two rank-2 channels aged 7 s and 9
        // s, the 9 s one is picked.
        if (rank < victim_rank || (rank == victim_rank && rank < 4 && score > victim_score)) {
            victim = i32(i);
            victim_rank = rank;
            victim_score = score;
        }
    }
    return victim;
}

Channel *Connection::make_channel(u64 peer, Use use)
{
    // Only a receive ties a new channel to the transport's last source. Sends and queries get
    // source 0, which skips the per-source count entirely.
    const u64 source = use == Use::Receive ? _transport.last_source() : 0;
    if (source) {
        u32 same = 0;
        for (const Channel *c : _channels)
            same += c->source == source;
        // At the per-source cap one of this source's own channels is evicted first. That eviction
        // also lowers the total, so the check below may then pass without a second eviction.
        if (same >= _settings.max_channels_per_source) {
            const i32 victim = pick_victim(source);
            if (victim < 0) {
                // The post-increment makes this test true only on the first refusal, so later ones
                // are only counted.
                if (_stats.dropped_source_limit++ == 0)
                    log_message("network", "%u channels already made by one sender; datagram from peer %llx refused "
                                           "(further ones are counted)",
                                _settings.max_channels_per_source, (unsigned long long)peer);
                return nullptr;
            }
            drop_channel(u32(victim));
        }
    }
    if (_channels.size() >= _settings.max_channels) {
        const i32 victim = pick_victim(0);
        if (victim < 0) {
            if (_stats.dropped_channel_limit++ == 0)
                log_message("network", "%u channels in use; %s peer %llx refused (further ones are counted)",
                            _settings.max_channels, use == Use::Receive ? "datagram from" : "channel to",
                            (unsigned long long)peer);
            return nullptr;
        }
        drop_channel(u32(victim));
    }
    // The pending heap's 64 entries are reserved up front, so later pushes within that bound take
    // no memory.
    Channel *channel = make_new<Channel>(_allocator, peer, _transport, _packet, _allocator, _settings);
    if (channel)
        channel->heap.reserve(64);
    // Any part that failed (object, either ring, heap reserve, or the array push) discards the
    // whole channel.
    if (!channel || !channel->resend.is_valid() || !channel->received.is_valid() || channel->heap.capacity() < 64 ||
        !_channels.push_back(channel)) {
        log_message("network", "no memory for a channel to peer %llx; datagrams to and from it are dropped",
                    (unsigned long long)peer);
        delete_with_allocator(_allocator, channel);
        return nullptr;
    }
    // A channel made for a send counts as sent on from the start, so update never drops it as
    // unconfirmed.
    channel->sent_to = use == Use::Send;
    channel->source = source;
    return channel;
}

void Connection::drop_channel(u32 index)
{
    if (_stats.channels_dropped++ == 0)
        log_message("network", "channel to peer %llx dropped: it never heard us, or was silent and unused here "
                               "(further ones are counted)",
                    (unsigned long long)_channels[index]->peer);
    delete_with_allocator(_allocator, _channels[index]);
    // Erasing shifts every later channel down one index.
    _channels.erase(index);
}

u32 Connection::send(u64 peer, u32 reliable, const void *bytes, u32 size)
{
    Channel *channel = find_channel(peer, Use::Send);
    if (!channel || channel->broken)
        return 0;
    // A nonzero size with null bytes is refused, while a zero size with null bytes is passed on to
    // queue.
    const u32 limit = reliable ? max_reliable_payload_bytes : max_payload_bytes;
    if (size > limit || (size && !bytes)) {
        ++_stats.sends_refused;
        log_message("network", "send of %u %s bytes to peer %llx refused: a datagram carries at most %u", size,
                    reliable ? "reliable" : "unreliable", (unsigned long long)peer, limit);
        return 0;
    }
    ChannelOps ops{*this, *channel};
    if (!ops.queue(reliable != 0, bytes, size))
        return 0;
    // A failed queue also returns 0, which the caller cannot tell apart from sequence 0.
    return channel->next_sequence;
}

PacketStatus Connection::status(u64 peer, u32 sequence)
{
    Channel *channel = find_channel(peer);
    if (!channel || channel->broken)
        return PacketStatus::Expired;
    // status_count is the next sequence to be sent, so anything at or after it has not gone out
    // yet.
    if (!sequence_before(sequence, channel->status_count))
        return PacketStatus::NotSent;
    // The status slots are indexed by the low 10 bits of the sequence. For example, with
    // status_count 2000, sequence 976 still reads its own slot (2000 has not overwritten it),
    // while 975 is 1025 behind and Expired.
    if (channel->status_count - sequence >= 1025)
        return PacketStatus::Expired;
    return PacketStatus(channel->status[sequence & 0x3FF]);
}

bool Connection::acked(u64 peer, u32 sequence)
{
    Channel *channel = find_channel(peer);
    if (!channel || channel->broken)
        return false;
    // True only when the acknowledgement point lies strictly after `sequence`.
    return sequence_difference(channel->acknowledged, sequence) > 0;
}

void Connection::update(f32 dt_s)
{
    // A negative, NaN or huge step would wrap the clock arithmetic; an hour covers any
    // real frame.
    if (!(dt_s >= 0.0f))
        dt_s = 0.0f;
    if (dt_s > 3600.0f)
        dt_s = 3600.0f;
    // Walks backwards because drop_channel erases at i and shifts the later entries.
    for (u32 i = _channels.size(); i-- > 0;) {
        Channel &c = *_channels[i];
        c.age += dt_s;
        c.heard_timer += dt_s;
        // age and heard_timer run before the broken check, so a broken channel that was never
        // confirmed or sent on is dropped here too.
        if (!c.confirmed && !c.sent_to && c.age > _settings.unconfirmed_channel_s) {
            drop_channel(i);
            continue;
        }
        if (c.broken)
            continue;
        // The resend timer runs only while something awaits acknowledgement: reliable bytes in the
        // resend ring, or resend_unacknowledged_datagrams or more datagrams sent since
        // resend_floor.
        if (!c.resend.is_empty() || c.datagrams_sent - c.resend_floor >= resend_unacknowledged_datagrams)
            c.resend_timer += dt_s;
        c.send_timer += dt_s;
        c.request_round_timer += dt_s;
        c.ping_timer += dt_s;
        c.silence_timer += dt_s;
        // The sub-millisecond remainder carries over between steps. For example, 60 frames of 16.7
        // ms add 1002 ms rather than the 960 that flooring each frame would give. The u16 clock
        // wraps every 65536 ms.
        const f32 milliseconds = dt_s * 1000.0f + c.millisecond_fraction;
        const f32 whole = std::floor(milliseconds);
        c.millisecond_clock = u16(c.millisecond_clock + u32(whole));
        c.millisecond_fraction = milliseconds - whole;
    }
}

void Connection::receive(const ReceiveHandler &handler)
{
    const ReceiveHandler local = handler; // the function works on its own copy of the context
    const u8 *bytes = nullptr;
    u32 size = 0;
    u64 peer = 0;
    while (_transport.receive(&bytes, &size, &peer)) {
        ++_stats.datagrams_received;
        // A Receive use lets a new channel count against the transport's last source.
        Channel *channel = find_channel(peer, Use::Receive);
        if (!channel) {
            if (_transport.has_peer(peer)) // refused at the channel cap, counted there
                continue;
            if (_stats.dropped_unknown_peer++ == 0)
                log_message("network", "datagram from unknown peer %llx dropped", (unsigned long long)peer);
            continue;
        }
        if (channel->broken) {
            ++_stats.dropped_broken_channel;
            continue;
        }
        ChannelOps{*this, *channel}.receive_packet(bytes, size, local);
    }
}

void Connection::flush()
{
    for (Channel *channel : _channels) {
        Channel &c = *channel;
        // Broken channels never send, and a channel whose period has not elapsed waits for a later
        // flush.
        if (c.broken || c.send_timer < send_period_s)
            continue;
        ChannelOps ops{*this, c};
        // The period keeps its phase, so frames that do not divide it still give one
        // datagram per period on average; after a longer pause it starts afresh rather
        // than sending a burst.
        c.send_timer -= send_period_s;
        // With a period of 0.03 s, a timer of 0.05 keeps 0.02 of phase. A timer of 0.08 still
        // holds 0.05, which is a period or more, so it restarts at 0.
        if (c.send_timer >= send_period_s)
            c.send_timer = 0;
        // The answer and request budgets are per period, so they reset here.
        c.answers_this_period = 0;
        c.requests_this_period = 0;
        if (c.silence_timer > broken_silence_s) {
            // Breaking is final for the channel; it neither sends nor receives afterwards.
            ops.break_channel("no pong for 60 seconds");
            continue;
        }
        if (c.silence_timer > ping_silence_s && c.ping_timer > ping_period_s) {
            const u8 ping = u8(ControlType::Ping);
            // If the one-byte ping cannot be queued, the channel skips this period, and ping_timer
            // is left running so the ping is tried again next period.
            if (!ops.queue(false, &ping, 1))
                continue;
            c.ping_timer = 0;
        }
        // Gaps still missing are asked for again even while the peer sends nothing new.
        if (!ops.request_gaps())
            continue;
        const bool in_flight =
            !c.resend.is_empty() || c.datagrams_sent - c.resend_floor >= resend_unacknowledged_datagrams;
        if (in_flight && c.resend_timer > c.resend_interval) {
            ops.resend_all();
            // resend_all can break the channel, so the channel is checked again before anything
            // more is sent.
            if (c.broken)
                continue;
        }
        // With nothing queued and no acknowledgement owed, no datagram goes out this period.
        if (c.reliable_length == 0 && c.unreliable_length == 0 && !c.ack_needed)
            continue;
        ops.send_packet();
    }
}

bool Connection::handle_control_message(u64 peer, u32 type, BitReader &reader)
{
    // A Query lookup, so a control message from a peer the transport knows can create that peer's
    // channel.
    Channel *channel = find_channel(peer);
    if (!channel || channel->broken)
        return false;
    return ChannelOps{*this, *channel}.handle_control(type, reader);
}

u32 Connection::reliable_free(u64 peer)
{
    Channel *channel = find_channel(peer);
    if (!channel || channel->broken)
        return 0;
    u64 free = channel->resend.free_bytes();
    // Reliable bytes already queued will open a record of their own, so they count with their
    // header.
    const u64 queued = channel->reliable_length ? channel->reliable_length + resend_record_head : 0;
    // One more header is reserved for the record the next send may open. The result is 0, not a
    // wrapped value, when the ring holds no more than that.
    free = free > queued + resend_record_head ? free - queued - resend_record_head : 0;
    return u32(free);
}

u32 Connection::reliable_space(u64 peer)
{
    const u32 free = reliable_free(peer);
    // Clamped to what one datagram's reliable part can carry.
    return free < max_reliable_payload_bytes ? free : max_reliable_payload_bytes;
}

bool Connection::is_broken(u64 peer)
{
    Channel *channel = find_channel(peer);
    return channel && channel->broken;
}

f32 Connection::silence_s(u64 peer)
{
    // A plain search instead of find_channel, so asking never creates a channel.
    for (const Channel *channel : _channels)
        if (channel->peer == peer)
            return channel->heard_timer;
    return 0;
}

bool Connection::receive_point(u64 peer, u32 *out_expected)
{
    // Never creates a channel; `out_expected` is left untouched when this returns false.
    for (const Channel *channel : _channels)
        if (channel->peer == peer) {
            *out_expected = channel->expected;
            return true;
        }
    return false;
}

bool Connection::validate() const
{
    for (const Channel *channel : _channels) {
        const Channel &c = *channel;
        // Queued reliable and unreliable bytes must fit one datagram together.
        if (c.reliable_length > max_reliable_payload_bytes || c.unreliable_length > max_payload_bytes ||
            c.reliable_length + c.unreliable_length > max_payload_bytes)
            return false;
        // One status slot is written per sequence sent, so status_count tracks next_sequence
        // exactly.
        if (sequence_before(c.next_sequence, c.acknowledged) || c.status_count != c.next_sequence)
            return false;
        if (!c.broken && c.next_sequence - c.acknowledged > max_unacknowledged_datagrams)
            return false;
        if (c.heap.size() > max_sequence_jump)
            return false;
        // Each pending heap entry owns exactly one bit in pending_bits, at the low 10 bits of its
        // sequence. The set bits must therefore number the heap's size, and each entry's bit must
        // be set.
        u32 bits = 0;
        for (u64 word : c.pending_bits)
            bits += u32(__builtin_popcountll(word));
        if (bits != c.heap.size())
            return false;
        for (u32 i = 0; i < c.heap.size(); ++i) {
            const u32 sequence = c.heap[i].sequence;
            if (!(c.pending_bits[(sequence & 0x3FF) / 64] >> (sequence & 63) & 1))
                return false;
            // Every pending sequence lies less than max_sequence_jump ahead of the receive point.
            if (sequence_difference(sequence, c.expected) >= i32(max_sequence_jump))
                return false;
            // Min-heap order by sequence: no entry comes before its parent at (i-1)/2, so the root
            // holds the earliest pending sequence.
            if (i > 0 && sequence_before(sequence, c.heap[(i - 1) / 2].sequence))
                return false;
        }
    }
    return true;
}

IConnection *make_connection(ITransport &transport)
{
    // Uses the default ConnectionSettings; the default allocator serves both the object and the
    // parent of its "connection" allocator.
    return make_new<Connection>(default_allocator(), transport, default_allocator());
}

} // namespace tallow::network
