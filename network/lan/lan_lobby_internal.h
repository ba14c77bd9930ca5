#pragma once
// What the LAN lobby and the lobby browser share of the datagram layouts (lan_lobby.h):
// little-endian field access and the sizes of the fixed parts.

#include "foundation/types.h"

namespace tallow::network::lan_wire {

constexpr u32 chunk_bytes = 1024;
constexpr u32 chunk_header_bytes = 7;  // [type][u32 total][u16 index]
constexpr u32 ack_bytes = 17;          // [type][u64 id][u64 hash]
constexpr u32 member_entry_bytes = 18; // u64 id, u32 address, u32 port, u16 transport port
constexpr u32 join_request_bytes = 11; // [0][u64 id][u16 transport port]
constexpr u32 leave_bytes = 9;         // [2][u64 id]

enum Type : u8 {
    JoinRequest = 0,
    JoinReply = 1,
    Leave = 2,
    OwnerLeaving = 3,
    QueryMessage = 4,
    QueryAnswer = 5,
    MemberListMessage = 6,
    MemberListAck = 7,
    LobbyDataChunk = 8,
    LobbyDataAck = 9,
    MemberDataChunk = 10,
    MemberDataAck = 11,
};

inline void put_u16(u8 *p, u16 v)
{
    p[0] = u8(v);
    p[1] = u8(v >> 8);
}
inline void put_u32(u8 *p, u32 v)
{
    for (u32 i = 0; i < 4; ++i)
        p[i] = u8(v >> (8 * i));
}
inline void put_u64(u8 *p, u64 v)
{
    for (u32 i = 0; i < 8; ++i)
        p[i] = u8(v >> (8 * i));
}
inline u16 get_u16(const u8 *p) { return u16(p[0] | p[1] << 8); }
inline u32 get_u32(const u8 *p)
{
    u32 v = 0;
    for (u32 i = 0; i < 4; ++i)
        v |= u32(p[i]) << (8 * i);
    return v;
}
inline u64 get_u64(const u8 *p)
{
    u64 v = 0;
    for (u32 i = 0; i < 8; ++i)
        v |= u64(p[i]) << (8 * i);
    return v;
}

} // namespace tallow::network::lan_wire
