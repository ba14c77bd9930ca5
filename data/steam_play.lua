-- Online play for the sample (required by boot.lua when the program runs with "-steam host"
-- or "-steam join" and the online services are configured: TALLOW_STEAM_ROOT names the
-- folder the processes share, TALLOW_STEAM_USER the user).
--
-- The host starts a game server and a networked game on it, and creates a public lobby
-- named "the sample hall" that names the server as its game server. The joiner lists
-- lobbies until it sees that name and joins it, then looks for the lobby's game server with
-- its server browser, greets the server with a remote call over the platform's
-- peer-to-peer packets and waits to be let into the game. The host lets whoever greets it
-- into the game and answers the greeting. Once in, the joiner unlocks the achievement
-- "found_a_server" and posts to the board "servers_joined" one more than its best score of
-- earlier runs (the settings declare both, and the services keep them between runs). A
-- side whose partner leaves the lobby first (the services drop a member whose program
-- died) stops waiting.

local online = {}

local give_up_seconds = 30
local linger_seconds = 3
local hall = "the sample hall"
local achievement = "found_a_server"
local board = "servers_joined"

local state = {}

local function say(text)
    print("boot: steam " .. state.role .. ": " .. text)
end

-- "host" or "join" after "-steam" among the program's arguments; nil otherwise.
function online.arguments()
    local args = {Application.argv()}
    for i, arg in ipairs(args) do
        if arg == "-steam" and (args[i + 1] == "host" or args[i + 1] == "join") then
            return args[i + 1]
        end
    end
end

local callbacks = {}
function callbacks:greet(sender, text)
    say("greeting from " .. sender .. ": " .. text)
    state.heard = state.heard or state.time
    if state.role == "host" then
        if not NetworkGame.in_game(state.game, sender) then
            NetworkGame.add_client(state.game, sender)
            say("player " .. sender .. " joined the game on server " .. Network.player_id())
        end
        RPC.greet(sender, "welcome from the host")
    end
end

function online.init(role)
    state = {role = role, time = 0}
    if not Steam then
        say("the online services are not running")
        state.failed = true
        return
    end
    if role == "host" then
        state.backend = Network.init_steam_server("network/sample")
    else
        state.backend = Network.init_steam_client("network/sample")
    end
    if not state.backend then
        say("no online " .. (role == "host" and "game server" or "client"))
        state.failed = true
        return
    end
    state.game = Network.create_game()
    if role == "host" then
        NetworkGame.make_server(state.game)
        state.lobby = Network.create_steam_lobby(Network.STEAM_LOBBY_PUBLIC, 4)
    else
        state.browser = SteamClient.lobby_browser(state.backend)
        state.servers = SteamClient.server_browser(state.backend)
        SteamLobbyBrowser.refresh(state.browser)
    end
    say("started as user " .. Steam.user_id() .. " (" .. Steam.user_name() .. ")")
end

local function host_step()
    local lobby_state = SteamLobby.state(state.lobby)
    if lobby_state == SteamLobby.FAILED then
        say("the lobby could not be created")
        state.failed = true
    elseif lobby_state == SteamLobby.JOINED and not state.named then
        SteamLobby.set_data(state.lobby, "name", hall)
        SteamLobby.set_game_server(state.lobby, Network.player_id())
        state.named = true
        say("hosting lobby '" .. hall .. "' for game server " .. Network.player_id())
    elseif state.named and SteamLobby.num_members(state.lobby) > 1 and not state.member_seen then
        state.member_seen = SteamLobby.member(state.lobby, 1)
        say("player " .. state.member_seen .. " joined the lobby")
    elseif state.member_seen and SteamLobby.num_members(state.lobby) < 2 and not state.partner_gone then
        state.partner_gone = true
        say("player " .. state.member_seen .. " left the lobby")
    end
end

-- The joiner's records once it is in the game: the achievement, then its best score of
-- earlier runs, then one more posted.
local function records_step()
    local r = state.records
    if not r then
        -- The platform reports only new unlocks, so an unlock of one unlocked before would
        -- wait for ever: ask first.
        local before = Achievement.unlocked(achievement)
        say("achievement '" .. achievement .. "' unlocked before: " .. (before and "yes" or "no"))
        state.records = {
            unlock = not before and Achievement.unlock(achievement) or nil,
            unlocked = before,
            earlier = Leaderboard.ranking_around_self(board, 0, 0),
        }
        return
    end
    if r.unlock then
        local progress = Achievement.progress(r.unlock)
        if progress and progress.done then
            say("achievement '" .. achievement .. "' " .. (progress.error and "not unlocked" or "unlocked"))
            Achievement.close(r.unlock)
            r.unlock = nil
            r.unlocked = true
        end
    end
    if r.earlier then
        local progress = Leaderboard.progress(r.earlier)
        if progress and progress.transaction_status == "done" then
            -- Around the user, no rank before or after: the user's own entry, if any.
            local best = progress.scores and progress.scores[1] and progress.scores[1].score or 0
            say("best score on '" .. board .. "' from earlier runs: " .. best)
            Leaderboard.close(r.earlier)
            r.earlier = nil
            r.score = best + 1
            r.post = Leaderboard.register_score(board, r.score)
        end
    end
    if r.post then
        local progress = Leaderboard.progress(r.post)
        if progress and progress.transaction_status == "done" then
            if progress.work_status == "succeeded" then
                say("posted score " .. r.score .. " to '" .. board .. "'")
            else
                say("the score could not be posted")
            end
            Leaderboard.close(r.post)
            r.post = nil
            r.posted = true
        end
    end
    r.done = r.unlocked and r.posted
end

-- The lobby's game server in the server browser's list, or nil.
local function listed_server()
    for i = 0, SteamServerBrowser.num_servers(state.servers) - 1 do
        local server = SteamServerBrowser.server(state.servers, i)
        if server.steam_id == state.server then
            return server
        end
    end
end

local function join_step()
    if state.in_game then
        records_step() -- the records need no partner
        return
    end
    if not state.lobby then
        for i = 0, SteamLobbyBrowser.num_lobbies(state.browser) - 1 do
            local found = SteamLobbyBrowser.lobby(state.browser, i)
            if found.name == hall then
                say("found lobby '" .. found.name .. "' (" .. found.id .. ")")
                state.lobby = Network.join_steam_lobby(found.id)
                return
            end
        end
        if not SteamLobbyBrowser.is_refreshing(state.browser) then
            SteamLobbyBrowser.refresh(state.browser)
        end
    elseif SteamLobby.state(state.lobby) == SteamLobby.FAILED then
        say("the lobby refused the join")
        state.failed = true
    elseif SteamLobby.state(state.lobby) == SteamLobby.JOINED and not state.owner then
        state.owner = SteamLobby.owner(state.lobby)
        say("joined; the lobby has " .. SteamLobby.num_members(state.lobby) .. " members, owner " .. state.owner)
    elseif state.owner and not state.partner_gone and
        (SteamLobby.state(state.lobby) ~= SteamLobby.JOINED or SteamLobby.owner(state.lobby) ~= state.owner) then
        state.partner_gone = true
        say("the lobby's owner " .. state.owner .. " left")
    elseif state.owner and not state.server then
        state.server = SteamLobby.game_server(state.lobby)
        if state.server then
            say("the lobby's game server is " .. state.server)
            SteamServerBrowser.refresh_internet_servers(state.servers)
        end
    elseif state.server and not state.greeted then
        local server = listed_server()
        if server then
            say("found game server '" .. server.server_name .. "' on map " .. server.map .. " (" .. server.num_players ..
                "/" .. server.max_players .. ") through the server browser")
            RPC.greet(state.server, "hello from the joiner")
            state.greeted = true
        elseif not SteamServerBrowser.is_refreshing(state.servers) then
            SteamServerBrowser.refresh_internet_servers(state.servers)
        end
    elseif state.greeted and NetworkGame.in_game(state.game) then
        state.in_game = true
        say("joined the game on server " .. state.server)
    end
end

function online.update(dt)
    if state.failed or not state.backend then
        return
    end
    state.time = state.time + dt
    Network.update(dt, callbacks)
    if state.role == "host" then
        host_step()
    else
        join_step()
    end
end

function online.finished()
    if state.failed then
        return true
    end
    if state.role == "join" then
        if state.heard and state.records and state.records.done then
            say("done")
            return true
        end
    elseif state.heard and (state.partner_gone or state.time - state.heard >= linger_seconds) then
        -- A joiner that goes after it was let in has simply finished first.
        say("done")
        return true
    end
    if state.partner_gone and not state.in_game then
        say("the other player is gone; ending")
        state.failed = true
        return true
    end
    if state.time >= give_up_seconds then
        say("gave up after " .. give_up_seconds .. " seconds")
        state.failed = true
        return true
    end
    return false
end

function online.shutdown()
    -- Shutting the backend down here shows the order; the lobby and the game go with it. A
    -- script that keeps them to the end is fine too: the services shut them down first at
    -- exit.
    if state.backend and state.role == "join" then
        Network.shutdown_steam_client(state.backend)
        state.backend = nil
    end
end

return online
