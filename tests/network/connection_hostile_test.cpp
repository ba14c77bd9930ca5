// Hostile datagrams against a connection with some history: each is dropped or refused
// and counted, nothing reads or writes out of bounds (run under the address and
// undefined-behaviour sanitizers), the state keeps its invariants, and the channel goes
// on working for the honest traffic after it.
#include "network/connection.h"

#include "network/connection_internal.h"
#include "tests/network/connection_fixture.h"

#include <gtest/gtest.h>

#include <functional>
#include <vector>

using namespace tallow;
using namespace tallow::network;
using namespace tallow::test;

namespace {

class HostileScene : public ScriptedPeer {
  public:
    /// a has sent sequences 0-4 (1, 3 with reliable bytes) and received 0-2 from b.
    void build_history()
    {
        for (u32 s = 0; s < 5; ++s) {
            if (s % 2)
                a.send_reliable(100 + s, {u8(s)});
            else
                a.send_unreliable({u8(s)});
            tick();
        }
        for (u32 s = 0; s < 3; ++s)
            inject(DatagramWriter().sequence(s).ack(1).reliable_message(s, {u8(s)}).build());
        tick();
        sent_by_a();
        ASSERT_EQ(a.reliable.size(), 3u);
    }

    /// b's next honest datagram still gets through, in order.
    void expect_channel_works(u32 next_sequence)
    {
        const size_t before = a.reliable.size();
        inject(DatagramWriter().sequence(next_sequence).ack(1).reliable_message(999, {7}).build());
        tick();
        ASSERT_EQ(a.reliable.size(), before + 1);
        EXPECT_EQ(a.reliable.back().index, 999u);
    }
};

class ConnectionHostile : public testing::Test, public HostileScene {};

std::vector<u8> bytes_of(std::initializer_list<int> values)
{
    std::vector<u8> out;
    for (int v : values)
        out.push_back(u8(v));
    return out;
}

TEST_F(ConnectionHostile, TableOfHostileDatagrams)
{
    enum class Counter { Malformed, BadAck, Control, None };
    struct Case {
        const char *name;
        std::function<std::vector<std::vector<u8>>()> datagrams;
        Counter counter;
        bool stops_walk; // the message walk stopped at the hostile control message
    };
    const std::vector<u8> chunk_bytes(40, 0xCC);
    const Case cases[] = {
        {"empty datagram", [] { return std::vector<std::vector<u8>>{{}}; }, Counter::Malformed, false},
        {"five bytes", [] { return std::vector<std::vector<u8>>{bytes_of({3, 4, 0, 0, 0})}; }, Counter::Malformed, false},
        {"reliable length one past the end",
         [] { return std::vector<std::vector<u8>>{DatagramWriter().sequence(3).reliable_bytes({1, 2}).stated_reliable_length(3).build()}; },
         Counter::Malformed, false},
        {"reliable length 4095 in 10 bytes",
         [] { return std::vector<std::vector<u8>>{DatagramWriter().sequence(3).reliable_bytes({1, 2, 3, 4}).stated_reliable_length(4095).build()}; },
         Counter::Malformed, false},
        {"ack of sequences never sent",
         [] { return std::vector<std::vector<u8>>{DatagramWriter().sequence(3).ack(300).reliable_message(50, {}).build()}; },
         Counter::BadAck, false},
        {"ack behind the acknowledged one is ignored",
         [] { return std::vector<std::vector<u8>>{DatagramWriter().sequence(3).ack(1000).build()}; }, Counter::None, false},
        {"empty range reversed",
         [] { return std::vector<std::vector<u8>>{DatagramWriter().sequence(3).ack(1).empty_range(10, 5).build()}; },
         Counter::Control, true},
        {"empty range of 60000 sequences",
         [] { return std::vector<std::vector<u8>>{DatagramWriter().sequence(3).ack(1).empty_range(4, 60004).build()}; },
         Counter::Control, true},
        {"empty range ending past the window",
         [] { return std::vector<std::vector<u8>>{DatagramWriter().sequence(3).ack(1).empty_range(1500, 1600).build()}; },
         Counter::Control, true},
        {"empty range cut short",
         [] { return std::vector<std::vector<u8>>{DatagramWriter().sequence(3).ack(1).unreliable_bytes({254, 4, 0, 5}).build()}; },
         Counter::Control, true},
        {"resend request cut short",
         [] { return std::vector<std::vector<u8>>{DatagramWriter().sequence(3).ack(1).unreliable_bytes({253, 1}).build()}; },
         Counter::Control, true},
        {"chunk longer than its datagram",
         [&] { return std::vector<std::vector<u8>>{DatagramWriter().sequence(3).ack(1).reliable_chunk(5, chunk_bytes, 41).build()}; },
         Counter::Control, true},
        {"chunk stating 65535 bytes",
         [&] { return std::vector<std::vector<u8>>{DatagramWriter().sequence(3).ack(1).reliable_chunk(5, chunk_bytes, 65535).build()}; },
         Counter::Control, true},
        {"chunk beyond the receive window",
         [&] { return std::vector<std::vector<u8>>{DatagramWriter().sequence(3).ack(1).reliable_chunk(3 + 2000, chunk_bytes).build()}; },
         Counter::Control, true},
        {"chunk for a sequence already delivered is skipped",
         [&] { return std::vector<std::vector<u8>>{DatagramWriter().sequence(3).ack(1).reliable_chunk(1, chunk_bytes).unreliable_message({1}).build()}; },
         Counter::None, false},
        {"reserved type and pong",
         [] { return std::vector<std::vector<u8>>{DatagramWriter().sequence(3).ack(1).control(250).pong().build()}; },
         Counter::None, false},
        {"control message bytes inside the reliable part",
         [] { return std::vector<std::vector<u8>>{DatagramWriter().sequence(3).ack(1).reliable_bytes({255, 5, 0, 200, 0}).build()}; },
         Counter::Control, true},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        HostileScene scene;
        ConnectionPeer &a = scene.a;
        scene.build_history();
        const ConnectionStats before = a.connection.stats();
        const size_t reliable_before = a.reliable.size();
        for (const auto &datagram : c.datagrams())
            scene.inject(datagram);
        scene.tick();
        const ConnectionStats &after = a.connection.stats();
        EXPECT_EQ(after.dropped_malformed - before.dropped_malformed, c.counter == Counter::Malformed ? 1u : 0u);
        EXPECT_EQ(after.dropped_bad_ack - before.dropped_bad_ack, c.counter == Counter::BadAck ? 1u : 0u);
        EXPECT_EQ(after.control_rejected - before.control_rejected, c.counter == Counter::Control ? 1u : 0u);
        EXPECT_EQ(a.walks_stopped > 0, c.stops_walk);
        EXPECT_EQ(a.reliable.size(), reliable_before) << "nothing hostile is delivered as a message";
        EXPECT_FALSE(a.connection.is_broken(id_b));
        EXPECT_TRUE(a.connection.validate());
        scene.expect_channel_works(c.counter == Counter::Malformed || c.counter == Counter::BadAck ? 3 : 4);
    }
}

TEST_F(ConnectionHostile, RepeatedAnnouncementsDoNotGrowTheHeapOrTheRing)
{
    build_history();
    // Empty sequences announced twice, and one chunk twenty times.
    DatagramWriter announcements;
    announcements.sequence(3).ack(1).empty_range(4, 67).empty_range(4, 67);
    for (int i = 0; i < 20; ++i)
        announcements.reliable_chunk(67, {1, 2, 3});
    inject(announcements.build());
    a.receive();
    EXPECT_TRUE(a.connection.validate());
    EXPECT_EQ(a.connection.stats().control_rejected, 0u);
    // The next datagram (an old one) lets the chunk through, once.
    inject(DatagramWriter().sequence(4).ack(1).build());
    tick();
    u32 chunks = 0;
    for (const Delivery &d : a.deliveries)
        chunks += d.sequence == 67 && d.size == 3;
    EXPECT_EQ(chunks, 1u);
    EXPECT_FALSE(a.connection.is_broken(id_b));
    // A range reaching far ahead is taken only as far as the jump bound (68 + 64).
    inject(DatagramWriter().sequence(5).ack(1).empty_range(68, 68 + 1000).build());
    a.receive();
    EXPECT_EQ(a.connection.stats().control_rejected, 0u);
    EXPECT_TRUE(a.connection.validate());
    inject(DatagramWriter().sequence(132).ack(1).reliable_message(5, {}).build());
    tick();
    EXPECT_EQ(a.reliable.back().index, 5u);
}

TEST_F(ConnectionHostile, DuplicatedDatagramsDeliverOnce)
{
    build_history();
    const auto d4 = DatagramWriter().sequence(4).ack(1).reliable_message(4, {4}).build();
    const auto d3 = DatagramWriter().sequence(3).ack(1).reliable_message(3, {3}).build();
    for (int i = 0; i < 3; ++i)
        inject(d4);
    for (int i = 0; i < 3; ++i)
        inject(d3);
    tick();
    ASSERT_EQ(a.reliable.size(), 5u);
    EXPECT_EQ(a.reliable[3].index, 3u);
    EXPECT_EQ(a.reliable[4].index, 4u);
}

TEST_F(ConnectionHostile, FloodOfChunksAheadDropsWhatDoesNotFitAndKeepsTheChannel)
{
    // More chunks ahead of order than the receive ring holds: those that do not fit are
    // dropped and counted (a sender would resend them), the channel lives on.
    build_history();
    const std::vector<u8> payload(1000, 0x11);
    for (u32 s = 10; s < 30; ++s)
        inject(DatagramWriter().sequence(30).ack(1).reliable_chunk(s, payload).build());
    tick();
    EXPECT_FALSE(a.connection.is_broken(id_b));
    EXPECT_GT(a.connection.stats().dropped_ahead_of_order, 0u);
    EXPECT_EQ(a.reliable.size(), 3u);
    EXPECT_TRUE(a.connection.validate());
    expect_channel_works(3);
}

TEST_F(ConnectionHostile, ForgedReliableDatagramsAheadCannotEndTheChannel)
{
    // Ten forged datagrams from b's address, each with a full datagram of reliable bytes
    // at a sequence just ahead of the receive point, overflow the receive ring: the bytes
    // that do not fit are dropped, never the channel. Then b's real datagrams come, the
    // lost receive point last, and what was dropped comes again as b's resends would
    // bring it: b's newest message still arrives, the channel still works. Forged
    // datagrams at different receive points show the earliest sequence is never kept out
    // by later ones.
    struct Case {
        const char *name;
        u32 first_forged; // forged sequences first_forged .. +9 (the receive point is 3)
    };
    const Case cases[] = {{"right after the receive point", 4}, {"further ahead", 20}, {"at the receive point", 3}};
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        HostileScene scene;
        scene.build_history();
        const std::vector<u8> forged(1100, 0x66);
        for (u32 s = c.first_forged; s < c.first_forged + 10; ++s)
            scene.inject(DatagramWriter().sequence(s).ack(1).reliable_message(666, forged).build());
        scene.tick();
        ASSERT_FALSE(scene.a.connection.is_broken(id_b));
        EXPECT_TRUE(scene.a.connection.validate());
        // b's real datagrams 3 .. 40, each with one message of 1000 bytes; 3 is lost and comes
        // again as a chunk once the rest have been sent, and then every one comes again as a
        // chunk (a resend), as b would send them while they stay unacknowledged.
        const std::vector<u8> real(1000, 0x22);
        for (u32 s = 4; s <= 40; ++s) {
            scene.inject(DatagramWriter().sequence(s).ack(1).reliable_message(s, real).build());
            scene.tick();
        }
        for (u32 round = 0; round < 3; ++round)
            for (u32 s = 3; s <= 40; ++s) {
                std::vector<u8> message;
                append_reliable_message(message, s, real);
                scene.inject(DatagramWriter().sequence(41).ack(1).reliable_chunk(s, message).build());
                scene.tick();
            }
        ASSERT_FALSE(scene.a.connection.is_broken(id_b));
        ASSERT_FALSE(scene.a.reliable.empty());
        EXPECT_EQ(scene.a.reliable.back().index, 40u) << "b's newest message arrived";
        EXPECT_TRUE(scene.a.connection.validate());
    }
}

// Mutated copies of honest datagrams (bits flipped, cut, spliced) fed to the receiver
// of a lossy run: no crash, no broken invariant, and the run's honest traffic goes on.
TEST(ConnectionMutation, MutatedDatagramsNeverBreakTheInvariants)
{
    MemoryLinkSettings link;
    link.loss = 0.05f;
    link.reorder = 0.05f;
    link.latency_s = 0.01f;
    ConnectionPair pair(11, link);
    pair.record_datagrams(true);
    u32 x = 99;
    auto random = [&] { return (x = x * 1664525u + 1013904223u) >> 8; };
    u32 index = 0;
    for (int step = 0; step < 4000; ++step) {
        if (step % 4 == 0) {
            pair.a.send_reliable(index, message_payload(index, 200));
            ++index;
        }
        pair.b.send_unreliable({u8(step)});
        if (!pair.sent.empty() && step % 3 == 0) {
            const SentDatagram &source = pair.sent[random() % pair.sent.size()];
            std::vector<u8> bytes = source.bytes;
            switch (random() % 4) {
            case 0:
                for (int i = 0; i < 3 && !bytes.empty(); ++i)
                    bytes[random() % bytes.size()] ^= u8(1u << (random() % 8));
                break;
            case 1: bytes.resize(random() % (bytes.size() + 1)); break;
            case 2: {
                const SentDatagram &other = pair.sent[random() % pair.sent.size()];
                const size_t cut = random() % (bytes.size() + 1);
                bytes.resize(cut);
                bytes.insert(bytes.end(), other.bytes.begin() + std::min(cut, other.bytes.size()), other.bytes.end());
                if (bytes.size() > max_datagram_bytes)
                    bytes.resize(max_datagram_bytes);
                break;
            }
            default:
                for (size_t i = packet_header_bytes; i < bytes.size(); ++i)
                    if (random() % 8 == 0)
                        bytes[i] = u8(250 + random() % 6);
                break;
            }
            pair.network.inject(source.from, source.to, bytes.data(), u32(bytes.size()));
        }
        if (pair.sent.size() > 512)
            pair.sent.erase(pair.sent.begin(), pair.sent.begin() + 256);
        pair.step(0.01f);
        ASSERT_TRUE(pair.a.connection.validate());
        ASSERT_TRUE(pair.b.connection.validate());
    }
    const ConnectionStats &b = pair.b.connection.stats();
    EXPECT_GT(b.dropped_malformed + b.dropped_bad_ack + b.control_rejected, 0u);
}


// A transport that, like the online-services stand-in, knows every id: datagrams queued by
// the test come from whatever id it names, and from the sending process it names (0: it
// names none); sends are counted.
class AnyPeerTransport final : public ITransport {
  public:
    bool has_peer(u64) override { return true; }
    bool send(u64, const u8 *, u32) override
    {
        ++sent;
        return true;
    }
    bool receive(const u8 **out_bytes, u32 *out_size, u64 *out_peer) override
    {
        if (next >= queue.size())
            return false;
        current = queue[next].bytes;
        current_source = queue[next].source;
        *out_peer = queue[next++].from;
        *out_bytes = current.data();
        *out_size = u32(current.size());
        return true;
    }
    u64 last_source() override { return current_source; }
    void push(u64 from, std::vector<u8> bytes, u64 source = 0) { queue.push_back({from, source, std::move(bytes)}); }

    struct Queued {
        u64 from;
        u64 source;
        std::vector<u8> bytes;
    };
    std::vector<Queued> queue;
    size_t next = 0;
    std::vector<u8> current;
    u64 current_source = 0;
    u64 sent = 0;
};

void ignore_delivery(void *, u64, u32, const u8 *, u32, f32, DeliveryKind) {}

TEST(ConnectionChannels, ForgedSenderIdsCostBoundedMemoryAndLeaveRealPeersAlone)
{
    struct Case {
        const char *name;
        bool acceptable; // the forged datagrams pass every check (confirming their channels)
    };
    const Case cases[] = {{"seven random bytes from each id", false}, {"a valid datagram from each id", true}};
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        AnyPeerTransport transport;
        ConnectionSettings settings;
        Connection connection(transport, default_allocator(), settings);
        const ReceiveHandler handler = make_receive_handler(&ignore_delivery, 0);
        constexpr u64 real = 0xAAAA;
        const std::vector<u8> hello = {1, 2, 3};
        connection.send(real, 1, hello.data(), 3); // this side talks to a real peer
        connection.update(0.03f);
        connection.flush();
        const u64 one_channel = connection.allocator().bytes_in_use();
        u64 seed = 99;
        for (u64 id = 1; id <= 5000; ++id) {
            std::vector<u8> datagram;
            if (c.acceptable) {
                datagram = DatagramWriter().sequence(0).ack(0).unreliable_bytes({0}).build();
            } else {
                for (int i = 0; i < 7; ++i) {
                    seed = seed * 6364136223846793005ull + 1442695040888963407ull;
                    datagram.push_back(u8(seed >> 56));
                }
                datagram[2] |= 0xF0; // a reliable length past the end: refused
            }
            transport.push(0x10000 + id, datagram);
            if (id % 100 == 0) { // a frame: the real peer answers too
                transport.push(real, DatagramWriter().sequence(u32(id / 100 - 1)).ack(1).build());
                connection.update(0.03f);
                connection.receive(handler);
                connection.flush();
            }
        }
        EXPECT_LE(connection.channel_count(), settings.max_channels);
        EXPECT_LE(connection.allocator().bytes_in_use(), u64(settings.max_channels) * one_channel * 11 / 10);
        EXPECT_GT(connection.stats().channels_dropped + connection.stats().dropped_channel_limit, 0u);
        EXPECT_EQ(connection.status(real, 0), PacketStatus::Acknowledged) << "the real peer kept its channel";
        EXPECT_FALSE(connection.is_broken(real));
        // A new real peer still gets a channel: forged ones make room once silent.
        for (int i = 0; i < 80; ++i) {
            connection.update(0.03f);
            connection.receive(handler);
            connection.flush();
        }
        constexpr u64 joining = 0xBBBB;
        connection.send(joining, 1, hello.data(), 3);
        EXPECT_EQ(connection.status(joining, 0), PacketStatus::NotSent) << "queued, not refused";
        connection.update(0.03f);
        connection.flush();
        EXPECT_EQ(connection.status(joining, 0), PacketStatus::Sent);
        if (!c.acceptable) {
            // Channels nobody confirmed go after a few seconds.
            for (int i = 0; i < 200; ++i)
                connection.update(0.03f);
            EXPECT_EQ(connection.channel_count(), 2u);
        }
        EXPECT_TRUE(connection.validate());
    }
}


// Reliable bytes delivered, per peer, for a test to read.
struct Deliveries {
    std::vector<std::pair<u64, std::vector<u8>>> reliable;
    static void on_receive(void *context, u64 peer, u32, const u8 *bytes, u32 size, f32, DeliveryKind kind)
    {
        Deliveries *d = *static_cast<Deliveries **>(context);
        if (kind == DeliveryKind::Reliable && size > 0)
            d->reliable.emplace_back(peer, std::vector<u8>(bytes, bytes + size));
    }
    std::vector<u8> from(u64 peer) const
    {
        std::vector<u8> out;
        for (const auto &[p, bytes] : reliable)
            if (p == peer)
                out.insert(out.end(), bytes.begin(), bytes.end());
        return out;
    }
};

TEST(ConnectionChannels, AFloodOfMadeUpIdsNeitherShutsOutANewPeerNorPushesOutGreetedOnes)
{
    // A game server's connection talks with three peers that greeted it (they acknowledged
    // its datagrams) and keep sending. Then twice the channel cap of made-up ids arrive, each
    // sending a datagram the connection takes, again and again, so none goes silent. Then a
    // new peer sends its first datagram and must be heard; the greeted peers' bytes keep
    // coming through in order (a channel let go and made again would wait at sequence 0).
    struct Case {
        const char *name;
        u64 source_base;  // the process the transport names for made-up id i: base + i * step
        u64 source_step;
        bool acknowledge; // the made-up ids acknowledge blind what they guess was sent to them
        u32 most_channels;
    };
    const ConnectionSettings settings;
    const u32 per_source = settings.max_channels_per_source;
    const Case cases[] = {
        {"many ids from one process", 0x77, 0, false, 3 + per_source + 1},
        {"many ids from one process, acknowledging blind", 0x77, 0, true, 3 + per_source + 1},
        {"one id per process", 0x10000, 1, false, settings.max_channels},
        {"a transport that names no process", 0, 0, false, settings.max_channels},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        AnyPeerTransport transport;
        Connection connection(transport, default_allocator(), settings);
        Deliveries got;
        Deliveries *got_pointer = &got;
        const ReceiveHandler handler = make_receive_handler(&Deliveries::on_receive, got_pointer);
        const u64 greeted[] = {0xA1, 0xA2, 0xA3};
        u32 greeted_sequence = 0;
        auto frame = [&] {
            for (u32 k = 0; k < 3; ++k)
                transport.push(greeted[k],
                               DatagramWriter()
                                   .sequence(greeted_sequence)
                                   .ack(greeted_sequence >= 2 ? 1 : 0) // sequence 0 went out in frame 1
                                   .reliable_bytes({u8(greeted_sequence)})
                                   .build(),
                               0x500 + k);
            ++greeted_sequence;
            connection.update(0.03f); // one send period: each frame acknowledges what came
            connection.receive(handler);
            connection.flush();
        };
        for (int i = 0; i < 3; ++i)
            frame();

        const u32 made_up = 2 * settings.max_channels;
        for (u32 round = 0; round < 4; ++round)
            for (u32 i = 0; i < made_up; ++i) {
                const u32 ack = c.acknowledge && round > 0 ? 1 : 0;
                transport.push(0x7000000000000000ull + i,
                               DatagramWriter().sequence(round).ack(ack).reliable_bytes({u8(i)}).build(),
                               c.source_base + i * c.source_step);
                if (i % 32 == 31)
                    frame();
            }
        EXPECT_LE(connection.channel_count(), c.most_channels);

        constexpr u64 joining = 0xBEEF;
        transport.push(joining, DatagramWriter().sequence(0).ack(0).reliable_bytes({'h', 'i'}).build(), 0x900);
        frame();
        EXPECT_EQ(got.from(joining), (std::vector<u8>{'h', 'i'})) << "the new peer is heard";
        EXPECT_EQ(connection.stats().dropped_channel_limit, 0u);
        for (const u64 peer : greeted) {
            const std::vector<u8> bytes = got.from(peer);
            ASSERT_EQ(bytes.size(), greeted_sequence) << std::hex << peer;
            for (u32 s = 0; s < greeted_sequence; ++s)
                ASSERT_EQ(bytes[s], u8(s));
            EXPECT_FALSE(connection.is_broken(peer));
        }
        EXPECT_LE(connection.channel_count(), c.most_channels);
        EXPECT_TRUE(connection.validate());
    }
}

} // namespace

TEST(ConnectionForgery, ForgedSequencesAheadCannotTakeTheRealReliableBytes)
{
    // A forger sends from b's address with a sequence ahead of the receive point (3 after
    // the history); then b's real datagrams 4 onward come, each with one reliable message,
    // and 3 last, as when it was lost; what did not fit ahead comes again, as b's resend
    // would send it. Every real message must come through, in order, and the forger's never.
    // (A forger whose datagram or [254] lands within 64 sequences ahead, when the real
    // datagram comes only after the receive point has passed it, does make those real
    // reliable bytes be skipped: the format has no way to tell them apart.)
    struct Case {
        const char *name;
        std::vector<u8> forged;
        u32 real_until; // b's real datagrams 3 .. real_until
    };
    const Case cases[] = {
        {"bytes of its own 70 ahead", DatagramWriter().sequence(73).ack(1).reliable_message(666, {6}).build(), 75},
        {"bytes of its own 300 ahead", DatagramWriter().sequence(303).ack(1).reliable_message(666, {6}).build(), 305},
        {"an empty datagram 10 ahead", DatagramWriter().sequence(13).ack(1).build(), 15},
        {"an empty announcement 5 ahead", DatagramWriter().sequence(2).ack(1).empty_range(8, 9).build(), 12},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        HostileScene scene;
        scene.build_history();
        scene.inject(c.forged);
        scene.tick();
        u32 ack = 1; // b acknowledges what a sent, as a real peer would
        auto real = [&](u32 s) {
            scene.inject(DatagramWriter().sequence(s).ack(ack).reliable_message(s, {u8(s)}).build());
            scene.tick();
            for (const auto &datagram : scene.sent_by_a())
                ack = scene.header_of(datagram).sequence + 1;
        };
        for (u32 s = 4; s <= c.real_until; ++s)
            real(s);
        real(3);
        for (u32 s = u32(scene.a.reliable.size()); s <= c.real_until; ++s)
            real(s);
        const std::vector<ReceivedMessage> &got = scene.a.reliable;
        ASSERT_EQ(got.size(), c.real_until + 1);
        for (u32 i = 0; i < got.size(); ++i)
            ASSERT_EQ(got[i].index, i);
        EXPECT_FALSE(scene.a.connection.is_broken(ScriptedPeer::id_b));
        EXPECT_TRUE(scene.a.connection.validate());
    }
}
