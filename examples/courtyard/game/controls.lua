-- What a person asks of the game this frame: a walking direction from the keyboard (WASD or
-- the arrow keys) or the first pad (its left stick or d-pad), a restart (R, or the pad's
-- start button) and a quit (Esc, or the pad's back button).

local controls = {}

local keys, pad -- button indices, looked up by name once (controls.init)
local stick -- the pad's left stick (an axis index)
local dead_zone = 0.25 -- stick values below this count as the stick at rest

-- The indices of the named buttons of `device` (Keyboard, Pad1...).
local function buttons(device, ...)
    local found = {}
    for _, name in ipairs({...}) do
        found[#found + 1] = device.button_index(name)
    end
    return found
end

function controls.init()
    keys = {left = buttons(Keyboard, "a", "left"), right = buttons(Keyboard, "d", "right"),
            up = buttons(Keyboard, "w", "up"), down = buttons(Keyboard, "s", "down"),
            restart = Keyboard.button_index("r"), quit = Keyboard.button_index("esc")}
    pad = {left = buttons(Pad1, "d_left"), right = buttons(Pad1, "d_right"), up = buttons(Pad1, "d_up"),
           down = buttons(Pad1, "d_down"), restart = Pad1.button_index("start"), quit = Pad1.button_index("back")}
    stick = Pad1.axis_index("left")
end

-- Whether `device` holds any of the buttons this frame.
local function held(device, list)
    for _, button in ipairs(list) do
        if device.button(button) > 0 then
            return true
        end
    end
    return false
end

-- The direction the arrows (or the d-pad) point: x east, y north, each -1, 0 or 1.
local function arrows(device, map)
    local dx = (held(device, map.right) and 1 or 0) - (held(device, map.left) and 1 or 0)
    local dy = (held(device, map.up) and 1 or 0) - (held(device, map.down) and 1 or 0)
    return dx, dy
end

-- This frame's asks: dx, dy (at most 1 long), restart (boolean), quit (boolean).
function controls.read()
    local dx, dy = arrows(Keyboard, keys)
    local restart = Keyboard.pressed(keys.restart)
    local quit = Keyboard.pressed(keys.quit)
    if Pad1.active() then
        if dx == 0 and dy == 0 then
            dx, dy = arrows(Pad1, pad)
        end
        if dx == 0 and dy == 0 and stick then
            local s = Pad1.axis(stick)
            if math.abs(s.x) > dead_zone or math.abs(s.y) > dead_zone then
                dx, dy = s.x, s.y
            end
        end
        restart = restart or Pad1.pressed(pad.restart)
        quit = quit or Pad1.pressed(pad.quit)
    end
    local length = math.sqrt(dx * dx + dy * dy)
    if length > 1 then
        dx, dy = dx / length, dy / length -- diagonals are no faster
    end
    return dx, dy, restart, quit
end

return controls
