// A game server's connection over the online-services stand-in's folder hub, reached through
// loopback datagrams: a sender that makes up ids by the hundred does not fill the server's
// channels, and a real player still gets in; acknowledgements forged under the player's id
// from another socket, ahead of anything the server sent, are refused.
#include "foundation/memory/memory_globals.h"
#include "network/connection.h"
#include "network/steam/steam_backends.h"
#include "platform/steam/steam_hub.h"
#include "platform/steam/steam_hub_internal.h"
#include "tests/support/temp_directory.h"
#include "tests/support/writers/datagram_writer.h"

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

/// What a connection delivered as reliable bytes. With `connection` set, the control
/// messages of the unreliable bytes (resend requests and resent chunks) go back to it, as
/// the game's message walk hands them back.
struct Heard {
    std::vector<std::pair<u64, std::string>> reliable;
    Connection *connection = nullptr;
    static void on_receive(void *context, u64 peer, u32, const u8 *bytes, u32 size, f32, DeliveryKind kind)
    {
        Heard *heard = *static_cast<Heard **>(context);
        if (kind == DeliveryKind::Reliable && size > 0)
            heard->reliable.emplace_back(peer, std::string(reinterpret_cast<const char *>(bytes), size));
        if (kind != DeliveryKind::Unreliable || !heard->connection)
            return;
        BitReader reader(bytes, size);
        while (reader.remaining_bytes() > 0) {
            const u32 type = reader.read_u8();
            if (type < 250 || !heard->connection->handle_control_message(peer, type, reader))
                break;
        }
    }
};

/// This process as user b0b on a folder hub in a fresh folder, with its game server
/// running; both accept every session.
class SteamFolderTransport : public ::testing::Test {
  protected:
    void SetUp() override
    {
        root = folder.file("hub");
        mkdir(root.c_str(), 0755);
        setenv("TALLOW_STEAM_ROOT", root.c_str(), 1);
        setenv("TALLOW_STEAM_USER", "b0b", 1);
        platform::set_current_user(nullptr, 0); // no in-memory hub: the folder
        ASSERT_TRUE(platform::api_init());
        platform::register_callback(server_sessions, platform::callback_p2p_session_request, true,
                                    &accept_on_server, nullptr);
        platform::register_callback(client_sessions, platform::callback_p2p_session_request, false,
                                    &accept_on_client, nullptr);
        ASSERT_TRUE(platform::game_server_init(0, 8766, 27015, 0, 27016, 3, "test", "1.0.0.0"));
        server_id = platform::game_server()->get_steam_id();
        char endpoint[64];
        snprintf(endpoint, sizeof(endpoint), "/endpoints/%llx", static_cast<unsigned long long>(server_id));
        std::ifstream(root + endpoint) >> server_port;
        ASSERT_NE(server_port, 0u);
    }
    void TearDown() override
    {
        platform::unregister_callback(server_sessions);
        platform::unregister_callback(client_sessions);
        platform::game_server_shutdown();
        platform::api_shutdown();
        platform::set_current_user(nullptr, 0);
        unsetenv("TALLOW_STEAM_ROOT");
        unsetenv("TALLOW_STEAM_USER");
    }

    test::TempDirectory folder;
    std::string root;
    platform::CallbackRegistration server_sessions, client_sessions;
    u64 server_id = 0;
    u32 server_port = 0;
};

TEST_F(SteamFolderTransport, MadeUpSenderIdsDoNotKeepAPlayerOutOfTheGameServer)
{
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
}

// The player's id, claimed from a socket of another program (one that rewrote the player's
// endpoint record, as any writer of the folder can): a datagram whose acknowledgement lies
// ahead of every sequence the server sent. It is refused and counted; the server's reliable
// bytes, lost on the way, stay unacknowledged, so they are resent and reach the player, and
// the player's own acknowledgement then settles them.
TEST_F(SteamFolderTransport, AnAcknowledgementAheadOfWhatWasSentIsRefused)
{
    platform::HubState *hub = platform::process_folder_hub();
    ASSERT_NE(hub, nullptr);
    char endpoint_name[64];
    snprintf(endpoint_name, sizeof(endpoint_name), "/endpoints/%llx", static_cast<unsigned long long>(own_user));
    const std::string player_endpoint = root + endpoint_name;
    std::string player_record;
    std::getline(std::ifstream(player_endpoint), player_record);
    ASSERT_FALSE(player_record.empty());
    const int forger_socket = socket(AF_INET, SOCK_DGRAM, 0);
    ASSERT_GE(forger_socket, 0);
    sockaddr_in forger_address{};
    forger_address.sin_family = AF_INET;
    forger_address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof(forger_address);
    ASSERT_EQ(bind(forger_socket, reinterpret_cast<sockaddr *>(&forger_address), sizeof(forger_address)), 0);
    ASSERT_EQ(getsockname(forger_socket, reinterpret_cast<sockaddr *>(&forger_address), &length), 0);
    ForgingTransport forging(forger_socket, u16(server_port));
    forging.id = own_user;

    struct Case {
        const char *name;
        u32 (*ack)(u32 next); // the forged acknowledgement, given the server's next sequence
    };
    const Case cases[] = {
        {"one past the last sequence sent", [](u32 next) { return next + 1; }},
        {"two hundred past it", [](u32 next) { return next + 200; }},
        {"as far as the 10-bit field reaches past nothing acknowledged", [](u32) { return 512u; }},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        SteamTransport server_transport, player_transport;
        server_transport.set_networking(platform::game_server_networking());
        player_transport.set_networking(platform::networking());
        Connection server(server_transport, default_allocator());
        Connection player(player_transport, default_allocator());
        Heard server_heard, player_heard;
        server_heard.connection = &server;
        player_heard.connection = &player;
        Heard *server_pointer = &server_heard, *player_pointer = &player_heard;
        const ReceiveHandler server_handler = make_receive_handler(&Heard::on_receive, server_pointer);
        const ReceiveHandler player_handler = make_receive_handler(&Heard::on_receive, player_pointer);
        auto frame = [&] {
            platform::game_server_run_callbacks();
            server.update(0.05f);
            server.receive(server_handler);
            server.flush();
            platform::run_callbacks();
            player.update(0.05f);
            player.receive(player_handler);
            player.flush();
        };

        // The server's reliable bytes go out while every datagram is lost.
        hub->p2p.loss = 1;
        const u32 sent = server.send(own_user, 1, "state", 5);
        ASSERT_FALSE(server.is_broken(own_user));
        for (u32 f = 0; f < 3; ++f)
            frame();
        u32 next = sent;
        while (server.status(own_user, next) != PacketStatus::NotSent)
            ++next;
        u32 expected = 0;
        ASSERT_TRUE(server.receive_point(own_user, &expected));

        // The forgery: in order, with reliable bytes of its own, and the acknowledgement.
        const ConnectionStats before = server.stats();
        std::ofstream(player_endpoint) << ntohs(forger_address.sin_port) << " " << getpid() << " forger\n";
        const std::vector<u8> forged =
            test::DatagramWriter().sequence(expected).ack(c.ack(next)).reliable_bytes({'f', 'o', 'r', 'g', 'e', 'd'}).build();
        ASSERT_TRUE(forging.send(server_id, forged.data(), u32(forged.size())));
        platform::game_server_run_callbacks();
        server.receive(server_handler);
        std::ofstream(player_endpoint) << player_record << "\n";
        EXPECT_EQ(server.stats().dropped_bad_ack - before.dropped_bad_ack, 1u);
        EXPECT_EQ(server.stats().datagrams_received - before.datagrams_received, 1u) << "the forgery reached the server";
        EXPECT_TRUE(server_heard.reliable.empty());
        EXPECT_FALSE(server.acked(own_user, sent));
        EXPECT_NE(server.status(own_user, sent), PacketStatus::Acknowledged);
        EXPECT_FALSE(server.is_broken(own_user));

        // Datagrams get through again: the bytes are resent and the player acknowledges them.
        // The bound only catches bytes that never come (a resend goes out within 0.2 s).
        hub->p2p.loss = 0;
        for (u32 f = 0; f < 200 && !(server.acked(own_user, sent) && !player_heard.reliable.empty()); ++f)
            frame();
        ASSERT_EQ(player_heard.reliable.size(), 1u);
        EXPECT_EQ(player_heard.reliable[0].second, "state");
        EXPECT_TRUE(server.acked(own_user, sent)) << "the player's own acknowledgement is taken";
        EXPECT_TRUE(server_heard.reliable.empty());
        EXPECT_FALSE(server.is_broken(own_user));
        EXPECT_FALSE(player.is_broken(server_id));
    }
    close(forger_socket);
}

} // namespace
} // namespace tallow::network::steam
