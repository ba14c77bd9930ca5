#include "tools/animation/bones_check.h"

#include "foundation/config/config_text_parser.h"
#include "foundation/config/config_value.h"
#include "foundation/memory/memory_globals.h"
#include "tools/source_check.h"

#include <algorithm>
#include <utility>

namespace tallow {

namespace {

// Null unless `object` is an object whose `key` member is an array, so callers can walk loosely
// shaped sources without checking kinds.
const ConfigValue *array_of(const ConfigValue &object, const char *key)
{
    const ConfigValue *v = object.kind() == ConfigKind::Object ? object.find(key) : nullptr;
    return v && v->kind() == ConfigKind::Array ? v : nullptr;
}

// Empty when the member is missing or not a string, which callers treat as "not given".
std::string string_of(const ConfigValue &object, const char *key)
{
    const ConfigValue *v = object.kind() == ConfigKind::Object ? object.find(key) : nullptr;
    return v && v->kind() == ConfigKind::String ? v->to_string() : std::string();
}

struct Parsed {
    // Points into the caller's sources vector, which must outlive the Checker.
    const AnimationSourceText *source;
    ConfigValue *root;
};

class Checker {
  public:
    // Later duplicates of a type and name are skipped, so find() always returns the first source
    // listed.
    explicit Checker(const std::vector<AnimationSourceText> &sources, std::vector<std::string> &messages)
        : _messages(messages)
    {
        for (const AnimationSourceText &s : sources) {
            if (s.type != "unit" && s.type != "bones" && s.type != "state_machine" && s.type != "animation")
                continue;
            if (find(s.type.c_str(), s.name))
                continue; // listed by several packages: one source

            // Each root is owned here until the destructor frees it; copying is deleted so that it
            // is freed once.
            ConfigValue *root = create_config_root(default_allocator());
            parse_config_text(s.text, s.text + s.size, *root);
            _parsed.push_back({&s, root});
        }
    }
    ~Checker()
    {
        for (Parsed &p : _parsed)
            destroy_config_root(p.root);
    }
    Checker(const Checker &) = delete;
    Checker &operator=(const Checker &) = delete;

    // Only units start checks, so bones, state machines and animations that no animated unit
    // reaches are never examined.
    bool check()
    {
        for (const Parsed &p : _parsed)
            if (p.source->type == "unit")
                unit(p);
        return _ok;
    }

  private:
    const Parsed *find(const char *type, const std::string &name) const
    {
        for (const Parsed &p : _parsed)
            if (p.source->type == type && p.source->name == name)
                return &p;
        return nullptr;
    }

    void report(const AnimationSourceText &s, const std::string &path, const std::string &what)
    {
        const u32 line = find_path_line(s.text, s.size, path);
        _messages.push_back(s.file_name + ":" + (line ? std::to_string(line) + ": " : " ") + what);
        _ok = false;
    }

    void unit(const Parsed &u)
    {
        const ConfigValue *animated = u.root->find("animated");
        // Accepts true or a non-zero integer; any other kind counts as not animated.
        const bool is_animated = animated && ((animated->kind() == ConfigKind::Bool && animated->to_bool()) ||
                                              (animated->kind() == ConfigKind::Integer && animated->to_integer() != 0));
        if (!is_animated)
            return;
        const std::string &name = u.source->name;
        const Parsed *bones = find("bones", name);
        if (!bones) {
            report(*u.source, "animated",
                   "the unit is animated, but no package lists its bones '" + name + "' (" + name + ".bones); "
                   "the unit would play no animation");
            return;
        }
        // Nodes without a string name enter as "", so they match only a bone entry that is itself
        // not a string.
        std::vector<std::string> nodes, bone_names;
        if (const ConfigValue *list = array_of(*u.root, "nodes"))
            for (const ConfigValue &n : list->items())
                nodes.push_back(string_of(n, "name"));
        if (const ConfigValue *list = array_of(*bones->root, "bones"))
            for (const ConfigValue &b : list->items())
                bone_names.push_back(b.kind() == ConfigKind::String ? b.to_string() : "");
        // Every bone not found among the unit's node names is reported, not just the first.
        for (u32 b = 0; b < bone_names.size(); ++b)
            if (std::find(nodes.begin(), nodes.end(), bone_names[b]) == nodes.end())
                report(*bones->source, "bones[" + std::to_string(b) + "]",
                       "bone " + std::to_string(b) + " '" + bone_names[b] + "' names no node of the unit '" + name +
                           "' (" + u.source->file_name + "); it would pose nothing");
        const std::string machine_name = string_of(*u.root, "state_machine");
        // A missing or unlisted state machine ends the check quietly.
        const Parsed *machine = machine_name.empty() ? nullptr : find("state_machine", machine_name);
        if (!machine)
            return;
        const ConfigValue *layers = array_of(*machine->root, "layers");
        for (u32 l = 0; layers && l < layers->items().size(); ++l) {
            const ConfigValue *states = array_of(layers->items()[l], "states");
            for (u32 s = 0; states && s < states->items().size(); ++s) {
                const ConfigValue *animations = array_of(states->items()[s], "animations");
                for (u32 a = 0; animations && a < animations->items().size(); ++a) {
                    const ConfigValue &v = animations->items()[a];
                    // Non-string entries, and animations that no listed source defines, are
                    // skipped.
                    const Parsed *animation = v.kind() == ConfigKind::String ? find("animation", v.to_string()) : nullptr;
                    if (animation)
                        tracks(*animation, *bones, bone_names, *u.source, machine_name);
                }
            }
        }
    }

    void tracks(const Parsed &animation, const Parsed &bones, const std::vector<std::string> &bone_names,
                const AnimationSourceText &unit, const std::string &machine_name)
    {
        // The pair is keyed by names, so an animation played by several units with the same bones
        // is checked once, but once per distinct set of bones.
        const std::pair<std::string, std::string> pair{animation.source->name, bones.source->name};
        if (std::find(_checked.begin(), _checked.end(), pair) != _checked.end())
            return;
        _checked.push_back(pair);
        const ConfigValue *list = array_of(*animation.root, "tracks");
        const u32 count = list ? list->items().size() : 0;
        const std::string bones_file = bones.source->file_name;
        // A count mismatch is reported and the names are still compared over the shorter list: 3
        // tracks against 4 bones compares tracks 0 to 2.
        if (count != bone_names.size())
            report(*animation.source, "tracks",
                   std::to_string(count) + " tracks for the " + std::to_string(bone_names.size()) + " bones of " +
                       bones_file + " (the unit '" + unit.name + "' plays it through its state machine '" +
                       machine_name + "'): track b poses bone b, so each bone needs its track");
        for (u32 t = 0; t < count && t < bone_names.size(); ++t) {
            const std::string node = string_of(list->items()[t], "node");
            // A track without a 'node' is accepted in any place.
            if (node.empty() || node == bone_names[t])
                continue;
            report(*animation.source, "tracks[" + std::to_string(t) + "].node",
                   "tracks[" + std::to_string(t) + "] names the node '" + node + "', but track " + std::to_string(t) +
                       " poses bone " + std::to_string(t) + " of " + bones_file + ", '" + bone_names[t] + "'");
        }
    }

    std::vector<std::string> &_messages;
    std::vector<Parsed> _parsed;
    std::vector<std::pair<std::string, std::string>> _checked; // animation and bones names
    bool _ok = true;
};

} // namespace

// Appends to out_messages without clearing it; returns false when any mismatch was reported.
bool check_bones_and_tracks(const std::vector<AnimationSourceText> &sources, std::vector<std::string> &out_messages)
{
    Checker checker(sources, out_messages);
    return checker.check();
}

} // namespace tallow
