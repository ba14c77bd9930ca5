-- What the screen shows over the courtyard: the running time and the best time in the top
-- left corner, the keys at the bottom, and, once the goal is reached, "You win!" with the
-- time on a dark panel in the middle. A screen GUI counts pixels from the lower left corner;
-- a Vector3 position is (x, y, layer), and higher layers draw over lower ones.

local hud = {}

local font = "fonts/courtyard"
local text_material = "gui_text" -- of materials/gui.material: text in the font's texture
-- Colours are made when used: a Color, like a Vector3, is a temporary that lives only until
-- the end of the frame, so a module cannot keep one.
local function white() return Color(255, 255, 255) end
local function gold() return Color(255, 215, 60) end

local gui, width, height
local timer_text, best_text -- ids of the texts always shown
local win_parts -- the ids of what the win shows ({panel, title, detail}), nil while hidden

-- Makes the GUI and the texts it always shows.
function hud.create(world)
    gui = World.create_screen_gui(world, "material", "materials/gui")
    width, height = Gui.resolution()
    timer_text = Gui.text(gui, "", font, 32, text_material, Vector3(24, height - 48, 1), white())
    best_text = Gui.text(gui, "best time: loading", font, 24, text_material, Vector3(24, height - 84, 1), white())
    Gui.text(gui, "WASD or arrows: walk    R: restart    Esc: quit", font, 20, text_material, Vector3(24, 20, 1),
             white())
end

-- The running time, shown to a tenth of a second.
function hud.set_time(seconds)
    Gui.update_text(gui, timer_text, string.format("time %.1f s", seconds), font, 32, text_material,
                    Vector3(24, height - 48, 1), white())
end

-- The best time kept in the save (nil: none yet).
function hud.set_best(seconds)
    local text = seconds and string.format("best time: %.2f s", seconds) or "best time: none yet"
    Gui.update_text(gui, best_text, text, font, 24, text_material, Vector3(24, height - 84, 1), white())
end

-- A text centred on x = width / 2 with its baseline at `y`.
local function centred_text(text, size, y, color)
    local low, high = Gui.text_extents(gui, text, font, size)
    local x = (width - (high.x - low.x)) / 2 - low.x
    return Gui.text(gui, text, font, size, text_material, Vector3(x, y, 3), color)
end

-- Shows "You win!" with the time in the upper part of the screen, over a dark panel (layer
-- 2, the texts on layer 3), clear of the goal below; `record` says it is a new best time.
function hud.show_win(seconds, record)
    hud.hide_win()
    local top = height - 130
    local panel = Gui.rect(gui, Vector3(width / 2 - 300, top - 150, 2), Vector2(600, 170), Color(170, 0, 0, 0))
    local title = centred_text("You win!", 64, top - 60, gold())
    local detail = centred_text(string.format("%.2f s%s", seconds, record and " - a new best time" or ""), 28,
                                top - 120, white())
    win_parts = {panel, title, detail}
end

function hud.hide_win()
    if win_parts then
        Gui.destroy_rect(gui, win_parts[1])
        Gui.destroy_text(gui, win_parts[2])
        Gui.destroy_text(gui, win_parts[3])
        win_parts = nil
    end
end

return hud
