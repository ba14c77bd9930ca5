/*
 * Compiles a mouse cursor source, a config object naming a PNG and an optional hot spot, into
 * cursor resource bytes. compile_mouse_cursor_source parses the text and hands the tree to
 * compile_cursor. That function checks the keys, reads the image file relative to the source
 * directory and decodes it with decode_png_rgba under the platform cursor size limit. It then
 * flips and swizzles the pixels and passes them to build_mouse_cursor_resource.
 */
#include "tools/resource/mouse_cursor_compiler.h"

#include "foundation/config/config_value.h"
#include "foundation/memory/memory_globals.h"
#include "platform/window/window_system.h"
#include "resource/resource_writer.h"
#include "tools/render/texture_compiler.h"
#include "tools/source_check.h"

#include <fstream>
#include <iterator>

namespace tallow {

namespace {

bool compile_cursor(const ConfigValue &root, const char *text, u64 size, const std::string &directory,
                    std::vector<u8> &out, std::string &error)
{
    // fail reports the line that with_source_line finds for the message. fail_at reports the line
    // of a named key, or the bare message when find_key_line returns 0.
    auto fail = [&](const std::string &what) {
        error = with_source_line(text, size, what);
        return false;
    };
    auto fail_at = [&](const char *key, const std::string &what) {
        const u32 line = find_key_line(text, size, key);
        error = line ? std::to_string(line) + ": " + what : what;
        return false;
    };
    if (const char *key = unknown_key(root, {"image", "hot_spot"}))
        return fail_at(key, std::string("unknown key '") + key + "'");
    const ConfigValue *image = root.find("image");
    // A non-empty name is required, which also makes the name[0] read below valid.
    if (!image || image->kind() != ConfigKind::String || !*image->to_string())
        return fail_at("image", "'image' must name a PNG file");
    // Without hot_spot, the hot spot is pixel 0, 0.
    u32 hot[2] = {0, 0};
    if (const ConfigValue *spot = root.find("hot_spot")) {
        if (spot->kind() != ConfigKind::Array || spot->items().size() != 2 ||
            spot->items()[0].kind() != ConfigKind::Integer || spot->items()[1].kind() != ConfigKind::Integer ||
            spot->items()[0].to_integer() < 0 || spot->items()[1].to_integer() < 0)
            return fail_at("hot_spot", "'hot_spot' must be two whole numbers [x y], 0 or more");
        hot[0] = u32(spot->items()[0].to_integer());
        hot[1] = u32(spot->items()[1].to_integer());
    }
    const std::string name = image->to_string();
    // A name starting with '/', or a source with no directory, is used as it is; otherwise the
    // name is joined to the directory.
    const std::string path = name[0] == '/' || directory.empty() ? name : directory + "/" + name;
    std::ifstream file(path, std::ios::binary);
    if (!file)
        return fail("cannot open the image '" + name + "' (" + path + ")");
    const std::vector<u8> png((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
    std::vector<u8> rgba;
    u32 width = 0, height = 0;
    std::string why;
    if (!decode_png_rgba(png, platform::max_cursor_size, rgba, width, height, why))
        return fail("the image '" + name + "': " + why);
    // The hot spot must be a pixel of the decoded image: for 32 x 32 that means 0 to 31 on each
    // axis.
    if (hot[0] >= width || hot[1] >= height)
        return fail_at("hot_spot", "the hot spot " + std::to_string(hot[0]) + ", " + std::to_string(hot[1]) +
                                       " lies outside the " + std::to_string(width) + " x " + std::to_string(height) +
                                       " image");
    // Top-down R, G, B, A to bottom-up B, G, R, A.
    std::vector<u8> pixels(rgba.size());
    for (u32 y = 0; y < height; ++y)
        for (u32 x = 0; x < width; ++x) {
            const u8 *from = &rgba[(u64(y) * width + x) * 4];
            // Row y goes to row height - 1 - y, so in a 32-high image row 0 lands in row 31.
            u8 *to = &pixels[(u64(height - 1 - y) * width + x) * 4];
            to[0] = from[2];
            to[1] = from[1];
            to[2] = from[0];
            to[3] = from[3];
        }
    // The resource builder fills an engine Array, which is then copied into the std::vector
    // result.
    Array<u8> bytes(default_allocator());
    build_mouse_cursor_resource(width, height, hot[0], hot[1], pixels.data(), bytes);
    out.assign(bytes.begin(), bytes.end());
    return true;
}

} // namespace

bool compile_mouse_cursor_source(const char *text, u64 size, const std::string &directory, std::vector<u8> &out,
                                 std::string &error)
{
    ConfigValue *root = parse_source_text(text, size, error);
    if (!root)
        return false;
    // The config tree is freed whether or not compile_cursor succeeds, and error already carries
    // its line by then.
    const bool ok = compile_cursor(*root, text, size, directory, out, error);
    destroy_config_root(root);
    return ok;
}

} // namespace tallow
