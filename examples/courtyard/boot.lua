-- The courtyard: walk the character round two hedges to the flag in the far corner, against
-- the clock. The engine requires this script at start-up (the setting "boot_script"), then
-- calls init once, update(dt) and render every frame, and shutdown at the end.
--
-- WASD or the arrow keys (or the first pad's left stick or d-pad) walk; R (the pad's start
-- button) starts again; Esc (the pad's back button, or closing the window) quits. Reaching the
-- goal plays a sound, throws confetti and shows "You win!" with the time; the best time is
-- saved and shown at the next start. Until a person touches the controls a scripted player
-- walks the route (game/pilot.lua), and once it has won the game quits by itself: a headless
-- run plays the whole game.
--
-- The parts: game/controls.lua (keys and pad), game/player.lua (the character's mover),
-- game/follow_camera.lua, game/hud.lua (the screen GUI), game/best_time.lua (the save) and
-- game/pilot.lua. The level (levels/courtyard.level) places the walls and the goal and
-- calls CourtyardLevel.goal_reached() when the character enters the goal's trigger volume.

local controls = require("game/controls")
local player = require("game/player")
local follow_camera = require("game/follow_camera")
local hud = require("game/hud")
local best_time = require("game/best_time")
local pilot = require("game/pilot")

local world, level, viewport, shading, camera
-- The character's start and the goal's centre, kept as plain numbers: a Vector3 is a
-- temporary that lives only until the end of the frame.
local start, goal
local state = "loading" -- "loading" (the best time), "playing", then "won"
local elapsed = 0 -- seconds of the current attempt, in game time (what the character walked in)
local since_win = 0 -- seconds since the goal was reached
local person = false -- a person has touched the controls: the scripted player stops for good
local quitting = false

-- The level's script object. Its flow graph calls this table's functions by name (a
-- script_method node names the global table and the function: a dot call, no self); it is
-- also the object World.load_level gets, whose methods script_event nodes of units call.
CourtyardLevel = {}

local function win()
    state = "won"
    since_win = 0
    local record = best_time.offer(elapsed)
    -- The sound plays once, everywhere (no range or position given); 0 when there is no
    -- sound device. The effect plays at the goal: an id, -1 when it is not loaded.
    local sound = World.play_sound(world, "sounds/goal")
    local confetti = World.create_particles(world, "effects/confetti", Vector3(goal.x, goal.y, 0.2))
    hud.show_win(elapsed, record)
    hud.set_best(best_time.get())
    print(string.format("courtyard: You win! The goal is reached in %.2f s%s (sound %d, confetti effect %d)", elapsed,
                        record and ", a new best time" or "", sound, confetti))
end

-- Run by the level's flow graph when something enters the goal's trigger volume.
function CourtyardLevel.goal_reached()
    print("courtyard: the goal's trigger fired")
    if state == "playing" then
        win()
    end
end

-- Puts the character back at the start and the clock at zero.
local function restart()
    player.place(Vector3(start.x, start.y, 0))
    follow_camera.snap(player.position())
    pilot.reset()
    hud.hide_win()
    elapsed = 0
    state = "playing"
    hud.set_time(elapsed)
    print("courtyard: restart")
end

function init()
    world = Application.new_world()
    viewport = Application.create_viewport(world, "default")
    shading = World.create_shading_environment(world)
    -- The level places its units and runs its flow; its data says where the character starts.
    level = World.load_level(world, "levels/courtyard", CourtyardLevel)
    start = {x = Level.get_data(level, "start_x"), y = Level.get_data(level, "start_y")}
    -- The goal is the level's unit of units/goal: find it to know where to throw the confetti.
    for _, unit in ipairs(World.units(world)) do
        if Unit.is_a(unit, "units/goal") then
            local p = Unit.world_position(unit, 0)
            goal = {x = p.x, y = p.y}
        end
    end
    -- The character (a global, so tests and a debugger can look at it) and the camera.
    character = player.spawn(world, Vector3(start.x, start.y, 0))
    camera = follow_camera.spawn(world, player.position())
    controls.init()
    hud.create(world)
    hud.set_time(0)
    best_time.load()
    print("courtyard: " .. Level.get_data(level, "title") .. ", the goal at " .. string.format("(%.1f, %.1f)", goal.x, goal.y))
end

function update(dt)
    -- The game's time in this frame: what the physics steps and the character walks (a slow
    -- frame counts 1/60 s at most), so a slow machine plays the same game, only slower, and
    -- its times are fair.
    local step = player.step(dt)
    local dx, dy, restart_asked, quit = controls.read()
    if (dx ~= 0 or dy ~= 0) and not person then
        person = true
        print("courtyard: a person took over; the game runs until Esc")
    end

    local loaded = best_time.poll() -- follows the save thread's work
    if state == "loading" then
        -- The clock starts once the best time is known (a load takes a frame or two).
        if loaded then
            hud.set_best(best_time.get())
            state = "playing"
            pilot.reset()
        end
    elseif state == "playing" then
        elapsed = elapsed + step
        hud.set_time(elapsed)
    else
        since_win = since_win + dt
    end
    if not person then
        -- The scripted player walks only while the clock runs.
        dx, dy = 0, 0
        if state == "playing" then
            dx, dy = pilot.steer(player.position(), player.speed * step)
        end
    end
    player.walk(dx, dy, dt)
    -- The world's step: physics (the trigger reports run the level's flow, which may call
    -- CourtyardLevel.goal_reached), particles, sounds, then the scene for drawing.
    World.update(world, dt)
    follow_camera.follow(player.position(), dt)

    if restart_asked and state ~= "loading" then
        restart()
    end
    if quit and not quitting then
        quitting = true
        print("courtyard: Esc pressed, quitting")
        Application.quit()
    end
    -- Played by the scripted player: two seconds of the win, then quit (once the save is written).
    if not person and state == "won" and since_win >= 2 and not best_time.saving() and not quitting then
        quitting = true
        print("courtyard: the scripted game is over; quitting")
        Application.quit()
    end
end

function render()
    Application.render_world(world, camera, viewport, shading)
end

function shutdown()
    Application.release_world(world)
end
