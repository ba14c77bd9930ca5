// Two engine processes meet through the online-services stand-in's folder hub: one runs a
// game server and creates a lobby for it, the other finds the lobby by name and the server
// through its server browser, greets the server with a remote call over peer-to-peer
// packets on the loopback address and is let into its game; then it keeps an achievement
// and a score, which a second run reads back. The test waits on the processes' log lines
// and exits (a limit on each wait only catches a hang) and reads the logs.
#include "foundation/types.h"
#include "tests/support/engine_process.h"
#include "tests/support/temp_directory.h"

#include <gtest/gtest.h>

#include <dirent.h>
#include <string>

namespace tallow::test {
namespace {

std::string read_file(const std::string &path) { return read_text_file(path); }

/// Files in `folder` (. and .. not counted).
u32 entries(const std::string &folder)
{
    u32 n = 0;
    if (DIR *dir = opendir(folder.c_str())) {
        while (dirent *e = readdir(dir))
            n += e->d_name[0] != '.';
        closedir(dir);
    }
    return n;
}

struct Round {
    int host_status, join_status;
    std::string hosted, joined;
};

/// One host and one joiner of the sample over the folder hub at `root`.
Round play(const std::string &home, const std::string &root, const std::string &name)
{
    const std::string host_log = home + "/" + name + "_host.log";
    const std::string join_log = home + "/" + name + "_join.log";
    const pid_t host = start_program({TALLOW_PROGRAM, "-data-dir", TALLOW_BUILT_DATA_DIR, "-steam", "host"},
                                     {"TALLOW_STEAM_ROOT=" + root, "TALLOW_STEAM_USER=a11ce", "TALLOW_STEAM_NAME=alice"},
                                     host_log, home + "/host");
    Round r{-1, -1, "", ""};
    // The joiner starts once the host's lobby is in the hub.
    if (wait_for_line(host_log, "steam host: hosting lobby", host)) {
        const pid_t joiner = start_program({TALLOW_PROGRAM, "-data-dir", TALLOW_BUILT_DATA_DIR, "-steam", "join"},
                                           {"TALLOW_STEAM_ROOT=" + root, "TALLOW_STEAM_USER=b0b", "TALLOW_STEAM_NAME=bob"},
                                           join_log, home + "/join");
        r.join_status = wait_for_exit(joiner);
    }
    r.host_status = wait_for_exit(host);
    r.hosted = read_file(host_log);
    r.joined = read_file(join_log);
    return r;
}

// The host runs a game server and names it in its lobby; the joiner finds the lobby, finds
// the server through the server browser, greets it and is let into the game, then unlocks
// an achievement and posts one more than its best score. A second round, with both
// programs started afresh on the same folder, reads both back.
TEST(SampleSteam, TwoProcessesMeetThroughALobbyAndAGameServerAndKeepTheRecordsAcrossARestart)
{
    TempDirectory home;
    const std::string root = std::string(home.path()) + "/hub";
    struct Expected {
        const char *before; // "unlocked before: ..."
        const char *best;   // the best score of earlier runs
        const char *posted;
    };
    const Expected rounds[] = {{"no", "0", "1"}, {"yes", "1", "2"}};
    for (u32 i = 0; i < 2; ++i) {
        SCOPED_TRACE(i == 0 ? "the first run" : "after a restart");
        const Round r = play(home.path(), root, "round" + std::to_string(i));
        const std::string &hosted = r.hosted, &joined = r.joined;
        EXPECT_EQ(r.host_status, 0) << hosted;
        EXPECT_EQ(r.join_status, 0) << joined;
        const std::string server = "1900000000a11ce"; // the host's game server
        const std::string host_lines[] = {
            "steam host: started as user a11ce (alice)",
            "steam host: hosting lobby 'the sample hall' for game server " + server,
            "steam host: player b0b joined the lobby",
            "steam host: greeting from b0b: hello from the joiner",
            "steam host: player b0b joined the game on server " + server,
            "steam host: done",
        };
        for (const std::string &line : host_lines)
            EXPECT_NE(hosted.find(line), std::string::npos) << line << "\n" << hosted;
        const std::string join_lines[] = {
            "steam join: found lobby 'the sample hall'",
            "steam join: joined; the lobby has 2 members, owner a11ce",
            "steam join: the lobby's game server is " + server,
            "steam join: found game server 'the game' on map MilkyWay (0/4) through the server browser",
            "steam join: greeting from " + server + ": welcome from the host",
            "steam join: joined the game on server " + server,
            std::string("steam join: achievement 'found_a_server' unlocked before: ") + rounds[i].before,
            std::string("steam join: best score on 'servers_joined' from earlier runs: ") + rounds[i].best,
            std::string("steam join: posted score ") + rounds[i].posted + " to 'servers_joined'",
            "steam join: done",
        };
        for (const std::string &line : join_lines)
            EXPECT_NE(joined.find(line), std::string::npos) << line << "\n" << joined;
        if (i == 0) {
            EXPECT_NE(joined.find("steam join: achievement 'found_a_server' unlocked\n"), std::string::npos) << joined;
        }
        EXPECT_EQ(hosted.find("[Lua] update:"), std::string::npos) << hosted;
        EXPECT_EQ(joined.find("[Lua] update:"), std::string::npos) << joined;
        // Nothing of either process stays in the hub: lobbies left, servers and endpoints gone.
        EXPECT_EQ(entries(root + "/lobbies"), 0u);
        EXPECT_EQ(entries(root + "/servers"), 0u);
        EXPECT_EQ(entries(root + "/endpoints"), 0u);
    }
}

} // namespace
} // namespace tallow::test
