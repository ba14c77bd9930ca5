#pragma once
// What the folder hub tests share (steam_hub_folder_test.cpp, steam_hub_folder_lock_test.cpp):
// this process as a user of a folder hub in a fresh folder, a second process on it
// (steam_hub_peer), the server list and lobby results they wait for, and a pump that stops
// once what a test waits for came.

#include "platform/steam/steam_hub.h"
#include "platform/steam/steam_hub_internal.h"
#include "tests/support/engine_process.h"
#include "tests/support/temp_directory.h"

#include <gtest/gtest.h>

#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

namespace tallow::steam::folder_test {

constexpr u64 own_user = 0xb0b, peer_user = 0xc0ffee;

struct ServerList final : IServerListResponse {
    std::vector<ServerDetails> servers;
    bool complete = false;
    u32 response = 0; // refresh_complete's
    void server_responded(u64 request, i32 index) override
    {
        if (const ServerDetails *d = matchmaking_servers()->get_server_details(request, index))
            servers.push_back(*d);
    }
    void server_failed_to_respond(u64, i32) override {}
    void refresh_complete(u64, u32 code) override
    {
        complete = true;
        response = code;
    }
};

/// This process as `own_user` on a folder hub in a fresh folder; app.cfg declares the
/// records the tests keep.
class SteamHubBetweenProcesses : public ::testing::Test {
  protected:
    void SetUp() override
    {
        root = folder.file("hub");
        mkdir(root.c_str(), 0755);
        std::ofstream(root + "/app.cfg") << "app_id 777\nachievement a1\nstat kills\nleaderboard best\n";
        setenv("TALLOW_STEAM_ROOT", root.c_str(), 1);
        setenv("TALLOW_STEAM_USER", "b0b", 1);
        set_current_user(nullptr, 0); // no in-memory hub: api_init finds the folder
        before_start();
        ASSERT_TRUE(api_init());
        hub = process_folder_hub();
        ASSERT_NE(hub, nullptr);
    }
    /// Runs once the folder (with app.cfg) is there, before this process starts on it.
    virtual void before_start() {}
    void TearDown() override
    {
        api_shutdown();
        set_current_user(nullptr, 0);
        unsetenv("TALLOW_STEAM_ROOT");
        unsetenv("TALLOW_STEAM_USER");
    }
    /// Lists the servers (the internet list, game directory "test") over the pumps it needs.
    std::vector<ServerDetails> list_servers()
    {
        ServerList list;
        KeyValuePair filter{};
        snprintf(filter.key, sizeof(filter.key), "gamedir");
        snprintf(filter.value, sizeof(filter.value), "test");
        const u64 request = matchmaking_servers()->request_internet_server_list(777, &filter, 1, &list);
        EXPECT_NE(request, 0u);
        for (u32 pump = 0; pump < 100 && !list.complete; ++pump)
            run_callbacks();
        EXPECT_TRUE(list.complete);
        matchmaking_servers()->release_request(request);
        return list.servers;
    }
    P2PHoldings own_holdings() { return holdings(*find_context(*hub, own_user)); }

    test::TempDirectory folder;
    std::string root;
    HubState *hub = nullptr;
};

/// Calls results and callbacks of the lobby tests land in.
struct LobbyEvents {
    bool created = false, entered = false, listed = false;
    u64 lobby = 0;
    u32 listed_count = 0;
    std::vector<u64> updates; // LobbyDataUpdate, by lobby
    static void on_created(void *self, const void *data, bool io)
    {
        auto *e = static_cast<LobbyEvents *>(self);
        LobbyCreated created;
        memcpy(&created, data, sizeof(created));
        e->created = true;
        e->lobby = io ? 0 : created.lobby;
    }
    static void on_entered(void *self, const void *data, bool io)
    {
        auto *e = static_cast<LobbyEvents *>(self);
        LobbyEnter entered;
        memcpy(&entered, data, sizeof(entered));
        e->entered = !io && entered.response == enter_success;
    }
    static void on_listed(void *self, const void *data, bool io)
    {
        auto *e = static_cast<LobbyEvents *>(self);
        LobbyMatchList list;
        memcpy(&list, data, sizeof(list));
        e->listed = true;
        e->listed_count = io ? 0 : list.count;
    }
    static void on_update(void *self, const void *data)
    {
        LobbyDataUpdate update;
        memcpy(&update, data, sizeof(update));
        static_cast<LobbyEvents *>(self)->updates.push_back(update.lobby);
    }
};

/// A child process of steam_hub_peer (its stdout read through a pipe).
struct Peer {
    pid_t pid = -1;
    int out = -1;
    std::string pending;

    Peer(const std::string &root, u64 user, const std::vector<std::string> &arguments, const char *name = nullptr)
    {
        int pipe_ends[2];
        if (pipe(pipe_ends) != 0)
            return;
        char user_text[48];
        snprintf(user_text, sizeof(user_text), "TALLOW_STEAM_USER=%llx", static_cast<unsigned long long>(user));
        const std::string root_text = "TALLOW_STEAM_ROOT=" + root;
        std::vector<std::string> args = {TALLOW_STEAM_HUB_PEER};
        args.insert(args.end(), arguments.begin(), arguments.end());
        const std::string name_text = std::string("TALLOW_STEAM_NAME=") + (name ? name : "");
        std::vector<char *> argv, envp = {const_cast<char *>(root_text.c_str()), user_text};
        if (name)
            envp.push_back(const_cast<char *>(name_text.c_str()));
        envp.push_back(nullptr);
        for (std::string &a : args)
            argv.push_back(a.data());
        argv.push_back(nullptr);
        pid = fork();
        if (pid == 0) {
            dup2(pipe_ends[1], 1);
            close(pipe_ends[0]);
            execve(argv[0], argv.data(), envp.data());
            _exit(127);
        }
        close(pipe_ends[1]);
        out = pipe_ends[0];
    }
    ~Peer()
    {
        if (pid > 0 && waitpid(pid, nullptr, WNOHANG) == 0) {
            kill(pid, SIGKILL);
            waitpid(pid, nullptr, 0);
        }
        if (out >= 0)
            close(out);
    }
    /// The next line the peer prints; "" when none comes (a hang: process_hang_limit).
    std::string line()
    {
        const auto end = std::chrono::steady_clock::now() + test::process_hang_limit;
        while (pending.find('\n') == std::string::npos && std::chrono::steady_clock::now() < end) {
            pollfd ready{out, POLLIN, 0};
            if (poll(&ready, 1, 100) != 1)
                continue;
            char chunk[256];
            const ssize_t n = read(out, chunk, sizeof(chunk));
            if (n <= 0)
                break;
            pending.append(chunk, size_t(n));
        }
        const size_t at = pending.find('\n');
        if (at == std::string::npos)
            return "";
        std::string text = pending.substr(0, at);
        pending.erase(0, at + 1);
        return text;
    }
    /// Its exit status; -1 when it has not ended (a hang: process_hang_limit; it is killed then).
    int wait()
    {
        const auto end = std::chrono::steady_clock::now() + test::process_hang_limit;
        int status = 0;
        while (std::chrono::steady_clock::now() < end) {
            if (waitpid(pid, &status, WNOHANG) == pid) {
                pid = -1;
                return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        return -1;
    }
};

/// Pumps until `done` (at most `pumps` times).
template <typename Done> bool pump_until(Done done, u32 pumps = 200)
{
    for (u32 i = 0; i < pumps && !done(); ++i) {
        run_callbacks();
        if (!done())
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return done();
}

} // namespace tallow::steam::folder_test
