/*
 * Passes datagrams between a front socket that the peer reaches and a back socket that talks to
 * the target, dropping each one by a seeded uniform draw. Each poll drains the front side first
 * and then the back side. Replies from the target go to whichever address last reached the front.
 */
#include "tests/support/fakes/lossy_udp_relay.h"

namespace tallow::test {

LossyUdpRelay::LossyUdpRelay(platform::IpAddress target, f32 loss, u32 seed)
    : _target(target), _loss(loss), _random(seed)
{
    for (platform::Socket *socket : {&_front, &_back}) {
        socket->open(platform::SocketKind::Datagram);
        socket->set_blocking(false);
        (void)socket->bind({platform::ipv4_loopback, 0});
    }
    _front_address = _front.local_address();
    // Only the port comes from the bind; the host is set to loopback so the address handed to
    // peers names the interface the socket was bound on.
    _front_address.address = platform::ipv4_loopback;
}

bool LossyUdpRelay::keep()
{
    // A draw below the loss share drops the datagram: with loss 0.05, a draw of 0.03 is lost and
    // 0.5 is kept.
    const bool kept = std::uniform_real_distribution<f32>(0, 1)(_random) >= _loss;
    ++(kept ? forwarded : lost);
    return kept;
}

void LossyUdpRelay::poll()
{
    u8 buffer[1500];
    platform::IpAddress from;
    for (u32 reads = 0; reads < 256; ++reads) {
        const i32 n = _front.receive_from(buffer, sizeof(buffer), &from);
        if (n < 0)
            break;
        _peer = from;
        if (keep())
            _back.send_to(buffer, u32(n), _target);
    }
    for (u32 reads = 0; reads < 256; ++reads) {
        const i32 n = _back.receive_from(buffer, sizeof(buffer), &from);
        if (n < 0)
            break;
        // Port 0 means nothing has reached the front yet, so target replies are dropped without a
        // draw.
        if (_peer.port != 0 && keep())
            _front.send_to(buffer, u32(n), _peer);
    }
}

} // namespace tallow::test
