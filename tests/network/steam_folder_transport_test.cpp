// A game server's connection over the online-services stand-in's folder hub, reached through
// loopback datagrams: a sender that makes up ids by the hundred does not fill the server's
// channels, and a real player still gets in.
#include "foundation/memory/memory_globals.h"
#include "network/connection.h"
#include "network/steam/steam_backends.h"
#include "platform/steam/steam_hub.h"
#include "tests/support/temp_directory.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>
#include <vector>

namespace tallow::network::steam {
namespace {

namespace platform = tallow::steam;
constexpr u64 own_user = 0xb0b;

void accept_on_server(void *, const void *data)
{
    platform::P2PSessionRequest request;
    memcpy(&request, data, sizeof(request));
    if (platform::Networking *n = platform::game_server_networking())
        n->accept_p2p_session_with_user(request.remote);
}

void accept_on_client(void *, const void *data)
{
    platform::P2PSessionRequest request;
    memcpy(&request, data, sizeof(request));
    if (platform::Networking *n = platform::networking())
        n->accept_p2p_session_with_user(request.remote);
}

/// Sends the folder hub's datagrams {sender, channel, bytes} from a socket of its own under
/// whatever id it is told: what any program on this machine can do.
class ForgingTransport final : public ITransport {
  public:
    ForgingTransport(int socket, u16 port) : _socket(socket), _port(port) {}
    u64 id = 0;
    bool has_peer(u64) override { return true; }
    bool send(u64, const u8 *bytes, u32 size) override
    {
        std::vector<u8> datagram(9 + size);
        memcpy(datagram.data(), &id, 8);
        datagram[8] = 0;
        memcpy(datagram.data() + 9, bytes, size);
        sockaddr_in to{};
        to.sin_family = AF_INET;
        to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        to.sin_port = htons(_port);
        return sendto(_socket, datagram.data(), datagram.size(), 0, reinterpret_cast<sockaddr *>(&to), sizeof(to)) > 0;
    }
    bool receive(const u8 **, u32 *, u64 *) override { return false; }

  private:
    int _socket;
    u16 _port;
};

struct Heard {
    std::vector<std::pair<u64, std::string>> reliable;
    static void on_receive(void *context, u64 peer, u32, const u8 *bytes, u32 size, f32, DeliveryKind kind)
    {
        Heard *heard = *static_cast<Heard **>(context);
        if (kind == DeliveryKind::Reliable && size > 0)
            heard->reliable.emplace_back(peer, std::string(reinterpret_cast<const char *>(bytes), size));
    }
};

TEST(SteamFolderTransport, MadeUpSenderIdsDoNotKeepAPlayerOutOfTheGameServer)
{
    test::TempDirectory folder;
    const std::string root = folder.file("hub");
    mkdir(root.c_str(), 0755);
    setenv("TALLOW_STEAM_ROOT", root.c_str(), 1);
    setenv("TALLOW_STEAM_USER", "b0b", 1);
    platform::set_current_user(nullptr, 0); // no in-memory hub: the folder
    ASSERT_TRUE(platform::api_init());
    platform::CallbackRegistration server_sessions, client_sessions;
    platform::register_callback(server_sessions, platform::callback_p2p_session_request, true, &accept_on_server,
                                nullptr);
    platform::register_callback(client_sessions, platform::callback_p2p_session_request, false, &accept_on_client,
                                nullptr);
    ASSERT_TRUE(platform::game_server_init(0, 8766, 27015, 0, 27016, 3, "test", "1.0.0.0"));
    const u64 server_id = platform::game_server()->get_steam_id();
    char endpoint[64];
    snprintf(endpoint, sizeof(endpoint), "/endpoints/%llx", static_cast<unsigned long long>(server_id));
    u32 server_port = 0;
    std::ifstream(root + endpoint) >> server_port;
    ASSERT_NE(server_port, 0u);

    SteamTransport server_transport, player_transport;
    server_transport.set_networking(platform::game_server_networking());
    player_transport.set_networking(platform::networking());
    Connection server(server_transport, default_allocator());
    Connection player(player_transport, default_allocator());
    Heard heard;
    Heard *heard_pointer = &heard;
    const ReceiveHandler server_handler = make_receive_handler(&Heard::on_receive, heard_pointer);
    Heard ignored;
    Heard *ignored_pointer = &ignored;
    const ReceiveHandler player_handler = make_receive_handler(&Heard::on_receive, ignored_pointer);
    // The server's frames advance its clock by little, so nothing it heard from goes silent
    // long enough to be let go for room: only the channel cap decides.
    auto server_frame = [&] {
        platform::game_server_run_callbacks();
        server.update(0.004f);
        server.receive(server_handler);
        server.flush();
    };

    // Twice the channel cap of made-up ids, each with a first datagram the connection takes
    // (a reliable byte at sequence 0), kept heard by a second round.
    const int forger_socket = socket(AF_INET, SOCK_DGRAM, 0);
    ASSERT_GE(forger_socket, 0);
    ForgingTransport forging(forger_socket, u16(server_port));
    const u32 made_up = 2 * ConnectionSettings{}.max_channels;
    for (u32 round = 0; round < 2; ++round)
        for (u32 i = 0; i < made_up; ++i) {
            forging.id = 0x7000000000000000ull + i;
            Connection forger(forging, default_allocator());
            const u8 byte = u8(i);
            forger.send(server_id, 1, &byte, 1);
            forger.update(0.05f);
            forger.flush();
            if (i % 16 == 15)
                server_frame();
        }
    server_frame();
    EXPECT_TRUE(heard.reliable.empty()); // none of them reached the game
    EXPECT_LE(server.channel_count(), 1u);

    // A real player greets the server and is heard.
    ASSERT_NE(player.send(server_id, 1, "hello", 5) + 1, 0u);
    // Loopback datagrams are in the receiver's socket when sendto returns, so this takes a
    // few frames; the bound only catches a player that never gets in (and keeps the server's
    // clock below the two seconds after which a silent channel may be let go).
    auto player_heard = [&] {
        for (auto &[peer, text] : heard.reliable)
            if (peer == own_user)
                return true;
        return false;
    };
    for (u32 frame = 0; frame < 250 && !player_heard(); ++frame) {
        platform::run_callbacks();
        player.update(0.004f);
        player.receive(player_handler);
        player.flush();
        server_frame();
    }
    ASSERT_TRUE(player_heard());
    ASSERT_EQ(heard.reliable.size(), 1u);
    EXPECT_EQ(heard.reliable[0].second, "hello");
    EXPECT_EQ(server.stats().dropped_channel_limit, 0u);

    close(forger_socket);
    platform::unregister_callback(server_sessions);
    platform::unregister_callback(client_sessions);
    platform::game_server_shutdown();
    platform::api_shutdown();
    platform::set_current_user(nullptr, 0);
    unsetenv("TALLOW_STEAM_ROOT");
    unsetenv("TALLOW_STEAM_USER");
}

} // namespace
} // namespace tallow::network::steam
