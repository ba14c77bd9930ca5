#pragma once
// A relay on two loopback sockets that loses a share of the datagrams it passes on, by a
// seeded draw, for tests that put a real LAN peer behind a lossy link:
//
//   LossyUdpRelay relay({ipv4_loopback, lobby.port()}, 0.05f, 7);
//   joining lobby -> relay.front_address()       // the peer talks to the front socket
//   each step: relay.poll();                     // forwards both ways, dropping 5 %
//
// The target sees the relay's back socket as the peer; what the target sends there goes
// back to the last address that reached the front socket. Main thread only; loopback only.

#include "platform/net/socket.h"

#include <random>

namespace tallow::test {

class LossyUdpRelay {
  public:
    LossyUdpRelay(platform::IpAddress target, f32 loss, u32 seed);
    platform::IpAddress front_address() const { return _front_address; }
    /// Passes on every waiting datagram in both directions, each lost with the given share.
    void poll();

    u32 forwarded = 0;
    u32 lost = 0;

  private:
    bool keep();

    platform::Socket _front;
    platform::Socket _back;
    platform::IpAddress _front_address;
    platform::IpAddress _target;
    platform::IpAddress _peer; // where the front's datagrams came from last
    f32 _loss;
    std::mt19937 _random;
};

} // namespace tallow::test
