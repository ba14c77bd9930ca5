-- LAN play for the sample (required by boot.lua when the program runs with "-lan host PORT"
-- or "-lan join PORT").
--
-- The host opens a lobby on PORT and a networked game, names itself the lobby's game server
-- and lets every lobby member into the game. The joiner searches PORT with its lobby
-- browser (the setting "lan_broadcast_targets" says where the search goes), joins the first
-- lobby that answers and waits for the host to let it in. Each side then respawns its
-- character through the game's unit synchronizer, where it stands, and goes on walking it
-- (game/character.lua); the other players' characters appear in its world, driven by the
-- network, and their movers are kept at their feet so the local character walks round them.
-- Once a side has seen another player's character move it keeps going for two seconds, so
-- the other sees its character too, and then it is done.
--
-- The host plays on with whoever is there: a player who left the lobby, or whose program
-- has said nothing for a few seconds, leaves the game (and is not let back in), and the
-- host waits for the next. It gives up only when nobody's character has been seen moving
-- within 30 seconds of the start or of the last player it let in. When it is done it closes
-- the game, so the players still in it learn the game is over. The joiner ends when it is
-- done, or when the game it was in is closed or it is removed from it (its character, which
-- the game took with it, is spawned again where it stood), or when the host falls silent.

local lan = {}

local give_up_seconds = 30
local seen_linger_seconds = 2
-- The game's rule for a player that says nothing: past it the host lets the player out of the
-- game, and the engine takes its lobby place away too (the lobby names this host as its game
-- server), so idle sockets cannot keep real players out of a full lobby.
local silent_seconds = 3

local state = {}

local function say(text)
    print("boot: lan " .. state.role .. ": " .. text)
end

-- "-lan host PORT" or "-lan join PORT" among the program's arguments; nil otherwise.
function lan.arguments()
    local args = {Application.argv()}
    for i, arg in ipairs(args) do
        if arg == "-lan" and (args[i + 1] == "host" or args[i + 1] == "join") and tonumber(args[i + 2]) then
            return args[i + 1], math.floor(tonumber(args[i + 2]))
        end
    end
end

-- Network.update's callback table: remote calls and game-object events.
local callbacks = {}
function callbacks:greet(sender, text)
    say("greeting from " .. sender .. ": " .. text)
end
function callbacks:game_object_created(id, owner)
    say("the character of player " .. owner .. " appeared (game object " .. id .. ")")
    state.others[id] = {owner = owner}
end
function callbacks:game_object_destroyed(id, owner)
    state.others[id] = nil
end

-- `character` is the game's character module (game/character.lua).
function lan.init(role, port, world, character)
    state = {role = role, port = port, world = world, character = character, time = 0, others = {}, out = {},
             deadline = give_up_seconds}
    state.client = Network.init_lan_client("network/sample")
    if not state.client then
        say("no LAN client (is the port free?)")
        state.failed = true
        return
    end
    state.game = Network.create_game()
    state.sync = NetworkGame.unit_synchronizer(state.game)
    UnitSynchronizer.set_world(state.sync, world)
    if role == "host" then
        state.lobby = Network.create_lan_lobby(port, 4)
        if LanLobby.state(state.lobby) ~= LanLobby.JOINED then
            say("the lobby port " .. port .. " is taken")
            state.failed = true
            return
        end
        LanLobby.set_data(state.lobby, "name", "the sample yard")
        NetworkGame.make_server(state.game)
        LanLobby.set_game_server(state.lobby, Network.player_id())
        say("hosting lobby 'the sample yard' on port " .. port .. " as player " .. Network.player_id())
    else
        state.browser = LanClient.lobby_browser(state.client)
        LanLobbyBrowser.refresh(state.browser, port)
        say("searching for lobbies on port " .. port .. " as player " .. Network.player_id())
    end
end

-- The joiner: find a lobby, join it, wait to be let into the game.
local function join_step()
    if not state.lobby then
        -- A lobby answers at once and sends its data right after: wait for its name.
        if LanLobbyBrowser.num_lobbies(state.browser) > 0 and LanLobbyBrowser.lobby(state.browser, 0).name then
            local found = LanLobbyBrowser.lobby(state.browser, 0)
            say("found lobby '" .. found.name .. "' at " .. found.address)
            state.lobby = Network.join_lan_lobby(found.address)
        elseif not LanLobbyBrowser.is_refreshing(state.browser) then
            LanLobbyBrowser.refresh(state.browser, state.port)
        end
    elseif LanLobby.state(state.lobby) == LanLobby.FAILED then
        say(state.own and "the lobby dropped this player; ending" or "the lobby refused the join")
        state.ended = true
    end
end

-- The host: lobby members join the game, and whoever left the lobby or fell silent leaves
-- it. The game goes on with the others.
local function host_step()
    local members = {}
    for i = 1, LanLobby.num_members(state.lobby) - 1 do
        local member = LanLobby.member(state.lobby, i)
        members[member] = true
        if not state.out[member] and not NetworkGame.in_game(state.game, member) then
            NetworkGame.add_client(state.game, member)
            state.deadline = math.max(state.deadline, state.time + give_up_seconds)
            say("player " .. member .. " joined the lobby; letting it into the game")
        end
    end
    local silent = {}
    for _, player in ipairs(NetworkGame.silent_players(state.game, silent_seconds)) do
        silent[player] = true
    end
    for _, player in ipairs(NetworkGame.other_players(state.game)) do
        if not members[player] or silent[player] then
            NetworkGame.remove_client(state.game, player)
            state.out[player] = true
            say("player " .. player .. (silent[player] and " has been silent for " .. silent_seconds .. " seconds"
                                        or " left the lobby") .. "; it leaves the game; playing on with " ..
                (#NetworkGame.other_players(state.game)) .. " other player(s)")
        end
    end
end

-- The joiner's host: gone when the game was closed or this player removed from it, or when
-- it has carried nothing for a few seconds.
local function host_gone()
    if not NetworkGame.in_game(state.game) then
        return "the game was closed, or this player was removed from it"
    end
    local host = LanLobby.game_server(state.lobby)
    for _, player in ipairs(NetworkGame.silent_players(state.game, silent_seconds)) do
        if player == host then
            return "the host has been silent for " .. silent_seconds .. " seconds"
        end
    end
end

-- The other players' characters: their movers follow them, and the first move is noted.
local function watch_others()
    for id, other in pairs(state.others) do
        local unit = UnitSynchronizer.game_object_id_to_unit(state.sync, id)
        if unit then
            local p = Unit.local_position(unit, 0)
            local mover = Unit.mover(unit)
            if mover then
                Mover.set_position(mover, p)
            end
            local f = other.first
            if not f then
                other.first = {x = p.x, y = p.y, z = p.z}
            elseif not state.seen and math.abs(p.x - f.x) + math.abs(p.y - f.y) + math.abs(p.z - f.z) > 0.25 then
                state.seen = state.time
                say(string.format("sees the other player's character move from (%.2f, %.2f, %.2f) to (%.2f, %.2f, %.2f)",
                                  f.x, f.y, f.z, p.x, p.y, p.z))
            end
        end
    end
end

function lan.update(dt)
    if state.failed or state.ended or not state.client then
        return
    end
    state.time = state.time + dt
    Network.update(dt, callbacks)
    -- A game that was cleared took the synchronised character with it: the character
    -- walks on as a unit of this world alone (and joins the game again if it is let back).
    if state.own and not Unit.alive(state.own) then
        state.own = nil
        state.character.ensure_unit()
        state.others = {}
        say("the network game let go of my character; it walks on locally")
    end
    if state.role == "host" then
        host_step()
    else
        join_step()
        if state.joined and not state.ended then
            local why = host_gone()
            if why then
                say(why .. "; ending")
                state.ended = true
            end
        end
    end
    if not state.ended and not state.own and NetworkGame.in_game(state.game) then
        local x, y, z = state.character.position()
        state.own = UnitSynchronizer.spawn_unit(state.sync, "player", "units/character", Vector3(x, y, z))
        state.character.adopt(state.own)
        say("in the game " .. (state.joined and "again " or "") .. "with " .. #NetworkGame.other_players(state.game) ..
            " other player(s); my character is now the game's")
        state.joined = true
        for _, other in ipairs(NetworkGame.other_players(state.game)) do
            RPC.greet(other, "hello from the " .. state.role)
        end
    end
    watch_others()
end

-- True once the game has done what it came for (or given up).
function lan.finished()
    if state.failed then
        return true
    end
    if state.seen and (state.ended or state.time - state.seen >= seen_linger_seconds) then
        say("done")
        return true
    end
    if state.ended then
        return true
    end
    if not state.seen and state.time >= state.deadline then
        say("gave up after " .. math.floor(state.time) .. " seconds without seeing another player's character move")
        state.failed = true
        return true
    end
    return false
end

function lan.shutdown()
    if state.client then
        if state.role == "host" and state.game and NetworkGame.in_game(state.game) then
            -- The players still in the game learn that it is over (the update sends it).
            NetworkGame.shutdown_server(state.game)
            Network.update(0, callbacks)
        end
        Network.shutdown_lan_client(state.client)
        state.client = nil
    end
end

return lan
