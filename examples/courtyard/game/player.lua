-- The player's character (units/player.unit). Its mover (a capsule character controller)
-- walks it through the physics world: it stops at walls, slides along them and falls when
-- nothing holds it up. The unit follows the mover's feet, turned to face where it walks.

local player = {}

player.speed = 4 -- metres per second
-- Seconds: the most physics World.update steps in a frame (four sub-steps of 1/240 s). A
-- frame longer than that moves the character by this much time only: moved further than the
-- physics steps, it would run ahead of what it pushes and shove it as fast as it went.
player.max_step = 4 / 240
local fall_speed = 6 -- metres per second, always asked for: the ground stops it

-- Metres: how far above a floor's top the feet of a character standing on it are. The
-- floor's box grows by a skin of 0.025 m, and the mover keeps its own of 0.1 m; placed
-- lower, the character would stand in the floor until its first move lifts it out.
player.standing_height = 0.125

local unit, mover
local facing = 0 -- radians about z; 0 faces east (+x)

-- Spawns the character standing on the floor at `ground` (a Vector3 on the floor's top).
function player.spawn(world, ground)
    unit = World.spawn_unit(world, "units/player", Vector3(ground.x, ground.y, ground.z + player.standing_height))
    mover = Unit.mover(unit)
    return unit
end

-- Puts the character at once standing on the floor at `ground` (a restart).
function player.place(ground)
    Mover.set_position(mover, Vector3(ground.x, ground.y, ground.z + player.standing_height))
    Unit.set_local_position(unit, 0, Mover.position(mover))
end

-- Where the feet are: a Vector3 (a temporary: it lives until the end of the frame).
function player.position()
    return Mover.position(mover)
end

-- The seconds the character walks in a frame of `dt` seconds: what the physics steps.
function player.step(dt)
    return math.min(dt, player.max_step)
end

-- Walks by (dx, dy) of full speed (at most 1 long) for a frame of dt seconds.
function player.walk(dx, dy, dt)
    -- One move a frame: sideways as asked, and down, so the character keeps to the ground.
    local step = player.step(dt)
    Mover.move(mover, Vector3(dx * player.speed * step, dy * player.speed * step, -fall_speed * step))
    Unit.set_local_position(unit, 0, Mover.position(mover))
    if dx * dx + dy * dy > 0.0001 then
        facing = math.atan2(dy, dx)
    end
    Unit.set_local_rotation(unit, 0, Quaternion(Vector3.up(), facing))
end

return player
