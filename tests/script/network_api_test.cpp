// The network script tables from Lua: a script peer and a C++ peer in one process over
// loopback sockets find each other through a lobby, form a game, exchange remote calls and
// a replicated object, and mirror a unit; wrong arguments raise errors naming the function.
#include "boot_script_fixture.h"

#include "application/my_game.h"
#include "network/field_codec.h"
#include "network/lan/lan_client.h"
#include "network/network_config_resource.h"
#include "network/unit_synchronizer.h"
#include "tests/support/writers/network_config_writer.h"

#include <cstring>

#include <unistd.h>

namespace tallow::test {
namespace {

using namespace network;

// Builds the network config every test loads and returns its serialized bytes as a string, so the
// fixture can write it as a resource and the tests can reopen the same bytes in process for the
// C++ peer. Both peers must read the same config, since a remote call travels as its index in the
// config's call list.
std::string config_bytes()
{
    NetworkConfigSpec spec;
    // HostPeer::on_message formats the first argument as text and the second as an integer, so
    // chat must keep its string-then-int order for the host's record "chat:hello:7" to come out.
    spec.rpcs.push_back({"chat", {string_argument(), int_field("n", 8, 0)}});
    // The script's reply callback formats x with "%.1f" and ok with tostring, so the host's
    // reply(9, true) reaches it as "9.0" and "true".
    spec.rpcs.push_back({"reply", {float_field("x", 8, 0, 10), bool_field("ok")}});
    // The script creates a ball with height 2.5 and then sets it to 4. The argument checks expect
    // held to refuse the number 3 and the string 'yes', and the type to refuse an undeclared field
    // such as weight.
    spec.types.push_back({"ball", {float_field("height", 16, 0, 10), bool_field("held")}});
    // The type UnitSynchronizer.spawn_unit is given. Spawning a ball instead fails with 'lacks
    // position', so a spawnable type needs the position field declared here.
    spec.types.push_back({"unit",
                          {vector3_field("position", 20, -100, 100, 0.001f), quaternion_field("rotation", 32, 0.0001f),
                           id_field("unit_name"), int_field("synchronizer_id", 8, 0)}});
    // The writer returns raw bytes. They are copied into a string so they can go into write_data
    // and be compared or copied unchanged.
    const std::vector<u8> bytes = write_network_config(spec);
    return std::string(bytes.begin(), bytes.end());
}

// Each test starts from a data set with a boot package holding the config under the name "net" and
// the unit "units/box". It also gets settings that send LAN broadcasts to loopback, and a network
// service factory. Tests that need other data or no service change these before make() or
// run_boot.
class NetworkApiTest : public BootScriptTest {
  protected:
    NetworkApiTest()
    {
        // Scripts pass the name "net" to Network.init_lan_client. The box unit gets two nodes so a
        // spawned unit has a real scene graph.
        write_data({{"package", "boot",
                     package_resource({{"network_game_config", "net"}, {"unit", "units/box"}})},
                    {"network_game_config", "net", config_bytes()},
                    {"unit", "units/box", compiled_unit("nodes = [ { name = \"root\" } { name = \"loose\" } ]\n")}});
        write_settings("lan_broadcast_targets = [ \"127.0.0.1\" ]\n");
        // The application calls this factory when it builds its network service. Installing
        // create_unit_synchronizer is what gives NetworkGame.unit_synchronizer a synchronizer to
        // return. WithoutANetworkServiceEveryFunctionSaysSo clears this factory to test the
        // no-service path.
        services.create_network = [](Allocator &allocator, Application &) -> INetworkService * {
            NetworkManagerSettings settings;
            settings.game.create_synchronizer = create_unit_synchronizer;
            return make_new<NetworkManager>(allocator, default_allocator(), settings);
        };
        // Lets the resource manager load resources of type network_game_config, including the
        // "net" and "held" configs the scripts name.
        register_resource_types = register_network_resource_types;
    }

    // The main Lua state of the running game. It is valid only once make() has built app, and it
    // changes whenever app is rebuilt.
    lua_State *lua() { return static_cast<MyGame *>(app->game())->lua().state(); }
    // Reads a Lua global as a string the tests can compare. Strings and numbers come back as their
    // text, nil as "nil", booleans as "true" or "false", and anything else as "?".
    std::string global(const char *name)
    {
        lua_getglobal(lua(), name);
        // lua_isstring is also true for numbers, so a number is returned as text. Booleans fail
        // both checks here and get "?" until the next line replaces it.
        std::string value = lua_isstring(lua(), -1) ? lua_tostring(lua(), -1) : lua_isnil(lua(), -1) ? "nil" : "?";
        if (lua_isboolean(lua(), -1))
            value = lua_toboolean(lua(), -1) ? "true" : "false";
        // Pops the pushed global so repeated calls leave the stack as they found it.
        lua_pop(lua(), 1);
        return value;
    }
};

/// The C++ peer: a LAN client hosting the lobby and the game.
struct HostPeer {
    // Builds the C++ side in order: a LAN client with its own id, the manager bound to it with the
    // shared config, a lobby owned by that id on the client's transport, and a game in which this
    // peer is host. Because the lobby name and game server are set here, the script sees both as
    // soon as its browser finds the lobby.
    explicit HostPeer(const NetworkGameConfig &config)
    {
        LanClientSettings settings;
        // Peer ids print in hex, so this id shows up in the script and the log as "b0b", as the
        // expected strings show.
        settings.own_id = 0xB0B;
        client = std::make_unique<LanClient>(default_allocator(), settings);
        // The manager lives in a member initializer, so it already exists when the constructor
        // body binds it to the client.
        EXPECT_TRUE(manager.set_backend(*client, config));
        lobby = make_new<LanLobby>(manager.allocator(), client->lan_transport(), 0xB0Bu, 0u, 4u, manager.allocator());
        manager.add_lobby(lobby);
        // The script reads this back as found.name, and the test expects exactly "bob's yard".
        lobby->set_data("name", "bob's yard");
        // Names this peer as the game server. The script waits for LanLobby.game_server to report
        // it, then sends its chat there.
        lobby->set_game_server(0xB0B);
        game = manager.create_game();
        game->set_host();
    }
    // Runs one 1/30 s manager frame, with game messages routed to on_message. It then adds every
    // lobby member from index 1 on to the game as a peer. Index 0 is the owner itself, as the
    // script asserts with LanLobby.member(lobby, 0) == server. This runs every frame, so a member
    // who joins later is added once, on the first frame in which has_peer is false.
    void update()
    {
        manager.update(1.0f / 30, {on_message, this}, {});
        for (u32 i = 1; i < lobby->member_count(); ++i)
            if (!game->has_peer(lobby->member(i)))
                game->add_peer(lobby->member(i));
    }
    // Decodes one remote call: the first byte is the call's index in the config, and the rest are
    // bit-packed arguments. Refusing an unknown index or unreadable arguments returns nullptr. A
    // good call is recorded as "name:text:integer" and returns the position after its arguments,
    // so the manager can go on to the next message in the delivery.
    static const u8 *on_message(void *user, u64 sender, const u8 *bytes, u32 remaining)
    {
        auto *self = static_cast<HostPeer *>(user);
        const RpcEntry *entry = self->game->config().rpc(bytes[0]);
        BitReader reader(bytes + 1, remaining - 1);
        RpcValue values[max_rpc_arguments];
        if (!entry || !read_rpc_arguments(reader, *entry, values))
            return nullptr;
        // The record reads the first value as text and the second as an integer, which fits chat's
        // arguments. For example, the script's RPC.chat(server, 'hello', 7) is recorded as
        // "chat:hello:7".
        self->calls.push_back(std::string(entry->name) + ":" + std::string(values[0].text, values[0].length) + ":" +
                              std::to_string(values[1].integer));
        // Kept so the tests can send their broken calls and replies back to the script peer.
        self->caller = sender;
        return reader.cursor();
    }

    // Members are destroyed in reverse order of declaration, so the manager bound to this client
    // goes before the client itself.
    std::unique_ptr<LanClient> client;
    NetworkManager manager{default_allocator()};
    LanLobby *lobby = nullptr;
    INetworkGame *game = nullptr;
    // One entry per accepted call. The tests treat a size of 1 as the sign that the script's
    // single chat has arrived.
    std::vector<std::string> calls;
    u64 caller = 0;
};

// Runs a whole session. The script finds and joins the host's lobby, chats, creates a ball, and
// spawns a mirrored unit. The host then sends broken calls, a chat with a line break, and a reply,
// and the log and the script state are checked.
TEST_F(NetworkApiTest, AScriptPeerFindsJoinsAndPlaysWithAnotherPeer)
{
    NetworkGameConfig config;
    const std::string bytes = config_bytes();
    // Reserves whole 32-bit words so the config is read from 4-byte aligned memory. The byte count
    // is rounded up; for example, 10 bytes take (10 + 3) / 4 = 3 words, and the spare bytes stay
    // zero from the vector's construction.
    std::vector<u32> aligned((bytes.size() + 3) / 4);
    memcpy(aligned.data(), bytes.data(), bytes.size());
    // open receives the exact byte count, not the rounded word size.
    ASSERT_TRUE(config.open(aligned.data(), u32(bytes.size())));
    // The host is built before the script because the script source needs the lobby's port.
    HostPeer host(config);
    const std::string port = std::to_string(host.lobby->port());

    // init starts the client, begins a browser refresh, and creates the game, a world, and the
    // callback table. It also asserts that naming an undeclared call raises. update runs
    // Network.update with the callbacks every frame. It joins the first lobby once that lobby has
    // a name. Once the script is in the game and knows the server, it does the game's work exactly
    // once, guarded by sent: it asserts membership, chats, creates and edits a ball, and spawns
    // the box through the synchronizer.
    source.set("boot",
               "function init()\n"
               "  client = Network.init_lan_client('net')\n"
               "  assert(client and Network.player_id():match('^%x+$'))\n"
               "  browser = LanClient.lobby_browser(client)\n"
               "  LanLobbyBrowser.refresh(browser, " + port + ")\n"
               "  assert(LanLobbyBrowser.is_refreshing(browser))\n"
               "  game = Network.create_game()\n"
               "  world = Application.new_world()\n"
               "  got = {}\n"
               "  callbacks = {}\n"
               "  function callbacks:reply(sender, x, ok) got.reply = sender .. ':' .. string.format('%.1f', x) .. ':' .. tostring(ok) end\n"
               "  function callbacks:game_object_created(id, owner) got.created = owner end\n"
               "  function callbacks:chat(sender, text, n) print('chat from ' .. sender .. ': ' .. text) end\n"
               "  assert(not pcall(function() return RPC.no_such_call end))\n"
               "end\n"
               "function update(dt)\n"
               "  Network.update(dt, callbacks)\n"
               "  if not lobby and LanLobbyBrowser.num_lobbies(browser) > 0 and LanLobbyBrowser.lobby(browser, 0).name then\n"
               "    local found = LanLobbyBrowser.lobby(browser, 0)\n"
               "    found_name, found_address = found.name, found.address\n"
               "    lobby = Network.join_lan_lobby(found.address)\n"
               "    LanLobby.set_player_data(lobby, 'colour', 'teal')\n"
               "  end\n"
               "  if lobby and not sent and NetworkGame.in_game(game) and LanLobby.game_server(lobby) then\n"
               "    sent = true\n"
               "    server = LanLobby.game_server(lobby)\n"
               "    assert(LanLobby.state(lobby) == LanLobby.JOINED and LanLobby.owner(lobby) == server)\n"
               "    assert(LanLobby.num_members(lobby) == 2 and LanLobby.member(lobby, 0) == server)\n"
               "    assert(#NetworkGame.players(game) == 2 and NetworkGame.other_players(game)[1] == server)\n"
               "    assert(NetworkGame.in_game(game, server))\n"
               "    RPC.chat(server, 'hello', 7)\n"
               "    ball = NetworkGame.create_game_object(game, 'ball', {height = 2.5, held = true})\n"
               "    assert(NetworkGame.game_object_is_type(game, ball, 'ball'))\n"
               "    assert(math.abs(NetworkGame.game_object_field(game, ball, 'height') - 2.5) < 1e-6)\n"
               "    NetworkGame.set_game_object_field(game, ball, 'height', 4)\n"
               "    assert(#NetworkGame.objects_owned_by(game, Network.player_id()) == 1)\n"
               "    sync = NetworkGame.unit_synchronizer(game)\n"
               "    UnitSynchronizer.set_world(sync, world)\n"
               "    box = UnitSynchronizer.spawn_unit(sync, 'unit', 'units/box', Vector3(1, 2, 3))\n"
               "    box_id = UnitSynchronizer.unit_to_game_object_id(sync, box)\n"
               "    assert(UnitSynchronizer.game_object_id_to_unit(sync, box_id) == box)\n"
               "  end\n"
               "  if world then World.update(world, dt) end\n"
               "end\n"
               "function render() end\n");
    // Runs the boot script's init; a script error there fails the test at once.
    ASSERT_TRUE(make().init());
    // The session is finished when the host has accepted exactly one call and its game holds two
    // objects (the ball and the unit's object), and the script has recorded a reply.
    auto done = [&] { return host.calls.size() == 1 && static_cast<NetworkGame *>(host.game)->object_count() == 2 && global("got_reply") != "nil"; };
    bool replied = false;
    // broken_at holds the frame on which the chat arrived, with 0 meaning not yet. If it arrives
    // on frame 0, the value stays 0 and the next frame records it. step counts the five host
    // messages sent so far.
    u32 broken_at = 0, step = 0;
    // The host's datagram count at the last message sent. A message is sent only after this count
    // has moved, so each message leaves in its own datagram instead of sharing one with the
    // message before it.
    u64 sent_before = 0;
    // The loop is capped at 600 frames of about 1 ms sleep each, and it ends early once done()
    // holds.
    for (u32 frame = 0; frame < 600 && !done(); ++frame) {
        app->update();
        host.update();
        if (broken_at == 0 && host.calls.size() == 1)
            broken_at = frame;
        // The manager's connection is cast to Connection to read its send statistics.
        const u64 host_datagrams = static_cast<Connection *>(host.manager.connection())->stats().datagrams_sent;
        if (broken_at && step < 5 && host_datagrams > sent_before) {
            // Broken calls first, each in a datagram of its own (each ends the delivery it
            // came in): an index past the calls and a call cut short, twice each. None
            // reaches the script, and each kind is logged once. Then a chat whose text holds
            // a line break: it reaches the script, whose print of it stays one line.
            sent_before = host_datagrams;
            // The index is looked up by name in the same config the script loaded, so it matches
            // what the script's peer decodes.
            const u32 chat = config.rpc_index(*config.find_rpc(NameId32("chat").value()));
            // The index 200 lies beyond the two declared calls. cut holds chat's index and a
            // single byte, too few for its arguments.
            const u8 unknown[] = {200, 1, 2};
            const u8 cut[] = {u8(chat), 0xFF};
            if (step < 4) {
                // Even steps (0 and 2) send the unknown index, and odd steps (1 and 3) send the
                // short call, giving two of each.
                ASSERT_TRUE(step % 2 ? host.game->send_game_message(host.caller, cut, sizeof(cut))
                                     : host.game->send_game_message(host.caller, unknown, sizeof(unknown)));
            } else {
                // The text contains a newline and imitates a log line. The checks below expect it
                // as an escaped "\n" inside a single "[Lua]" line, with no raw newline anywhere in
                // the log.
                const std::string text = "hi\n[network] peer b0b left";
                u8 payload[64];
                BitWriter writer(payload, sizeof(payload));
                RpcValue values[2];
                values[0].type = FieldType::String;
                values[0].text = text.data();
                values[0].length = u32(text.size());
                values[1].type = FieldType::Int;
                values[1].integer = 1;
                // write_rpc writes the index and then the arguments. On success the writer holds
                // the full message in the form on_message reads.
                ASSERT_TRUE(write_rpc(writer, chat, *config.rpc(chat), values, 2));
                // Flushing writes out any partly filled last byte, so size_bytes counts every bit
                // written.
                writer.flush();
                ASSERT_TRUE(host.game->send_game_message(host.caller, payload, writer.size_bytes()));
            }
            ++step;
        }
        // The reply goes out only after all five messages, and at least 100 frames after the chat
        // arrived. The refusals and the extra chat therefore reach the script and the log before
        // the reply ends the loop.
        if (!replied && step == 5 && frame >= broken_at + 100) {
            replied = true;
            // The host calls back: reply(9.0, true).
            u8 payload[64];
            BitWriter writer(payload, sizeof(payload));
            RpcValue values[2];
            values[0].type = FieldType::Float;
            // With sender b0b and ok true, the script formats this 9 as "9.0", so got.reply
            // becomes "b0b:9.0:true".
            values[0].number[0] = 9;
            values[1].type = FieldType::Bool;
            values[1].boolean = true;
            // The reply index is also looked up by name, not assumed from the declaration order.
            const u32 index = config.rpc_index(*config.find_rpc(NameId32("reply").value()));
            ASSERT_TRUE(write_rpc(writer, index, *config.rpc(index), values, 2));
            writer.flush();
            ASSERT_TRUE(host.game->send_game_message(host.caller, payload, writer.size_bytes()));
        }
        // Copies got.reply into a global on every frame, so done() and global() can read it
        // without indexing a table.
        luaL_dostring(lua(), "got_reply = got.reply");
        // A 1 ms pause between frames gives loopback datagrams time to arrive.
        usleep(1000);
    }
    // The script copied these fields from the browser's first lobby before joining it.
    EXPECT_EQ(global("found_name"), "bob's yard");
    EXPECT_EQ(global("found_address"), "127.0.0.1:" + port);
    // Exactly one call was accepted. None of the four broken calls was recorded.
    ASSERT_EQ(host.calls.size(), 1u);
    EXPECT_EQ(host.calls[0], "chat:hello:7");
    EXPECT_EQ(global("got_reply"), "b0b:9.0:true");
    // Both objects were made by the script peer, and the host sees them through replication.
    EXPECT_EQ(static_cast<NetworkGame *>(host.game)->object_count(), 2u); // the ball and the unit's object
    // get_member_data can return null, so a missing entry is compared as an empty string. Member 1
    // is the script peer, which set 'colour' to 'teal' after joining.
    EXPECT_EQ(host.lobby->get_member_data(1, "colour") ? std::string(host.lobby->get_member_data(1, "colour")) : "",
              "teal");
    // Each kind of broken call was sent twice but is logged only once.
    EXPECT_EQ(log.count("remote call 200 from peer b0b refused"), 1);
    EXPECT_EQ(log.count("from peer b0b refused: its arguments are cut short"), 1);
    EXPECT_EQ(log.count("[Lua] chat from b0b: hi\\n[network] peer b0b left"), 1);
    // In every log line, only the chat print may carry "[Lua]", so no script error was logged. No
    // line may hold a raw newline.
    for (const std::string &line : log.lines()) {
        if (line.find("chat from b0b") == std::string::npos) {
            EXPECT_EQ(line.find("[Lua]"), std::string::npos) << line;
        }
        EXPECT_EQ(line.find('\n'), std::string::npos) << line;
    }
}

// A remote call's callback may end what calls it: the game, the LAN client, its lobby, or
// update again (refused). The update reads on safely and the script hears nothing more of
// what it ended (run under AddressSanitizer). Network.update from a coroutine runs the
// callbacks on the main state.
TEST_F(NetworkApiTest, RemoteCallsThatEndTheirCaller)
{
    NetworkGameConfig config;
    const std::string bytes = config_bytes();
    std::vector<u32> aligned((bytes.size() + 3) / 4);
    memcpy(aligned.data(), bytes.data(), bytes.size());
    ASSERT_TRUE(config.open(aligned.data(), u32(bytes.size())));
    // One way for a reply's callback to end what is calling it, with the number of reply callbacks
    // the script should have run afterwards.
    struct Case {
        const char *name;
        const char *act;   // run by the first reply
        const char *check; // after the replies
        int replies;       // heard
    };
    // Shutting down the game or the client stops the later replies, so the script hears one.
    // Leaving the lobby or attempting a nested update leaves the game running, so all three
    // arrive. In the nested case, the inner pcall has to see the quoted error.
    const Case cases[] = {
        {"shuts the game down", "Network.shutdown_game()", "assert(Network.game() == nil)", 1},
        {"shuts the client down", "Network.shutdown_lan_client(client)",
         "assert(Network.game() == nil and Network.player_id() == nil)", 1},
        {"leaves its lobby", "Network.leave_lan_lobby(lobby)", "assert(not pcall(LanLobby.state, lobby))", 3},
        {"updates again",
         "local ok, e = pcall(Network.update, 0.01, callbacks)\n"
         "assert(not ok and e:find('Network.update: called from inside a network callback', 1, true), e)",
         "assert(Network.game())", 3},
    };
    // Each case gets its own host, app, and log, so a case's checks see nothing from the case
    // before it.
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        HostPeer host(config);
        const std::string port = std::to_string(host.lobby->port());
        // Destroys the previous case's application so make() below builds a new one running this
        // case's script.
        app.reset();
        log.clear();
        // update calls Network.update inside a new coroutine each frame. Each reply callback
        // records whether it ran on the main state, since coroutine.running() returns nil there.
        // The first reply runs the case's act. Once any reply has been heard, ended is set and
        // update returns at once in every later frame.
        source.set("boot",
                   std::string("function init()\n"
                               "  client = Network.init_lan_client('net')\n"
                               "  browser = LanClient.lobby_browser(client)\n"
                               "  LanLobbyBrowser.refresh(browser, ") + port + ")\n"
                   "  game = Network.create_game()\n"
                   "  replies, threads = 0, {}\n"
                   "  callbacks = {}\n"
                   "  function callbacks:reply(sender, x, ok)\n"
                   "    replies = replies + 1\n"
                   "    threads[#threads + 1] = coroutine.running() == nil\n"
                   "    if replies == 1 then\n" + c.act + "\n    end\n"
                   "  end\n"
                   "end\n"
                   "function update(dt)\n"
                   "  if ended then return end\n"
                   "  local co = coroutine.create(function() Network.update(dt, callbacks) end)\n"
                   "  local ok, e = coroutine.resume(co)\n"
                   "  assert(ok, e)\n"
                   "  if replies > 0 then ended = true; return end\n"
                   "  if not lobby and LanLobbyBrowser.num_lobbies(browser) > 0 and LanLobbyBrowser.lobby(browser, 0).name then\n"
                   "    lobby = Network.join_lan_lobby(LanLobbyBrowser.lobby(browser, 0).address)\n"
                   "  end\n"
                   "  if lobby and not sent and NetworkGame.in_game(game) and LanLobby.game_server(lobby) then\n"
                   "    sent = true\n"
                   "    RPC.chat(LanLobby.game_server(lobby), 'ready', 1)\n"
                   "  end\n"
                   "end\n"
                   "function render() end\n");
        // Runs init, which starts the client, begins the lobby search, and creates the game.
        ASSERT_TRUE(make().init());
        bool replied = false;
        for (u32 frame = 0; frame < 600; ++frame) {
            app->update();
            host.update();
            // The script's chat has arrived, and the host records its sender as caller. Exactly
            // three replies are then sent back in a single burst.
            if (!replied && host.calls.size() == 1) {
                replied = true;
                // Three replies in one go: the first one's callback ends the caller.
                for (int i = 0; i < 3; ++i) {
                    u8 payload[64];
                    BitWriter writer(payload, sizeof(payload));
                    RpcValue values[2];
                    values[0].type = FieldType::Float;
                    values[0].number[0] = 1;
                    values[1].type = FieldType::Bool;
                    values[1].boolean = true;
                    // The index of "reply" in the shared config, looked up by name.
                    const u32 index = config.rpc_index(*config.find_rpc(NameId32("reply").value()));
                    ASSERT_TRUE(write_rpc(writer, index, *config.rpc(index), values, 2));
                    writer.flush();
                    ASSERT_TRUE(host.game->send_game_message(host.caller, payload, writer.size_bytes()));
                }
                // An extra host update right away pushes the three replies out together, before
                // the script's next frame reads them.
                host.update();
            }
            // ended becomes true in the first script frame that heard a reply.
            if (global("ended") == "true")
                break;
            usleep(1000);
        }
        ASSERT_EQ(global("ended"), "true");
        // These frames give any replies still in flight time to arrive. The script's update now
        // returns before calling Network.update, so the replies count has to stay as it was.
        for (u32 frame = 0; frame < 20; ++frame) { // the rest arrives, or would
            host.update();
            app->update();
        }
        EXPECT_EQ(global("replies"), std::to_string(c.replies));
        // Runs the case's check and then asserts that every recorded callback ran on the main
        // state. check_done is set only if all of these pass.
        luaL_dostring(lua(), (std::string(c.check) + "\nfor _, main in ipairs(threads) do assert(main) end\ncheck_done = true").c_str());
        EXPECT_EQ(global("check_done"), "true");
        // No "[Lua]" line means no script error was logged, from the callbacks or from update.
        for (const std::string &line : log.lines())
            EXPECT_EQ(line.find("[Lua]"), std::string::npos) << line;
    }
}

TEST_F(NetworkApiTest, ACallbackTableThatRaisesOnAMissingHandlerCannotWedgeTheNetwork)
{
    // A "strict" callback table raises for a handler it lacks. Its lookup (and the values
    // pushed for the handler) ran outside any protected call, inside the manager's update:
    // the error unwound through it, and its callback bracket stayed held, so every later
    // Network.update raised "called from inside a network callback". Now it is reported
    // like a handler's own error.
    NetworkGameConfig config;
    // The config is opened in aligned memory the same way as in the first test.
    const std::string bytes = config_bytes();
    std::vector<u32> aligned((bytes.size() + 3) / 4);
    memcpy(aligned.data(), bytes.data(), bytes.size());
    ASSERT_TRUE(config.open(aligned.data(), u32(bytes.size())));
    HostPeer host(config);
    const std::string port = std::to_string(host.lobby->port());
    // The callbacks table's __index raises for any key it lacks, and it has no handlers at all.
    // Looking up the chat handler therefore raises inside the manager's update.
    source.set("boot",
               std::string("function init()\n"
                           "  client = Network.init_lan_client('net')\n"
                           "  browser = LanClient.lobby_browser(client)\n"
                           "  LanLobbyBrowser.refresh(browser, ") + port + ")\n"
               "  game = Network.create_game()\n"
               "  callbacks = setmetatable({}, {__index = function(t, k) error('no handler for ' .. k) end})\n"
               "end\n"
               "function update(dt)\n"
               "  Network.update(dt, callbacks)\n"
               "  if not lobby and LanLobbyBrowser.num_lobbies(browser) > 0 and LanLobbyBrowser.lobby(browser, 0).name then\n"
               "    lobby = Network.join_lan_lobby(LanLobbyBrowser.lobby(browser, 0).address)\n"
               "  end\n"
               "  if lobby and not sent and NetworkGame.in_game(game) and LanLobby.game_server(lobby) then\n"
               "    sent = true\n"
               "    RPC.chat(LanLobby.game_server(lobby), 'ready', 1)\n"
               "  end\n"
               "end\n"
               "function render() end\n");
    ASSERT_TRUE(make().init());
    bool chatted = false;
    // The loop stops once the callback's error or an error from update has been logged, or after
    // 600 frames.
    for (u32 frame = 0; frame < 600 && log.count("RPC callback chat") == 0 && log.count("[Lua] update:") == 0;
         ++frame) {
        app->update();
        host.update();
        // The script's first chat has arrived. The host answers with one chat so that the script
        // must look up a chat handler.
        if (!chatted && host.calls.size() == 1) {
            chatted = true;
            u8 payload[64];
            BitWriter writer(payload, sizeof(payload));
            RpcValue values[2];
            values[0].type = FieldType::String;
            values[0].text = "hello";
            values[0].length = 5;
            values[1].type = FieldType::Int;
            values[1].integer = 2;
            const u32 index = config.rpc_index(*config.find_rpc(NameId32("chat").value()));
            ASSERT_TRUE(write_rpc(writer, index, *config.rpc(index), values, 2));
            writer.flush();
            ASSERT_TRUE(host.game->send_game_message(host.caller, payload, writer.size_bytes()));
            // Pushes the chat out right away instead of waiting for the next frame.
            host.update();
        }
        usleep(1000);
    }
    ASSERT_TRUE(chatted);
    // The failed lookup is logged once, under the callback's name, like an error raised by a
    // handler.
    EXPECT_EQ(log.count("[Lua] RPC callback chat, error: "), 1);
    EXPECT_EQ(log.count("no handler for chat"), 1);
    // The error stayed with the callback report and did not end the script's own update.
    EXPECT_EQ(log.count("[Lua] update:"), 0) << "nothing reached the caller of Network.update";
    // Reported like any script error: the game pauses. The manager is not left inside its
    // callbacks: an update from here goes on.
    EXPECT_TRUE(static_cast<MyGame *>(app->game())->is_paused());
    // Calls Network.update directly on the game's Lua state. updated is true if the call ran, and
    // holds the error text otherwise. luaL_dostring returning 0 only shows that the chunk itself
    // ran.
    ASSERT_EQ(luaL_dostring(lua(), "local ok, e = pcall(Network.update, 0.01, {})\n"
                                   "updated = ok or e"),
              0);
    EXPECT_EQ(global("updated"), "true");
}

// run_boot returns an empty string when the boot script runs without failure. The script walks
// each API table in turn and checks that wrong arguments, missing prerequisites, and released
// handles raise messages naming the function or the reason.
TEST_F(NetworkApiTest, WrongArgumentsRaiseErrorsNamingTheFunction)
{
    // fails runs f under pcall, then asserts that it failed and that the message contains pattern
    // as plain text (find with plain set to true). Some inputs are refused by returning nil or
    // false instead of raising: an address with a bad octet or no port, and RPC.chat to a peer not
    // in the game. Once the game, lobby, or client has been shut down, every handle made from it
    // raises "has been released", and RPC.chat is nil again.
    EXPECT_EQ(run_boot(
                  "local function fails(pattern, f, ...)\n"
                  "  local ok, message = pcall(f, ...)\n"
                  "  assert(not ok, pattern .. ' did not fail')\n"
                  "  assert(message:find(pattern, 1, true), message)\n"
                  "end\n"
                  "fails(\"'Network.init_lan_client'\", Network.init_lan_client, 'missing')\n"
                  "fails('no LAN client is running', Network.create_lan_lobby, 0, 4)\n"
                  "fails('no game', Network.create_game)\n"
                  "assert(Network.player_id() == nil and Network.game() == nil)\n"
                  "local client = Network.init_lan_client('net')\n"
                  "fails('a network backend is running', Network.init_lan_client, 'net')\n"
                  "fails(\"bad argument #2 to 'Network.init_lan_client'\", Network.init_lan_client, 'net', 70000)\n"
                  "assert(Network.join_lan_lobby('127.0.0.300:5') == nil)\n"
                  "assert(Network.join_lan_lobby('127.0.0.1') == nil)\n"
                  "fails(\"'Network.create_lan_lobby'\", Network.create_lan_lobby, 0, 67)\n"
                  "local lobby = Network.create_lan_lobby(0, 2)\n"
                  "assert(LanLobby.state(lobby) == LanLobby.JOINED and LanLobby.owner(lobby) == Network.player_id())\n"
                  "assert(LanLobby.num_members(lobby) == 1 and LanLobby.get_member_data(lobby, 0, 'x') == nil)\n"
                  "fails(\"bad argument #2 to 'LanLobby.member'\", LanLobby.member, lobby, 1)\n"
                  "fails(\"bad argument #2 to 'LanLobby.get_member_data'\", LanLobby.get_member_data, lobby, -1, 'k')\n"
                  "fails(\"bad argument #2 to 'LanLobby.set_game_server'\", LanLobby.set_game_server, lobby, 'xyz')\n"
                  "fails(\"bad argument #2 to 'LanLobby.set_game_server'\", LanLobby.set_game_server, lobby, '12345678901234567')\n"
                  "fails(\"bad argument #1 to 'LanLobby.state'\", LanLobby.state, client)\n"
                  "local browser = LanClient.lobby_browser(client)\n"
                  "fails('there are no lobbies found', LanLobbyBrowser.lobby, browser, 0)\n"
                  "local game = Network.create_game()\n"
                  "NetworkGame.make_server(game)\n"
                  "fails(\"bad argument #2 to 'NetworkGame.create_game_object'\", NetworkGame.create_game_object, game, 'nope')\n"
                  "fails('has no field', NetworkGame.create_game_object, game, 'ball', {weight = 1})\n"
                  "fails(\"bad argument #3 to 'NetworkGame.create_game_object' (field 'held': boolean expected)\", NetworkGame.create_game_object, game, 'ball', {held = 3})\n"
                  "fails('no game object 77', NetworkGame.game_object_field, game, 77, 'height')\n"
                  "local ball = NetworkGame.create_game_object(game, 'ball')\n"
                  "assert(#NetworkGame.silent_players(game) == 0 and #NetworkGame.silent_players(game, 0) == 0)\n"
                  "fails(\"bad argument #2 to 'NetworkGame.silent_players'\", NetworkGame.silent_players, game, -1)\n"
                  "fails(\"bad argument #2 to 'NetworkGame.silent_players'\", NetworkGame.silent_players, game, 0/0)\n"
                  "fails('has no field', NetworkGame.game_object_field, game, ball, 'weight')\n"
                  "fails(\"bad argument #4 to 'NetworkGame.set_game_object_field'\", NetworkGame.set_game_object_field, game, ball, 'held', 'yes')\n"
                  "fails('is not in the game', NetworkGame.migrate_game_object, game, ball, 'abc', {})\n"
                  "assert(NetworkGame.migrate_game_object(game, ball, Network.player_id(), {}) == true)\n"
                  "fails(\"bad argument #2 to 'RPC.chat'\", RPC.chat, 'abc', {}, 1)\n"
                  "fails('at most 2047 bytes', RPC.chat, 'abc', string.rep('x', 3000), 1)\n"
                  "assert(RPC.chat('abc', 'hi', 1) == false)\n"
                  "local sync = NetworkGame.unit_synchronizer(game)\n"
                  "fails('no world is set', UnitSynchronizer.spawn_unit, sync, 'unit', 'units/box')\n"
                  "fails('lacks position', UnitSynchronizer.spawn_unit, sync, 'ball', 'units/box')\n"
                  "fails(\"bad argument #1 to 'UnitSynchronizer.set_world'\", UnitSynchronizer.set_world, {}, nil)\n"
                  "assert(UnitSynchronizer.game_object_id_to_unit(sync, 5) == nil)\n"
                  "Network.shutdown_game()\n"
                  "fails('NetworkGame has been released', NetworkGame.players, game)\n"
                  "fails('UnitSynchronizer has been released', UnitSynchronizer.game_object_id_to_unit, sync, 5)\n"
                  "Network.leave_lan_lobby(lobby)\n"
                  "fails('LanLobby has been released', LanLobby.state, lobby)\n"
                  "local again = Network.create_lan_lobby(0, 2)\n"
                  "Network.shutdown_lan_client(client)\n"
                  "fails('LanLobby has been released', LanLobby.state, again)\n"
                  "fails('LanClient has been released', LanClient.lobby_browser, client)\n"
                  "fails('LanLobbyBrowser has been released', LanLobbyBrowser.num_lobbies, browser)\n"
                  "assert(RPC.chat == nil)\n"),
              "");
}

// A misspelt remote call used to be Lua's own "attempt to call field 'chta' (a nil value)":
// naming it raises where the script names it, with the calls the config declares.
TEST_F(NetworkApiTest, AMisspeltRemoteCallNamesTheCallsTheConfigDeclares)
{
    // The script checks that both declared calls exist as functions, then names a misspelt one.
    // The failure must point at the script position and list the calls the config declares, chat
    // and reply.
    const std::string failure = run_boot("client = Network.init_lan_client('net')\n"
                                         "assert(type(RPC.chat) == 'function' and type(RPC.reply) == 'function')\n"
                                         "RPC.chta('abc', 'hi', 1)\n");
    EXPECT_NE(failure.find(":4: RPC.chta: the network config declares no remote call 'chta' (its calls: chat, "
                           "reply)"),
              std::string::npos)
        << failure;
    // Without a running backend there is no config to name calls from: every name is nil.
    log.clear();
    // The same names are checked after a fresh boot with no client started, so there is no config
    // and both are nil.
    EXPECT_EQ(run_boot("assert(RPC.chat == nil and RPC.chta == nil)\n"), "");
}

// A remote call's function is an engine function like the registered ones: whatever a
// script puts in its upvalues (a light userdata the engine handed out, its own userdata, a
// string), a call raises or runs a declared call, and never takes the script's value for
// the engine's context.
TEST_F(NetworkApiTest, ARemoteCallsReplacedUpvaluesNeverReachTheEngine)
{
    // Collects up to eight upvalues of RPC.chat. It then replaces each upvalue in turn with each
    // of six script values, plus one index past the last, which debug.setupvalue ignores. Each try
    // must either run the declared call, which returns false because 'abc' is not in the game, or
    // raise one of the three named errors. All upvalues are restored after every try, and the last
    // line checks that the restored function works.
    EXPECT_EQ(run_boot("client = Network.init_lan_client('net')\n"
                       "local f = RPC.chat\n"
                       "local kept = {}\n"
                       "for i = 1, 8 do\n"
                       "  local name, v = debug.getupvalue(f, i)\n"
                       "  if name == nil then break end\n"
                       "  kept[i] = v\n"
                       "end\n"
                       "local values = { Vector3(1, 2, 3), newproxy(true), 'RPC.reply', 'RPC.nothing', {}, 7 }\n"
                       "for i = 1, #kept + 1 do\n"
                       "  for k, v in ipairs(values) do\n"
                       "    debug.setupvalue(f, i, v)\n"
                       "    local ok, e = pcall(f, 'abc', 'hi', 1)\n"
                       "    assert(ok and e == false or tostring(e):find('upvalues were replaced', 1, true) or\n"
                       "           tostring(e):find(\"bad argument #2 to 'RPC.reply'\", 1, true) or\n"
                       "           tostring(e):find('declares no remote call', 1, true), i .. ', ' .. k .. ': ' .. tostring(e))\n"
                       "    for j, original in ipairs(kept) do debug.setupvalue(f, j, original) end\n"
                       "  end\n"
                       "end\n"
                       "assert(f('abc', 'hi', 1) == false, 'restored, the call works again')\n"),
              "");
}

// What the network functions work on belongs to the environment: a script that drops every
// engine value it finds in the registry (calling their finalizers with values of its own
// first), collects, and fills the heap with its own bytes leaves the functions working.
TEST_F(NetworkApiTest, TheNetworkTablesOutliveWhatAScriptCanReach)
{
    // Removes every string-keyed userdata from the registry, first calling its __gc with a fresh
    // proxy. It then collects twice and fills the heap with 200 lengths (1, 4, …, 598) × 8
    // variants = 1600 strings of byte 255. After that, starting a client, calling RPC.chat, and
    // shutting the client down must all still work.
    EXPECT_EQ(run_boot("local r = debug.getregistry()\n"
                       "local found = {}\n"
                       "for k, v in pairs(r) do\n"
                       "  if type(k) == 'string' and type(v) == 'userdata' then found[#found + 1] = k end\n"
                       "end\n"
                       "for _, k in ipairs(found) do\n"
                       "  local mt = debug.getmetatable(r[k])\n"
                       "  local gc = type(mt) == 'table' and rawget(mt, '__gc')\n"
                       "  if gc then pcall(gc, newproxy()) end\n"
                       "  r[k] = nil\n"
                       "end\n"
                       "collectgarbage() collectgarbage()\n"
                       "filler = {}\n"
                       "for n = 1, 600, 3 do for i = 1, 8 do\n"
                       "  filler[#filler + 1] = string.rep('\\255', n) .. string.char(i)\n"
                       "end end\n"
                       "client = Network.init_lan_client('net')\n"
                       "assert(client and Network.player_id():match('^%x+$'))\n"
                       "assert(RPC.chat('abc', 'hi', 1) == false)\n"
                       "Network.shutdown_lan_client(client)\n"
                       "filler = nil\n"),
              "");
}

/// address_of(value): the engine object a network value names, as a light userdata (the
/// first word of a full userdata; a light userdata is its own address).
int address_of(lua_State *L)
{
    // A full userdata is read as a pointer stored in its first bytes, and a light userdata is its
    // own address. Any other value gives a null light userdata, so two non-userdata values compare
    // equal.
    void *object = nullptr;
    if (lua_type(L, 1) == LUA_TLIGHTUSERDATA)
        object = lua_touserdata(L, 1);
    else if (lua_type(L, 1) == LUA_TUSERDATA)
        memcpy(&object, lua_touserdata(L, 1), sizeof object);
    lua_pushlightuserdata(L, object);
    return 1;
}

// Keeps a value after its object is released and renews the object until a new one is allocated at
// the same address. The kept value must then raise "has been released", while the new value works.
TEST_F(NetworkApiTest, AValueKeptPastItsObjectRaisesWhenANewOneTakesItsAddress)
{
    // One kind of handle, how to release and remake its object, and a function that uses a value
    // of that kind.
    struct Case {
        const char *name;
        const char *renew; // releases the object of the last value it gave, makes a new one; its value
        const char *use;   // a function of the value
    };
    // The client is shut down and made again: its lobbies and its browser go with it.
    const char *new_client = "Network.shutdown_lan_client(client)\n"
                             "client = Network.init_lan_client('net')\n";
    // Lobbies and browsers are renewed by restarting the client, because their objects go away
    // with it.
    const std::string lobby_renew = std::string("function() ") + new_client + "return Network.create_lan_lobby(0, 2) end";
    const std::string browser_renew = std::string("function() ") + new_client + "return LanClient.lobby_browser(client) end";
    // For the synchronizer, use is wrapped in a function because game_object_id_to_unit needs an
    // id as well as the value.
    const Case cases[] = {
        {"LanLobby", lobby_renew.c_str(), "LanLobby.num_members"},
        {"LanLobbyBrowser", browser_renew.c_str(), "LanLobbyBrowser.num_lobbies"},
        {"NetworkGame", "function() Network.shutdown_game() return Network.create_game() end", "NetworkGame.players"},
        {"UnitSynchronizer",
         "function() Network.shutdown_game() return NetworkGame.unit_synchronizer(Network.create_game()) end",
         "function(v) return UnitSynchronizer.game_object_id_to_unit(v, 5) end"},
    };
#if defined(__SANITIZE_ADDRESS__)
    // Under AddressSanitizer, freed memory is not reused right away, so the matching address this
    // test waits for would not come.
    GTEST_SKIP() << "AddressSanitizer holds freed blocks back: no new object lands where an old one was";
#endif
    // Boots with a client already running so the client-based renew functions can shut it down
    // first. address_of is then added as a global on the same state.
    ASSERT_EQ(run_boot("client = Network.init_lan_client('net')\n"), "");
    lua_register(lua(), "address_of", address_of);
    // Each case restores the stack to this depth, since a failed luaL_dostring leaves its message
    // on the stack.
    const int top = lua_gettop(lua());
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        // Made the same way each time, a new object soon lands where the last one was (the
        // allocator is asked the same in the same order); 64 tries only bound the loop.
        const std::string script = std::string("local renew, use = ") + c.renew + ", " + c.use + "\n" +
                                   "local kept, fresh = renew()\n"
                                   "use(kept)\n"
                                   "for i = 1, 64 do\n"
                                   "  fresh = renew()\n"
                                   "  if address_of(fresh) == address_of(kept) then break end\n"
                                   "  kept, fresh = fresh, nil\n"
                                   "end\n"
                                   "assert(fresh, 'no new object where the last one was')\n"
                                   "local ok, e = pcall(use, kept)\n"
                                   "assert(not ok and tostring(e):find('has been released', 1, true), tostring(e))\n"
                                   "use(fresh)\n";
        // luaL_dostring returns 0 on success. On failure, the message on top of the stack is
        // printed with the result.
        EXPECT_EQ(luaL_dostring(lua(), script.c_str()), 0) << lua_tostring(lua(), -1);
        lua_settop(lua(), top);
    }
}

// The config lives in its own package, netpkg, under the name "held". The script unloads and
// releases that package while a client, a game, and a synchronizer that use the config are
// running. All of them must keep working.
TEST_F(NetworkApiTest, TheRunningBackendHoldsItsConfigWhenItsPackageIsUnloaded)
{
    // Unloading and releasing the package of the running backend's config freed it under
    // the manager, the game, its synchronizer and the RPC table.
    write_data({{"package", "boot", package_resource({{"unit", "units/box"}})},
                {"package", "netpkg", package_resource({{"network_game_config", "held"}})},
                {"network_game_config", "held", config_bytes()},
                {"unit", "units/box", compiled_unit("nodes = [ { name = \"root\" } ]\n")}});
    // The package is loaded and flushed before Network.init_lan_client looks up 'held'. After the
    // unload and release, remote calls, game objects, and the synchronizer are all used again.
    ASSERT_EQ(run_boot("local p = Application.resource_package('netpkg')\n"
                       "ResourcePackage.load(p)\n"
                       "ResourcePackage.flush(p)\n"
                       "client = Network.init_lan_client('held')\n"
                       "game = Network.create_game()\n"
                       "NetworkGame.make_server(game)\n"
                       "sync = NetworkGame.unit_synchronizer(game)\n"
                       "ResourcePackage.unload(p)\n"
                       "Application.release_resource_package(p)\n"
                       "assert(type(RPC.chat) == 'function' and RPC.chat('abc', 'hi', 1) == false)\n"
                       "local ball = NetworkGame.create_game_object(game, 'ball', {height = 2})\n"
                       "assert(math.abs(NetworkGame.game_object_field(game, ball, 'height') - 2) < 0.01)\n"
                       "assert(UnitSynchronizer.game_object_id_to_unit(sync, 5) == nil)\n"),
              "");
    ResourceManager &resources = *app->resource_manager();
    const NameId64 held("held");
    // The running backend remains the one holder of the config, even though no package loads it
    // any more.
    EXPECT_EQ(resources.holder_count(network_game_config_type, held), 1);
    EXPECT_FALSE(resources.is_loaded(network_game_config_type, held)); // no package loads it now
    // The last user gone, the config goes with the hold.
    ASSERT_EQ(luaL_dostring(lua(), "Network.shutdown_game()\nNetwork.shutdown_lan_client(client)\n"
                                   "assert(RPC.chat == nil)"),
              0)
        << lua_tostring(lua(), -1);
    // With no holder left, the config is gone from the resource manager.
    EXPECT_EQ(resources.holder_count(network_game_config_type, held), 0);
    EXPECT_EQ(find_network_config(resources, held), nullptr);
}

TEST_F(NetworkApiTest, AClientWhosePortIsTakenIsNoClient)
{
    // A datagram socket bound to port 0 gets a free port from the system and keeps it taken while
    // the script runs.
    Socket taken;
    ASSERT_TRUE(taken.open(SocketKind::Datagram));
    ASSERT_TRUE(taken.bind({0, 0}));
    const std::string port = std::to_string(taken.local_address().port);
    // A client asked for the taken port is refused with nil and leaves no player id. A later
    // client on the default port still starts.
    EXPECT_EQ(run_boot("assert(Network.init_lan_client('net', " + port + ") == nil)\n"
                       "assert(Network.player_id() == nil)\n"
                       "assert(Network.init_lan_client('net') ~= nil)\n"),
              "");
    bool logged = false;
    // The refusal must also be logged with the port it could not use.
    for (const std::string &line : log.lines())
        logged = logged || line.find("no LAN client on port " + port) != std::string::npos;
    EXPECT_TRUE(logged);
}

TEST_F(NetworkApiTest, WithoutANetworkServiceEveryFunctionSaysSo)
{
    // Clearing the factory before the boot leaves the application with no network service, so
    // Network.init_lan_client raises the no-service error.
    services.create_network = nullptr;
    EXPECT_EQ(run_boot("local ok, message = pcall(Network.init_lan_client, 'net')\n"
                       "assert(not ok and message:find('this program has no network service'), message)\n"),
              "");
}

} // namespace
} // namespace tallow::test
