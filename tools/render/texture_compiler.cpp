/*
 * Turns a PNG or DDS file into texture resource bytes. compile_texture_source chooses by file
 * suffix. A DDS is only checked by loading it with the engine's texture reader and is then passed
 * on byte for byte. A PNG is decoded by decode_png_rgba to RGBA8 and handed to
 * build_bgra_mip_chain, whose levels write_dds wraps with the size and mip count. stb_image is
 * compiled into this file, limited to PNG and to memory input.
 */
#include "tools/render/texture_compiler.h"

#include "foundation/memory/memory_globals.h"
#include "render/textures/texture_resource.h"
#include "tests/support/writers/texture_writer.h"

#include <cstring>

#define STB_IMAGE_IMPLEMENTATION
#define STBI_ONLY_PNG
#define STBI_NO_STDIO
#define STBI_FAILURE_USERMSG
#include <stb/stb_image.h>

namespace tallow {

// Appends each level, top level first, converted from R, G, B, A to B, G, R, A. It then halves
// each side, rounding down and never below 1, until a 1 x 1 level is written. Example: 4 x 2 gives
// levels 4 x 2, 2 x 1 and 1 x 1, which is 3 mips and 32 + 8 + 4 = 44 bytes.
std::vector<u8> build_bgra_mip_chain(const u8 *rgba, u32 width, u32 height, u32 *out_mip_count)
{
    std::vector<u8> level(rgba, rgba + u64(width) * height * 4), out;
    u32 w = width, h = height, mips = 0;
    for (;;) {
        for (u64 i = 0; i < u64(w) * h; ++i) {
            const u8 *p = &level[i * 4];
            const u8 bgra[4] = {p[2], p[1], p[0], p[3]};
            const size_t at = out.size();
            out.resize(at + 4);
            memcpy(out.data() + at, bgra, 4);
        }
        ++mips;
        // Checked after writing, so the 1 x 1 level is included; a 1 x 1 input yields one mip.
        if (w == 1 && h == 1)
            break;
        const u32 nw = w > 1 ? w / 2 : 1, nh = h > 1 ? h / 2 : 1;
        std::vector<u8> next(u64(nw) * nh * 4);
        for (u32 y = 0; y < nh; ++y)
            for (u32 x = 0; x < nw; ++x) {
                // A side of 1 samples index 0 twice, averaging that row or column with itself. For
                // a side of 3 the next level is 1 wide, built from indices 0 and 1.
                const u32 x0 = w > 1 ? 2 * x : 0, x1 = w > 1 ? 2 * x + 1 : 0;
                const u32 y0 = h > 1 ? 2 * y : 0, y1 = h > 1 ? 2 * y + 1 : 0;
                for (u32 c = 0; c < 4; ++c) {
                    u32 sum = level[(u64(y0) * w + x0) * 4 + c] + level[(u64(y0) * w + x1) * 4 + c] +
                              level[(u64(y1) * w + x0) * 4 + c] + level[(u64(y1) * w + x1) * 4 + c];
                    // Adding 2 before dividing rounds to the nearest value: 1 + 2 + 2 + 2 = 7
                    // gives 9 / 4 = 2, not 1.
                    next[(u64(y) * nw + x) * 4 + c] = u8((sum + 2) / 4);
                }
            }
        level.swap(next);
        w = nw;
        h = nh;
    }
    *out_mip_count = mips;
    return out;
}

bool compile_texture_source(const std::string &file_name, const std::vector<u8> &source, std::vector<u8> &out,
                            std::string &error)
{
    auto ends_with = [&](const char *suffix) {
        const size_t n = strlen(suffix);
        return file_name.size() >= n && file_name.compare(file_name.size() - n, n, suffix) == 0;
    };
    // The DDS image is parsed only as a check; its bytes are copied unchanged.
    if (ends_with(".dds")) {
        TextureImage *image = read_texture_image(source.data(), source.size(), default_allocator());
        if (!image) {
            error = "not a DDS image the engine reads (see the log above)";
            return false;
        }
        destroy_texture_image(image);
        out = source;
        return true;
    }
    if (!ends_with(".png")) {
        error = "a texture source is a .png or .dds file";
        return false;
    }
    std::vector<u8> rgba;
    DdsDescription d;
    if (!decode_png_rgba(source, max_texture_size, rgba, d.width, d.height, error))
        return false;
    // Width and height go straight into the DDS description, and the chain build fills in the mip
    // count.
    std::vector<u8> texels = build_bgra_mip_chain(rgba.data(), d.width, d.height, &d.mip_count);
    out = write_dds(d, texels);
    return true;
}

bool decode_png_rgba(const std::vector<u8> &source, u32 max_side, std::vector<u8> &out_rgba, u32 &out_width,
                     u32 &out_height, std::string &error)
{
    // stb_image takes the length as an int, so larger files are refused before the cast.
    if (source.size() > 0x7FFFFFFF) {
        error = "the image file is too large";
        return false;
    }
    int w = 0, h = 0, channels = 0;
    // Reading only the header first lets the size limit reject an image before the full decode
    // allocates its pixels.
    if (!stbi_info_from_memory(source.data(), int(source.size()), &w, &h, &channels)) {
        error = std::string("cannot read the PNG image: ") + stbi_failure_reason();
        return false;
    }
    if (w <= 0 || h <= 0 || u32(w) > max_side || u32(h) > max_side) {
        error = "the image is " + std::to_string(w) + " x " + std::to_string(h) + ", past " +
                std::to_string(max_side) + " pixels a side";
        return false;
    }
    // Asking for 4 channels makes stb_image widen grey, grey-alpha and RGB to RGBA.
    stbi_uc *pixels = stbi_load_from_memory(source.data(), int(source.size()), &w, &h, &channels, 4);
    if (!pixels) {
        error = std::string("cannot read the PNG image: ") + stbi_failure_reason();
        return false;
    }
    out_rgba.assign(pixels, pixels + u64(w) * u64(h) * 4);
    stbi_image_free(pixels);
    out_width = u32(w);
    out_height = u32(h);
    return true;
}

} // namespace tallow
