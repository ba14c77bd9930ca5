-- The yard's scoring: a painted zone on the floor (units/zone.unit) and the crates the
-- character can push into it. The score is the number of crates standing in the zone.
-- The yard keeps the crates of the game (its own, and those the game hands it), so that
-- neither the score nor the character's pushing looks through every unit of the world.

local yard = {}

-- The zone: its centre and half its side, on the floor.
yard.zone = {x = 6.5, y = -2, half = 2}

local world
local score = 0
local crates = {} -- the crates that fall and can be pushed, in the order they came

-- Counts `crate` (a unit of units/crate) among the crates that score and can be pushed.
function yard.add_crate(crate)
    crates[#crates + 1] = crate
end

-- The crates that fall and can be pushed, in the order they came; a crate destroyed since
-- leaves the list.
function yard.crates()
    local n = #crates
    local kept = 0
    for i = 1, n do
        local crate = crates[i]
        if Unit.alive(crate) then
            kept = kept + 1
            crates[kept] = crate
        end
    end
    for i = kept + 1, n do
        crates[i] = nil
    end
    return crates
end

-- Paints the zone and sets out the crates to push: one right in front of the character's
-- start, two more about the yard.
function yard.init(in_world)
    world = in_world
    World.spawn_unit(world, "units/zone", Vector3(yard.zone.x, yard.zone.y, 0))
    for _, p in ipairs({{2, -2}, {-0.5, -5.5}, {4, 2}}) do
        yard.add_crate(World.spawn_unit(world, "units/crate", Vector3(p[1], p[2], 0.55)))
    end
end

-- Whether (x, y) lies in the zone.
function yard.in_zone(x, y)
    local z = yard.zone
    return math.abs(x - z.x) < z.half and math.abs(y - z.y) < z.half
end

-- Counts the crates (that fall and can be pushed) in the zone; tells when the score changes.
function yard.update()
    local count = 0
    for _, crate in ipairs(yard.crates()) do
        local actor = Unit.actor(crate, "crate")
        local p = Unit.world_position(crate, 0)
        if actor and Actor.is_physical(actor) and yard.in_zone(p.x, p.y) then
            count = count + 1
        end
    end
    if count ~= score then
        print(string.format("boot: %s: score %d", count > score and "a crate is pushed into the zone" or
                            "a crate left the zone", count))
        score = count
    end
    return score
end

function yard.score()
    return score
end

return yard
