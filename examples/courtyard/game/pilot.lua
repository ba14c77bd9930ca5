-- The scripted player: while nobody touches the controls, it walks the character round the
-- hedges to the goal, giving the same direction a person would. A headless run therefore
-- plays the game through; the boot script then quits by itself.

local pilot = {}

-- The way from the start (-4, -4) to the goal (4, 4.4), corner by corner (levels/courtyard.level).
local route = {
    {4, -3.5, "walks east along the first hedge"},
    {4, 0.75, "turns north through the gap in the east"},
    {-4, 0.75, "walks west between the hedges"},
    {-4, 4.4, "turns north through the gap in the west"},
    {4, 4.4, "walks east to the goal"},
}

local index = 1 -- the corner it walks to
local told = 0 -- the last corner it said it walks to

-- Starts again from the first corner (at the start, and on a restart).
function pilot.reset()
    index, told = 1, 0
end

-- The direction (dx, dy, at most 1 long) towards the next corner from the feet at `feet`,
-- for a character that walks `reach` metres this frame at full speed.
function pilot.steer(feet, reach)
    local corner = route[index]
    while corner do
        local ex, ey = corner[1] - feet.x, corner[2] - feet.y
        local distance = math.sqrt(ex * ex + ey * ey)
        if distance > 0.05 then
            if told ~= index then
                told = index
                print("courtyard: the scripted player " .. corner[3])
            end
            -- Full speed until the last bit, which ends on the corner.
            local scale = 1 / math.max(distance, reach)
            return ex * scale, ey * scale
        end
        index = index + 1 -- reached: on to the next corner
        corner = route[index]
    end
    return 0, 0 -- at the end of the route
end

return pilot
