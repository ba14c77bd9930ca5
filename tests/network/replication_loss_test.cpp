// Replication over a lossy link: two games over the seeded in-memory network, one moving an
// object every frame, the other measuring how far behind its copy is. Loss, delay, jitter,
// reordering and duplication are drawn from the seed; time moves in fixed steps.
//
// The lag a lossy link allows: the owner sends the fields changed since the receiver's
// acknowledged copy in every datagram (one per 0.03 s), whatever became of earlier ones,
// and the receiver applies what arrives at once, the newest value of each field winning.
// So the copy is the owner's state as of the newest datagram that arrived: one-way delay
// (here 0.04 s, up to 0.01 s of jitter and 0.05 s more for a reordered datagram) plus the
// send period for each datagram lost in a row, plus the 0.01 s step the test measures in.
// At 20 % loss three losses in a row come about once in 120 datagrams: the copy stays
// within about 0.25 s, and the owner keeps sending a datagram every period.
#include "network/packet_format.h"
#include "tests/support/fakes/network_game_peer.h"
#include "tests/support/writers/network_config_writer.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <vector>

namespace tallow::test {
namespace {

using namespace network;

NetworkConfigSpec mover_spec()
{
    NetworkConfigSpec spec;
    ObjectTypeSpec mover{"mover", {}};
    mover.fields.push_back(vector3_field("position", 20, -100, 100, 0.001f));
    mover.fields.push_back(quaternion_field("rotation", 32, 0.0001f));
    mover.fields.push_back(int_field("mode", 8, 0));
    mover.fields.push_back(float_field("load", 16, 0, 100, 0.01f));
    spec.types.push_back(mover);
    return spec;
}

constexpr f32 frame_s = 0.01f;
constexpr u32 field_position = 0, field_rotation = 1, field_mode = 2;

struct Traffic {
    u64 owner = 0;
    u64 receiver = 0;
    u64 datagrams = 0;      // owner to receiver, sent (before loss)
    u64 with_updates = 0;   // of those, carrying an object update
    u64 bytes = 0;
    bool counting = false;
    static void observe(void *user, u64 from, u64 to, const u8 *bytes, u32 size)
    {
        auto *t = static_cast<Traffic *>(user);
        PacketHeader header;
        if (!read_packet_header(bytes, size, header))
            return;
        if (!t->counting || from != t->owner || to != t->receiver)
            return;
        ++t->datagrams;
        t->bytes += size;
        const u32 unreliable = packet_header_bytes + header.reliable_length;
        t->with_updates += unreliable < size && bytes[unreliable] == u8(GameMessageType::ObjectUpdate);
    }
};

struct LossResult {
    f64 median_lag_s = 0;
    f64 p99_lag_s = 0;
    f64 max_lag_s = 0;
    f64 datagrams_per_s = 0;
    f64 updates_per_s = 0;
    f64 bytes_per_update = 0;
    f64 settle_s = 0; // from the last change until the copy holds it
    bool broken = false;
};

LossResult run_moving_object(f32 loss, u64 seed)
{
    MemoryLinkSettings link;
    link.loss = loss;
    link.latency_s = 0.04f;
    link.jitter_s = 0.01f;
    link.reorder = loss;
    link.reorder_delay_s = 0.05f;
    link.duplicate = loss / 4;
    GameCluster cluster(seed, link, write_network_config(mover_spec()), 2);
    cluster.host(0);
    EXPECT_TRUE(cluster.run_until([&] { return cluster.everyone_joined(); }));
    NetworkGame &owner = *cluster[1].game();
    NetworkGame &receiver = *cluster[0].game();
    const u32 mover = object_type_index(cluster.config, "mover");
    const u32 id = owner.create_object(mover, cluster.config.data_at(*cluster.config.object_type(mover)));
    EXPECT_TRUE(cluster.run_until([&] { return receiver.object_state(id) != nullptr; }));
    if (!receiver.object_state(id))
        return {};

    Traffic traffic;
    traffic.owner = cluster[1].id;
    traffic.receiver = cluster[0].id;
    cluster.network.set_observer(&Traffic::observe, &traffic);

    // The object moves along x at 1 m/s and turns; its mode changes once a second. Its x is
    // the owner's clock when it was set, so the copy's x says how old the copy is.
    constexpr u32 warm_up_frames = 200, measured_frames = 2000;
    const f64 start_s = cluster.clock_s;
    std::vector<f64> lags;
    for (u32 frame = 0; frame < warm_up_frames + measured_frames; ++frame) {
        const f32 t = f32(cluster.clock_s - start_s);
        const f32 position[3] = {t, 1, 2};
        const f32 rotation[4] = {0, std::sin(t * 0.5f), 0, std::cos(t * 0.5f)};
        const i32 mode = i32(t) % 7;
        owner.set_object_field(id, field_position, position);
        owner.set_object_field(id, field_rotation, rotation);
        owner.set_object_field(id, field_mode, &mode);
        traffic.counting = frame >= warm_up_frames;
        cluster.step(frame_s);
        if (frame >= warm_up_frames) {
            f32 seen[3];
            memcpy(seen, receiver.object_state(id), 12);
            lags.push_back(cluster.clock_s - start_s - seen[0]);
        }
    }
    traffic.counting = false;

    // It stops: its last values reach the copy.
    const f32 last_x = f32(cluster.clock_s - start_s);
    const f32 stopped[3] = {last_x, 1, 2};
    owner.set_object_field(id, field_position, stopped);
    const f64 stop_s = cluster.clock_s;
    LossResult result;
    cluster.run_until([&] {
        f32 seen[3];
        memcpy(seen, receiver.object_state(id), 12);
        return std::fabs(seen[0] - last_x) < 0.001f;
    }, 5.0f);
    result.settle_s = cluster.clock_s - stop_s;

    std::sort(lags.begin(), lags.end());
    result.median_lag_s = lags[lags.size() / 2];
    result.p99_lag_s = lags[lags.size() * 99 / 100];
    result.max_lag_s = lags.back();
    const f64 seconds = measured_frames * frame_s;
    result.datagrams_per_s = f64(traffic.datagrams) / seconds;
    result.updates_per_s = f64(traffic.with_updates) / seconds;
    result.bytes_per_update = traffic.with_updates ? f64(traffic.bytes) / f64(traffic.with_updates) : 0;
    result.broken = cluster[1].manager.connection()->is_broken(cluster[0].id) ||
                    cluster[0].manager.connection()->is_broken(cluster[1].id);
    return result;
}

TEST(ReplicationLoss, CopiesStayCloseAndTheSendRateHoldsUnderLoss)
{
    struct Case {
        f32 loss;
        u64 seed;
    };
    const Case cases[] = {{0.0f, 501}, {0.05f, 502}, {0.20f, 503}, {0.20f, 504}};
    std::printf("\n  loss  lag median   p99    max   settle  datagrams/s  updates/s  bytes/update\n");
    LossResult clean;
    for (const Case &c : cases) {
        const LossResult r = run_moving_object(c.loss, c.seed);


        char line[200];
        std::snprintf(line, sizeof(line), "  %3.0f%%  %9.3f  %5.3f  %5.3f  %6.3f  %11.1f  %9.1f  %12.1f", c.loss * 100,
                      r.median_lag_s, r.p99_lag_s, r.max_lag_s, r.settle_s, r.datagrams_per_s, r.updates_per_s,
                      r.bytes_per_update);
        std::printf("%s\n", line);
        SCOPED_TRACE(line);
        if (c.loss == 0)
            clean = r;
        EXPECT_FALSE(r.broken);
        EXPECT_LE(r.median_lag_s, 0.1);
        EXPECT_LE(r.p99_lag_s, 0.2);
        EXPECT_LE(r.max_lag_s, 0.35);
        EXPECT_LE(r.settle_s, 0.5) << "a change that stops coming is sent again until it arrives";
        EXPECT_GE(r.updates_per_s, 0.9 * clean.updates_per_s) << "the send rate holds";
        EXPECT_GE(r.datagrams_per_s, 0.9 * clean.datagrams_per_s);
    }
}

} // namespace
} // namespace tallow::test
