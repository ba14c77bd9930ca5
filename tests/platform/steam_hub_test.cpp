// The online-services stand-in's own rules: delivery only in the matching pump, sessions
// that need accepting, datagram limits, owner-only lobby data, availability.
#include "platform/steam/steam_hub.h"
#include "platform/steam/steam_hub_internal.h"

#include "tests/support/temp_directory.h"

#include <gtest/gtest.h>

#include <fstream>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <vector>

namespace tallow::steam {
namespace {

// Two user ids that the fixture registers with the hub. The tests pass datagrams between them and
// check which of them owns a lobby.
constexpr u64 alice = 0x11, bob = 0x22;

// Keeps the remote id of each P2P session request delivered to it, in arrival order, so a test can
// check both how many requests arrived and from whom.
struct Recorder {
    std::vector<u64> session_requests;
    // Has the plain-function shape that register_callback takes: self is the Recorder given at
    // registration, and data is read as a P2PSessionRequest.
    static void on_session(void *self, const void *data)
    {
        static_cast<Recorder *>(self)->session_requests.push_back(static_cast<const P2PSessionRequest *>(data)->remote);
    }
};

// Fixture: one hub that holds alice and bob, each initialised and later shut down while a HubUser
// scope makes that user current.
class SteamHubTest : public ::testing::Test {
  protected:
    void SetUp() override
    {
        hub.add_user(alice, "alice");
        hub.add_user(bob, "bob");
        // Each HubUser scope selects whose API the calls reach, so api_init has to run once per
        // user inside its own scope.
        for (u64 u : {alice, bob}) {
            HubUser as(hub, u);
            ASSERT_TRUE(api_init());
        }
    }
    void TearDown() override
    {
        // Mirrors SetUp: each user is made current again before api_shutdown, because shutdown
        // acts on the current user only.
        for (u64 u : {alice, bob}) {
            HubUser as(hub, u);
            api_shutdown();
        }
    }
    Hub hub;
};

TEST_F(SteamHubTest, AccessorsAreNullWithoutInitAndInterfacesAnswerNeutrallyAfterShutdown)
{
    // A separate hub, so the fixture's already initialised users can't make the accessors non-null
    // before api_init.
    Hub empty;
    empty.add_user(0x33, "carol");
    HubUser as(empty, 0x33);
    EXPECT_EQ(user(), nullptr);
    EXPECT_EQ(game_server(), nullptr);
    ASSERT_TRUE(api_init());
    // kept outlives the shutdown. Afterwards the same pointer is still callable but answers
    // get_steam_id with 0 instead of 0x33.
    User *kept = user();
    ASSERT_NE(kept, nullptr);
    EXPECT_EQ(kept->get_steam_id(), 0x33u);
    // An id the hub doesn't know gets a placeholder persona name, not null.
    EXPECT_STREQ(friends()->get_friend_persona_name(0x99), "[unknown]");
    api_shutdown();
    EXPECT_EQ(user(), nullptr);
    EXPECT_EQ(kept->get_steam_id(), 0u);
}

TEST_F(SteamHubTest, InitFailsForAnUnknownUserAndWithoutAnyHub)
{
    {
        // 0x77 was never added with add_user, so initialising as that user fails.
        HubUser as(hub, 0x77);
        EXPECT_FALSE(api_init());
    }
    // Clearing the current user leaves no hub at all, so api_init has nothing to fall back on.
    set_current_user(nullptr, 0);
    EXPECT_FALSE(api_init()); // no hub and no TALLOW_STEAM_ROOT in the test environment
}

TEST_F(SteamHubTest, PacketsFlowOnlyAfterTheSessionIsAcceptedAndRequestsArriveOnlyInTheClientPump)
{
    Recorder bob_client, bob_server;
    CallbackRegistration client_slot, server_slot;
    {
        HubUser as(hub, bob);
        // The boolean picks the pump: false delivers through run_callbacks, true through
        // game_server_run_callbacks only.
        register_callback(client_slot, callback_p2p_session_request, false, &Recorder::on_session, &bob_client);
        register_callback(server_slot, callback_p2p_session_request, true, &Recorder::on_session, &bob_server);
    }
    // max_p2p_bytes is the largest datagram that is accepted. The third send below, one byte
    // longer, is refused when it is sent.
    std::vector<u8> big(max_p2p_bytes, 0xAB);
    {
        HubUser as(hub, alice);
        EXPECT_TRUE(networking()->send_p2p_packet(bob, "x", 1, 0, 0));
        EXPECT_TRUE(networking()->send_p2p_packet(bob, big.data(), u32(big.size()), 0, 0));
        EXPECT_FALSE(networking()->send_p2p_packet(bob, big.data(), max_p2p_bytes + 1, 0, 0));
        // Pumping as alice delivers nothing queued for bob, so bob's recorders stay empty until
        // bob pumps.
        run_callbacks(); // alice's pump delivers nothing of bob's
    }
    HubUser as(hub, bob);
    u8 buffer[max_p2p_bytes];
    u32 size = 0;
    u64 from = 0;
    // Bob hasn't accepted alice's session, so both datagrams (1 byte and max_p2p_bytes) are held
    // and the read fails.
    EXPECT_FALSE(networking()->read_p2p_packet(buffer, sizeof(buffer), &size, &from, 0)); // held
    EXPECT_EQ(hub.held_packets(bob), 2u);
    // The session request is queued by the send but not delivered during it.
    EXPECT_TRUE(bob_client.session_requests.empty()); // not inside the send
    game_server_run_callbacks();                      // no game server: nothing
    EXPECT_TRUE(bob_server.session_requests.empty());
    run_callbacks();
    ASSERT_EQ(bob_client.session_requests, std::vector<u64>{alice});
    EXPECT_TRUE(bob_server.session_requests.empty()); // flagged registrations: server pump only
    // Accepting releases the held datagrams in the order they were sent: the 1-byte one comes
    // first.
    EXPECT_TRUE(networking()->accept_p2p_session_with_user(alice));
    ASSERT_TRUE(networking()->read_p2p_packet(buffer, sizeof(buffer), &size, &from, 0));
    EXPECT_EQ(size, 1u);
    EXPECT_EQ(from, alice);
    // The second held datagram is max_p2p_bytes long but the buffer is 10 bytes. The read fails
    // and the datagram is dropped whole, not truncated.
    EXPECT_FALSE(networking()->read_p2p_packet(buffer, 10, &size, &from, 0)); // too big: dropped, never cut
    unregister_callback(client_slot);
    unregister_callback(server_slot);
}

TEST_F(SteamHubTest, SendingToAPeerAcceptsItsSession)
{
    {
        HubUser as(hub, alice);
        networking()->send_p2p_packet(bob, "a", 1, 0, 0);
    }
    {
        HubUser as(hub, bob);
        // Sending to alice counts as accepting her session. Bob's read of her earlier datagram
        // therefore succeeds without accept_p2p_session_with_user.
        networking()->send_p2p_packet(alice, "b", 1, 0, 0);
        u8 buffer[8];
        u32 size;
        u64 from;
        EXPECT_TRUE(networking()->read_p2p_packet(buffer, sizeof(buffer), &size, &from, 0));
    }
    HubUser as(hub, alice);
    u8 buffer[8];
    u32 size;
    u64 from;
    // Alice's own earlier send to bob already accepted his session, so his reply is readable.
    EXPECT_TRUE(networking()->read_p2p_packet(buffer, sizeof(buffer), &size, &from, 0)); // alice sent first
}

TEST_F(SteamHubTest, AFloodOnAnUnreadChannelKeepsTheReadChannelAndUnreadDatagramsAndSessionsAge)
{
    Recorder requests;
    CallbackRegistration slot;
    HubUser as_bob(hub, bob);
    register_callback(slot, callback_p2p_session_request, false, &Recorder::on_session, &requests);
    // Accepted before the flood, so the datagrams are queued as unread rather than held for a
    // session request.
    networking()->accept_p2p_session_with_user(alice);
    {
        // Every hundredth datagram goes to the game's channel; bob reads nothing meanwhile.
        HubUser as(hub, alice);
        // Of the 5000 sends, the 50 with i = 0, 100, ..., 4900 go to channel 0 and the other 4950
        // to channel 9, which is never read.
        for (u32 i = 0; i < 5000; ++i)
            networking()->send_p2p_packet(bob, &i, sizeof(i), 0, i % 100 == 0 ? 0 : 9);
    }
    // The unread count stops at max_unread_datagrams even though 5000 were sent.
    EXPECT_EQ(hub.p2p_holdings(bob).unread, max_unread_datagrams);
    u32 value = 0, size = 0, expected = 0;
    u64 from = 0;
    // Reading channel 0 yields 0, 100, ..., 4900 in order, so after 50 reads expected reaches
    // 5000.
    while (networking()->read_p2p_packet(&value, sizeof(value), &size, &from, 0)) {
        EXPECT_EQ(value, expected);
        expected += 100;
    }
    EXPECT_EQ(expected, 5000u); // none of the game's channel was pushed out
    // Unread datagrams go after their lifetime; the session stays until it has been idle.
    hub.advance_clock(p2p_unread_lifetime_s + 1);
    run_callbacks();
    EXPECT_EQ(hub.p2p_holdings(bob).unread, 0u);
    EXPECT_EQ(hub.p2p_holdings(bob).sessions, 1u);
    // Together with the earlier advance, the clock has now moved p2p_unread_lifetime_s + 1 +
    // p2p_session_idle_s, which is enough for the idle session to expire.
    hub.advance_clock(p2p_session_idle_s);
    run_callbacks();
    EXPECT_EQ(hub.p2p_holdings(bob).sessions, 0u);
    {
        HubUser as(hub, alice);
        networking()->send_p2p_packet(bob, &value, sizeof(value), 0, 0);
    }
    // With the session expired, alice's new datagram is held again and a fresh request is queued.
    // The recorder ends with only this one entry, because the flood ran on a session that was
    // accepted up front.
    EXPECT_FALSE(networking()->read_p2p_packet(&value, sizeof(value), &size, &from, 0)); // held: asks again
    run_callbacks();
    EXPECT_EQ(requests.session_requests, std::vector<u64>{alice});
    unregister_callback(slot);
}

// Counts every call-result delivery and copies the LobbyCreated only when io is false; with io
// true the data is not read.
struct Results {
    LobbyCreated created{};
    int calls = 0;
    static void on_created(void *self, const void *data, bool io)
    {
        auto *r = static_cast<Results *>(self);
        r->calls++;
        if (!io)
            r->created = *static_cast<const LobbyCreated *>(data);
    }
};

TEST_F(SteamHubTest, CallResultsArriveOnlyInALaterPumpAndFaultsShapeThem)
{
    HubUser as(hub, alice);
    Results results;
    CallbackRegistration slot;
    // create_lobby returns a call handle at once; its result is delivered later, by a pump.
    const CallHandle call = matchmaking()->create_lobby(2, 4);
    ASSERT_NE(call, 0u);
    // Registering after the call still works, because delivery waits for the next run_callbacks.
    register_call_result(slot, call, &Results::on_created, &results);
    EXPECT_EQ(results.calls, 0);
    run_callbacks();
    EXPECT_EQ(results.calls, 1);
    EXPECT_EQ(results.created.result, result_ok);
    const u64 lobby = results.created.lobby;
    // Alice created the lobby, so she is its owner and may set its data.
    EXPECT_TRUE(matchmaking()->set_lobby_data(lobby, "name", "room"));
    {
        HubUser as_bob(hub, bob);
        EXPECT_FALSE(matchmaking()->set_lobby_data(lobby, "name", "mine")); // owner only
        EXPECT_STREQ(matchmaking()->get_lobby_data(lobby, "name"), "room");
        // A key that was never set reads as an empty string, not null.
        EXPECT_STREQ(matchmaking()->get_lobby_data(lobby, "missing"), "");
    }
    // fail_next makes only the next create_lobby return handle 0, so nothing is registered for
    // that one.
    hub.fail_next(Call::CreateLobby, Fault::ZeroHandle);
    EXPECT_EQ(matchmaking()->create_lobby(2, 4), 0u);
    // With a delay of 3 the result comes in the third pump: calls stays at 1 after two pumps and
    // reaches 2 after the third.
    hub.set_delay(3);
    const CallHandle slow = matchmaking()->create_lobby(2, 4);
    register_call_result(slot, slow, &Results::on_created, &results);
    run_callbacks();
    run_callbacks();
    EXPECT_EQ(results.calls, 1);
    run_callbacks();
    EXPECT_EQ(results.calls, 2);
    unregister_call_result(slot);
}

TEST_F(SteamHubTest, OwnershipPassesOnAndAnEmptyLobbyIsDeleted)
{
    u64 lobby;
    {
        HubUser as(hub, alice);
        matchmaking()->create_lobby(2, 2);
        // get_lobby_by_index reads the caller's last requested list. Alice requested none, so
        // index 0 gives 0 even though her lobby exists.
        lobby = matchmaking()->get_lobby_by_index(0); // no list requested yet
        EXPECT_EQ(lobby, 0u);
    }
    ASSERT_EQ(hub.lobby_count(), 1u);
    {
        HubUser as(hub, bob);
        matchmaking()->request_lobby_list();
        lobby = matchmaking()->get_lobby_by_index(0);
        // Bob's join fills the lobby to its maximum of 2 members.
        matchmaking()->join_lobby(lobby);
        EXPECT_EQ(matchmaking()->get_num_lobby_members(lobby), 2);
    }
    {
        HubUser as(hub, alice);
        // The owner leaves, so ownership passes to the one member left, bob.
        matchmaking()->leave_lobby(lobby);
    }
    EXPECT_EQ(hub.lobby_members(lobby), std::vector<u64>{bob});
    {
        HubUser as(hub, bob);
        EXPECT_EQ(matchmaking()->get_lobby_owner(lobby), bob);
        // The last member leaving deletes the lobby.
        matchmaking()->leave_lobby(lobby);
    }
    EXPECT_EQ(hub.lobby_count(), 0u);
}

TEST(SteamHubFolderText, LobbyTextRoundTripsAndBrokenTextIsRefused)
{
    LobbyRecord r;
    r.id = 0x0186000000000042;
    r.app = 7;
    r.type = 2;
    r.max_members = 4;
    r.owner = 0x11;
    r.members = {0x11, 0x22};
    // An entry with an empty key is included so that the round trip proves it survives.
    r.data = {{"name", "a room"}, {"", "empty key"}};
    r.version = 3;
    const std::string text = write_lobby_text(r);
    LobbyRecord back;
    ASSERT_TRUE(read_lobby_text(text.data(), text.size(), &back));
    EXPECT_EQ(back.members, r.members);
    EXPECT_EQ(back.data, r.data);
    EXPECT_EQ(back.version, 3u);
    // Each of these strings must be refused; SCOPED_TRACE names the one that was accepted if any
    // is.
    const char *broken[] = {"", "id", "id zz", "id 1 what 2", "id 1 data 6", "id 1 data 6 7", "id 11111111111111111"};
    for (const char *b : broken) {
        SCOPED_TRACE(b);
        EXPECT_FALSE(read_lobby_text(b, strlen(b), &back));
    }
}


TEST(SteamHubFolder, MembersWhoseProcessIsGoneLeaveTheirLobbies)
{
    test::TempDirectory root;
    // A folder-backed hub whose state lives in files under the temporary root.
    HubState *hub = open_folder_hub(root.path(), 0x11, "alice");
    ASSERT_NE(hub, nullptr);
    // The child exits at once and waitpid reaps it, so its pid names no live process when the
    // members are checked.
    const pid_t child = fork(); // a process that is gone by the time the lobbies are read
    if (child == 0)
        _exit(0);
    ASSERT_GT(child, 0);
    waitpid(child, nullptr, 0);
    // Writes one endpoints file per user, named "11" or "22", whose line carries the given pid as
    // its second field.
    auto endpoint = [&](u64 user, long pid) {
        std::ofstream(root.file("endpoints") + "/" + (user == 0x11 ? "11" : "22")) << "4000 " << pid << " x\n";
    };
    // Alice's endpoint names this test process, which is alive.
    endpoint(0x11, long(getpid()));
    endpoint(0x22, long(child)); // 0x33 has no endpoint at all
    struct Case {
        const char *name;
        u64 owner;
        std::vector<u64> members;
        bool kept;
        u64 new_owner;
        std::vector<u64> left;
    };
    // kept is both what drop_departed_members returns and whether the lobby is still stored.
    // new_owner and left are checked only when it is kept.
    const Case cases[] = {
        {"the owner crashed, a member lives", 0x22, {0x22, 0x11}, true, 0x11, {0x11}},
        {"the owner crashed alone", 0x22, {0x22}, false, 0, {}},
        {"a member without an endpoint", 0x11, {0x11, 0x33}, true, 0x11, {0x11}},
        {"everyone lives", 0x11, {0x11}, true, 0x11, {0x11}},
    };
    u64 id = 0x0186000000000100;
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        // The folder lock is held across the store, load and drop of each case.
        FolderLock lock(*hub);
        LobbyRecord r;
        // A fresh id for each case, so no case sees another case's lobby.
        r.id = ++id;
        r.app = hub->app_id;
        r.type = 2;
        r.max_members = 4;
        r.owner = c.owner;
        r.members = c.members;
        store_lobby(*hub, r);
        LobbyRecord loaded;
        ASSERT_TRUE(load_lobby(*hub, id, &loaded));
        // In the first case the owner 0x22 is dead, so 0x11 stays and becomes owner. In the second
        // the only member is dead, so the lobby goes.
        EXPECT_EQ(drop_departed_members(*hub, loaded), c.kept);
        LobbyRecord stored;
        EXPECT_EQ(load_lobby(*hub, id, &stored), c.kept);
        if (c.kept) {
            EXPECT_EQ(stored.owner, c.new_owner);
            EXPECT_EQ(stored.members, c.left);
        }
    }
    // The state from open_folder_hub is released by hand: the lock descriptor is closed, then the
    // HubState is deleted.
    close(hub->lock_fd);
    delete hub;
}

} // namespace
} // namespace tallow::steam
