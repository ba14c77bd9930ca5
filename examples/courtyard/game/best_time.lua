-- The best time, kept in the save "best_time" across runs (the save system writes it in the
-- folder the setting win32.save_dir names). Saves and loads run on the save thread: the
-- game starts one, gets a token, and polls the token every frame until it is done.

local best_time = {}

local save_name = "best_time" -- lower-case letters, digits, "_" and "-"
local best -- seconds; nil until some run reached the goal
local loading, saving -- the tokens of the load and the save in progress

-- Starts reading the save (at start-up).
function best_time.load()
    loading = SaveSystem.auto_load(save_name)
end

-- The best time in seconds, or nil.
function best_time.get()
    return best
end

-- Whether a save is still being written (the game waits for it before it quits by itself).
function best_time.saving()
    return saving ~= nil
end

-- Offers the time of a finished run; saves it and returns true when it beats the best.
function best_time.offer(seconds)
    if best and best <= seconds then
        return false
    end
    best = seconds
    if saving then
        SaveSystem.close(saving) -- an older save still running finishes unseen; this one follows it
    end
    saving = SaveSystem.auto_save(save_name, {seconds = seconds})
    return true
end

-- Follows the load and the save; true once the load is done (the best time is then known).
function best_time.poll()
    if saving then
        local p = SaveSystem.progress(saving)
        if p.done then
            SaveSystem.close(saving)
            saving = nil
            if p.error then
                print("courtyard: the best time could not be saved (" .. p.error .. ")")
            else
                print(string.format("courtyard: best time %.2f s saved", best))
            end
        end
    end
    if loading then
        local p = SaveSystem.progress(loading)
        if not p.done then
            return false
        end
        SaveSystem.close(loading)
        loading = nil
        -- A save is a file on disk: check what it holds before trusting it.
        local data = p.data
        if p.error then
            print("courtyard: no best time kept yet (" .. p.error .. ")")
        elseif type(data) == "table" and type(data.seconds) == "number" and data.seconds > 0 then
            best = data.seconds
            print(string.format("courtyard: the best time so far is %.2f s", best))
        else
            print("courtyard: the saved best time is unusable; starting afresh")
        end
    end
    return true
end

return best_time
