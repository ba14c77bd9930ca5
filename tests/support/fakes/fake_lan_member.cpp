/*
 * Stands in for LAN members on a non-blocking loopback datagram socket. It sends join requests to
 * a lobby, and poll drains every waiting datagram. Poll tallies two-byte datagrams whose first
 * byte is 1 into accepted or refused by their second byte, and keeps datagrams of at least 3 bytes
 * that start with 6 in lists. While answering, it replies to each kept datagram with one ack per
 * member id, built over the datagram's murmur hash. last_list_names then searches the newest kept
 * datagram for an id.
 */
#include "tests/support/fakes/fake_lan_member.h"

#include "foundation/strings/murmur_hash.h"
#include "tests/support/writers/lan_datagram_writer.h"

namespace tallow::test {

FakeLanMember::FakeLanMember(std::vector<u64> member_ids) : ids(std::move(member_ids))
{
    _socket.open(platform::SocketKind::Datagram);
    _socket.set_blocking(false);
    // When the bind fails, _address keeps its default value.
    if (_socket.bind({platform::ipv4_loopback, 0}))
        _address = _socket.local_address();
}

void FakeLanMember::send(const std::vector<u8> &bytes, platform::IpAddress to)
{
    _socket.send_to(bytes.data(), u32(bytes.size()), to);
}

void FakeLanMember::join(u64 id, u16 transport_port, platform::IpAddress lobby)
{
    send(lan_join_request(id, transport_port), lobby);
}

u32 FakeLanMember::poll()
{
    u8 buffer[1200];
    u32 count = 0;
    for (;;) {
        platform::IpAddress from;
        const i32 n = _socket.receive_from(buffer, sizeof(buffer), &from);
        // A negative result ends the drain and returns how many datagrams were read.
        if (n < 0)
            return count;
        ++count;
        if (n == 2 && buffer[0] == 1)
            ++(buffer[1] ? accepted : refused);
        if (n < 3 || buffer[0] != 6)
            continue;
        lists.emplace_back(buffer, buffer + n);
        if (!answering)
            continue;
        const u64 hash = murmur_hash_64(buffer, u32(n), 0);
        for (u64 id : ids)
            send(lan_ack(7, id, hash), from);
    }
}

bool FakeLanMember::last_list_names(u64 id) const
{
    if (lists.empty())
        return false;
    const std::vector<u8> &list = lists.back();
    // The count is the little-endian value of bytes 1 and 2, and the entries are 18 bytes each
    // from byte 3, each id in its first 8 bytes. With bytes 2, 0, the ids start at 3 and 21. An
    // entry cut short by the datagram's end is not read.
    const u32 count = u32(list[1] | list[2] << 8);
    for (u32 i = 0; i < count && 3 + 18 * (i + 1) <= list.size(); ++i) {
        u64 entry = 0;
        for (u32 b = 0; b < 8; ++b)
            entry |= u64(list[3 + 18 * i + b]) << (8 * b);
        if (entry == id)
            return true;
    }
    return false;
}

} // namespace tallow::test
