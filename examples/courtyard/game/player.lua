-- The player's character (units/player.unit). Its mover (a capsule character controller)
-- walks it through the physics world: it stops at walls, slides along them and falls when
-- nothing holds it up. The unit follows the mover's feet, turned to face where it walks.

local player = {}

player.speed = 4 -- metres per second
local fall_speed = 6 -- metres per second, always asked for: the ground stops it

local unit, mover
local facing = 0 -- radians about z; 0 faces east (+x)

-- Spawns the character with its feet at `feet` (a Vector3).
function player.spawn(world, feet)
    unit = World.spawn_unit(world, "units/player", feet)
    mover = Unit.mover(unit)
    return unit
end

-- Puts the feet at `feet` at once (a restart).
function player.place(feet)
    Mover.set_position(mover, feet)
    Unit.set_local_position(unit, 0, Mover.position(mover))
end

-- Where the feet are: a Vector3 (a temporary: it lives until the end of the frame).
function player.position()
    return Mover.position(mover)
end

-- Walks by (dx, dy) of full speed (at most 1 long) for dt seconds.
function player.walk(dx, dy, dt)
    -- One move a frame: sideways as asked, and down, so the character keeps to the ground.
    Mover.move(mover, Vector3(dx * player.speed * dt, dy * player.speed * dt, -fall_speed * dt))
    Unit.set_local_position(unit, 0, Mover.position(mover))
    if dx * dx + dy * dy > 0.0001 then
        facing = math.atan2(dy, dx)
    end
    Unit.set_local_rotation(unit, 0, Quaternion(Vector3.up(), facing))
end

return player
