#pragma once
// A LAN lobby member written by hand on its own loopback socket, for tests that play a
// hostile or a broken peer against a real lobby: it sends what the test says and, while
// `answering`, acknowledges every member list it reads under each of its ids, as a member
// that echoes the owner's checks does. It keeps what it read for the test to look at.
//
//   FakeLanMember fake({0xF1, 0xF2});
//   fake.join(0xF1, 5000, lobby_address);
//   owner.update(dt); fake.poll(); owner.update(dt);   // the check, its answer
//   fake.answering = false;                            // it goes silent
//
// Main thread only; everything it sends goes to loopback addresses the test names.

#include "platform/net/socket.h"

#include <vector>

namespace tallow::test {

class FakeLanMember {
  public:
    explicit FakeLanMember(std::vector<u64> ids);

    platform::IpAddress address() const { return _address; }
    void send(const std::vector<u8> &bytes, platform::IpAddress to);
    /// A join request [0][id][transport port] to the lobby at `lobby`.
    void join(u64 id, u16 transport_port, platform::IpAddress lobby);
    /// Reads every datagram waiting; answers member lists when `answering`. The count read.
    u32 poll();
    /// Whether the last member list read lists `id`; false when none was read.
    bool last_list_names(u64 id) const;

    std::vector<u64> ids;
    bool answering = true;
    std::vector<std::vector<u8>> lists; // member lists read, in order
    u32 accepted = 0;                   // join replies [1][1] read
    u32 refused = 0;                    // join replies [1][0] read

  private:
    platform::Socket _socket;
    platform::IpAddress _address;
};

} // namespace tallow::test
