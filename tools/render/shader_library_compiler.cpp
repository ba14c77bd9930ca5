/*
 * Turns config text into the binary bytes of a shader library, or turns a list of library names
 * into a library-group blob. Each entry point parses the text into a config tree held by Root. It
 * walks that tree with the read helpers, which fill the test writer's source structs, and hands
 * those structs to the writer only after every check has passed. A failed check stores a message
 * in the caller's error string through fail and returns false, and out_bytes is left unassigned.
 */
#include "tools/render/shader_library_compiler.h"

#include "foundation/config/config_blob.h"
#include "foundation/config/config_text_parser.h"
#include "foundation/config/config_value.h"
#include "foundation/memory/memory_globals.h"
#include "foundation/strings/name_id.h"
#include "render/commands/sort_key.h"
#include "tests/support/writers/shader_library_writer.h"

#include <cstring>

namespace tallow {

namespace {

// Owns the parsed config tree for the length of one compile call. The constructor parses the whole
// range [text, text + size) into a new root, and the destructor destroys it, so every early return
// frees the tree.
struct Root {
    ConfigValue *value;
    Root(const char *text, u64 size) : value(create_config_root(default_allocator()))
    {
        parse_config_text(text, text + size, *value);
    }
    ~Root() { destroy_config_root(value); }
};

// Stores the message and returns false, so each check can report and bail out in a single `return
// fail(...)` statement.
bool fail(std::string &error, const std::string &what)
{
    error = what;
    return false;
}

// Maps a type name to ShaderValueType by its position in the table, so "vector3" at index 2 gives
// ShaderValueType(2); this relies on the enum order matching the table. An unknown name returns
// false and leaves *out untouched.
bool type_from_name(const char *name, ShaderValueType *out)
{
    static const char *names[] = {"scalar", "vector2", "vector3", "matrix4x4", "int", "int2", "int3", "int4x4"};
    for (u32 i = 0; i < 8; ++i) {
        if (strcmp(names[i], name) == 0) {
            *out = ShaderValueType(i);
            return true;
        }
    }
    return false;
}

// A null list means the key was absent; that is not an error and adds no states. Every item must
// be a four-number array whose words are taken as integers or as raw float bits.
bool read_states(const ConfigValue *list, std::vector<test::ShaderStateSource> &out, const std::string &where,
                 std::string &error)
{
    if (!list)
        return true;
    if (list->kind() != ConfigKind::Array)
        return fail(error, where + ": render states must be an array of [id first value last]");
    for (const ConfigValue &item : list->items()) {
        if (item.kind() != ConfigKind::Array || item.count() != 4)
            return fail(error, where + ": a render state must be [id first value last]");
        u32 w[4];
        for (u32 i = 0; i < 4; ++i) {
            const ConfigValue &n = item.items()[i];
            if (n.kind() == ConfigKind::Integer)
                w[i] = u32(n.to_integer());
            else if (n.kind() == ConfigKind::Float) {
                f32 f = n.to_float(); // float states keep their bits
                memcpy(&w[i], &f, 4);
            } else
                return fail(error, where + ": render state words must be numbers");
        }
        // The second word is stored as a u8, so a value such as 300 is rejected here instead of
        // wrapping to 44.
        if (w[1] > 255)
            return fail(error, where + ": a render state's second word must fit a byte");
        out.push_back({w[0], u8(w[1]), w[2], w[3]});
    }
    return true;
}

// Fills spec from one shader object. The "constants", "resources", "high_pass" and "options" keys
// are optional, while "passes" is required. Any failure returns false with `where` naming the
// shader in the message.
bool read_shader(const char *name, const ConfigValue &source, test::ShaderSpec &spec, std::string &error)
{
    const std::string where = std::string("shader '") + name + "'";
    spec.name = name;
    if (source.kind() != ConfigKind::Object)
        return fail(error, where + " must be an object");
    if (const ConfigValue *constants = source.find("constants")) {
        for (const ConfigValue &c : constants->items()) {
            test::VariableSpec v;
            const ConfigValue *n = c.find("name"), *t = c.find("type"), *count = c.find("count");
            if (!n || n->kind() != ConfigKind::String)
                return fail(error, where + ": a constant has no name");
            v.name = n->to_string();
            if (!t || !type_from_name(t->to_string(), &v.type))
                return fail(error, where + ": constant '" + v.name + "' has no known type");
            // A negative or non-integer count is rejected; a missing count means a single element,
            // so v.count becomes 1.
            if (count && (count->kind() != ConfigKind::Integer || count->to_integer() < 0))
                return fail(error, where + ": constant '" + v.name + "' has a bad count");
            v.count = count ? u32(count->to_integer()) : 1;
            spec.constants.push_back(v);
        }
    }
    if (const ConfigValue *resources = source.find("resources")) {
        for (const ConfigValue &r : resources->items()) {
            if (r.kind() != ConfigKind::String)
                return fail(error, where + ": resources must be names");
            spec.resources.push_back(r.to_string());
        }
    }
    // These two keys are read without kind checks.
    if (const ConfigValue *high = source.find("high_pass"))
        spec.high_pass = high->to_bool();
    if (const ConfigValue *options = source.find("options"))
        spec.options = u32(options->to_integer());
    const ConfigValue *passes = source.find("passes");
    if (!passes || passes->kind() != ConfigKind::Array)
        return fail(error, where + ": passes must be an array");
    // The number of passes is capped at sort_key::max_passes.
    if (passes->count() > sort_key::max_passes)
        return fail(error, where + ": at most 7 passes");
    static const char *stage_keys[] = {"vertex", "hull", "domain", "geometry", "pixel", "compute"};
    for (const ConfigValue &p : passes->items()) {
        test::PassSpec pass;
        if (const ConfigValue *layer = p.find("layer"))
            pass.layer = layer->to_string();
        // Pass-level states report errors under the shader's name only; sampler states below also
        // append the sampler's key to the location.
        if (!read_states(p.find("states"), pass.states, where, error))
            return false;
        if (const ConfigValue *samplers = p.find("samplers")) {
            for (const auto &member : samplers->members()) {
                std::vector<test::ShaderStateSource> states;
                if (!read_states(&member.value, states, where + " sampler '" + member.key.c_str() + "'", error))
                    return false;
                // Each sampler is kept as its key plus its states, in the object's member order.
                pass.samplers.push_back({member.key.c_str(), states});
            }
        }
        // Every present stage entry is kind-checked first. A stage key the pass lacks leaves its
        // code string at its default.
        for (const char *key : stage_keys) {
            const ConfigValue *code = p.find(key);
            if (code && code->kind() != ConfigKind::String)
                return fail(error, where + ": stage '" + key + "' must be a string of code");
        }
        // This array must line up index by index with stage_keys, since codes[f] receives the code
        // found under stage_keys[f].
        std::string *codes[] = {&pass.vertex, &pass.hull, &pass.domain, &pass.geometry, &pass.pixel, &pass.compute};
        for (int f = 0; f < 6; ++f) {
            if (const ConfigValue *code = p.find(stage_keys[f]))
                *codes[f] = code->to_string();
        }
        spec.passes.push_back(pass);
    }
    return true;
}

// Reads an object of template name, to an object of slot name, to an array of options. Template,
// slot and shader names are all stored as NameId32 hash values, and a null pointer for a missing
// key adds nothing.
bool read_templates(const ConfigValue *templates, std::vector<test::TemplateSource> &out, std::string &error)
{
    if (!templates)
        return true;
    for (const auto &t : templates->members()) {
        test::TemplateSource source;
        source.name = NameId32(t.key.c_str()).value();
        for (const auto &slot : t.value.members()) {
            test::TemplateSlotSource slot_source;
            slot_source.name = NameId32(slot.key.c_str()).value();
            if (slot.value.kind() != ConfigKind::Array)
                return fail(error, std::string("template '") + t.key.c_str() + "' slot '" + slot.key.c_str() +
                                       "' must be an array of options");
            for (const ConfigValue &option : slot.value.items()) {
                test::TemplateOptionSource o;
                const ConfigValue *shader = option.find("shader");
                if (!shader || shader->kind() != ConfigKind::String)
                    return fail(error, std::string("template '") + t.key.c_str() + "': an option names no shader");
                o.shader = NameId32(shader->to_string()).value();
                if (const ConfigValue *when = option.find("when")) {
                    if (when->kind() != ConfigKind::Object)
                        return fail(error, std::string("template '") + t.key.c_str() + "': \"when\" must be an object");
                    u32 size = 0;
                    // The "when" object is flattened into one allocated blob whose length comes
                    // back through size. The bytes are copied into o.condition before the blob is
                    // freed, so the option owns its own copy.
                    void *blob = flatten_config(*when, default_allocator(), &size);
                    if (!blob)
                        return fail(error, "out of memory");
                    o.condition.assign(static_cast<u8 *>(blob), static_cast<u8 *>(blob) + size);
                    default_allocator().deallocate(blob);
                }
                slot_source.options.push_back(o);
            }
            source.slots.push_back(slot_source);
        }
        out.push_back(source);
    }
    return true;
}

} // namespace

// Shaders are optional, so text with no "shaders" key still yields a library. Each shader is read
// and validated before build_shader sees it, and the first bad shader stops the whole compile
// without writing any bytes.
bool compile_shader_library_source(const char *text, u64 size, std::vector<u8> &out_bytes, std::string &out_error)
{
    Root root(text, size);
    if (!root.value)
        return fail(out_error, "out of memory");
    test::ShaderLibrarySource library;
    if (const ConfigValue *shaders = root.value->find("shaders")) {
        for (const auto &member : shaders->members()) {
            test::ShaderSpec spec;
            if (!read_shader(member.key.c_str(), member.value, spec, out_error))
                return false;
            library.shaders.push_back(test::build_shader(spec));
        }
    }
    // Templates are read only after all shaders have succeeded; a template error likewise leaves
    // out_bytes unassigned.
    if (!read_templates(root.value->find("templates"), library.templates, out_error))
        return false;
    out_bytes = test::write_shader_library(library);
    return true;
}

// Unlike "shaders", the "libraries" key is required and must be an array of strings. The names are
// passed to the group writer in array order, and an empty array is accepted.
bool compile_shader_library_group_source(const char *text, u64 size, std::vector<u8> &out_bytes,
                                         std::string &out_error)
{
    Root root(text, size);
    if (!root.value)
        return fail(out_error, "out of memory");
    std::vector<std::string> names;
    const ConfigValue *libraries = root.value->find("libraries");
    if (!libraries || libraries->kind() != ConfigKind::Array)
        return fail(out_error, "libraries must be an array of shader_library names");
    for (const ConfigValue &n : libraries->items()) {
        if (n.kind() != ConfigKind::String)
            return fail(out_error, "a library name is not a string");
        names.push_back(n.to_string());
    }
    out_bytes = test::write_shader_library_group(names);
    return true;
}

} // namespace tallow
