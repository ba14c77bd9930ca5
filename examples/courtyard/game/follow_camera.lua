-- A camera that follows the character from behind and above, catching up smoothly. The
-- camera unit (units/camera.unit) looks along its node's y axis; every frame the script
-- moves it and turns it to look at the character.

local follow_camera = {}

-- Where the camera wants to be, from the character's feet: 7 m south, 10 m up; it looks at
-- a point 2 m north of the character, so more of the yard ahead is in view.
local offset = {x = 0, y = -7, z = 10}
local ahead = 2
local catch_up = 4 -- how fast it closes the distance (per second; higher is stiffer)

local unit, camera
local x, y, z -- where it is now

-- Spawns the camera unit and puts it where it wants to be behind `target` (a Vector3).
function follow_camera.spawn(world, target)
    unit = World.spawn_unit(world, "units/camera")
    camera = Unit.camera(unit, "eye")
    follow_camera.snap(target)
    return camera
end

-- Turns the camera towards a point ahead of the target's feet.
local function aim(target)
    local eye = Vector3(x, y, z)
    local look_at = target + Vector3(0, ahead, 0.8)
    Unit.set_local_position(unit, 0, eye)
    Unit.set_local_rotation(unit, 0, Quaternion.look(look_at - eye, Vector3.up()))
end

-- Jumps to where it wants to be (at the start, and on a restart).
function follow_camera.snap(target)
    x, y, z = target.x + offset.x, target.y + offset.y, target.z + offset.z
    aim(target)
end

-- Moves part of the way towards where it wants to be behind `target`, for dt seconds. The
-- part, 1 - e^(-catch_up dt), makes the motion the same whatever the frame rate.
function follow_camera.follow(target, dt)
    local t = 1 - math.exp(-catch_up * dt)
    x = x + (target.x + offset.x - x) * t
    y = y + (target.y + offset.y - y) * t
    z = z + (target.z + offset.z - z) * t
    aim(target)
end

return follow_camera
