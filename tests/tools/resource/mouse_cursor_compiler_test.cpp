// The mouse cursor compiler: a source and the PNG image it names become a cursor the
// engine's "mouse_cursor" reader takes, its pixels bottom-up in blue, green, red, alpha, and
// sources it does not fully understand fail with the place.
#include "foundation/io/input_archive.h"
#include "foundation/io/memory_buffer.h"
#include "foundation/memory/memory_globals.h"
#include "resource/resource_types.h"
#include "tests/support/image/golden_image.h"
#include "tests/support/temp_directory.h"
#include "tools/resource/mouse_cursor_compiler.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <string>

namespace tallow {
namespace {

/// A width x height image whose pixel (x, y) from the top-left is (x, y, 7, 200 + x).
test::RgbaImage gradient(u32 width, u32 height)
{
    test::RgbaImage image;
    image.width = width;
    image.height = height;
    for (u32 y = 0; y < height; ++y)
        for (u32 x = 0; x < width; ++x)
            image.pixels.insert(image.pixels.end(), {u8(x), u8(y), 7, u8(200 + x)});
    return image;
}

TEST(MouseCursorCompiler, CompilesAnImageTheCursorReaderTakes)
{
    test::TempDirectory dir;
    // The PNG goes in the temporary folder passed to the compiler, so the source's relative name
    // "pointer.png" resolves there.
    ASSERT_TRUE(test::write_png(dir.file("pointer.png"), gradient(5, 3)));
    // The hot spot [4 1] is x 4, y 1, inside the 5 x 3 image.
    const std::string source = "image = \"pointer.png\"\nhot_spot = [4 1]\n";
    std::vector<u8> bytes;
    std::string error;
    ASSERT_TRUE(compile_mouse_cursor_source(source.data(), source.size(), dir.path(), bytes, error)) << error;

    // The compiled bytes go straight to the cursor type's load callback through an in-memory
    // archive, so the compiler's output is checked against the reader itself.
    ResourceTypeCallbacks callbacks = mouse_cursor_callbacks(nullptr);
    InputArchive archive(make_shared_reference<MemoryInputBuffer>(default_allocator(), bytes.data(), bytes.size()));
    auto *cursor = static_cast<MouseCursor *>(callbacks.load(
        ResourceLoadParams{nullptr, mouse_cursor_type, NameId64("pointer"), archive, bytes.size(), default_allocator(), 0}));
    ASSERT_NE(cursor, nullptr);
    EXPECT_EQ(cursor->width, 5u);
    EXPECT_EQ(cursor->height, 3u);
    EXPECT_EQ(cursor->hot_spot_x, 4u);
    EXPECT_EQ(cursor->hot_spot_y, 1u);
    struct Case {
        u32 x, y; // from the top-left, as in the image
    };
    // The corners and an inner pixel, each with x unlike y, so swapped rows or swapped red and
    // green would show.
    for (const Case &c : {Case{0, 0}, Case{4, 0}, Case{1, 2}, Case{3, 1}}) {
        SCOPED_TRACE(std::to_string(c.x) + ", " + std::to_string(c.y));
        // Stored rows run bottom-up: the top row y = 0 is the last of three, so (0, 0) starts at
        // ((2 - 0) * 5 + 0) * 4 = 40 and (1, 2) at ((2 - 2) * 5 + 1) * 4 = 4.
        const u8 *p = cursor->pixels + ((2 - c.y) * 5 + c.x) * 4; // rows bottom-up
        // The image pixel (x, y, 7, 200 + x), given as red, green, blue, alpha, comes back as
        // blue, green, red, alpha.
        EXPECT_EQ(p[0], 7);           // blue
        EXPECT_EQ(p[1], c.y);         // green
        EXPECT_EQ(p[2], c.x);         // red
        EXPECT_EQ(p[3], 200 + c.x);   // alpha
    }
    callbacks.unload(ResourceUnloadParams{nullptr, mouse_cursor_type, cursor, default_allocator(), 0});
}

TEST(MouseCursorCompiler, ASourceItDoesNotFullyUnderstandFailsWithThePlace)
{
    test::TempDirectory dir;
    // A 4 x 4 image bounds the hot spot check, and a 257 x 1 one is one pixel past the 256 limit
    // on a side.
    ASSERT_TRUE(test::write_png(dir.file("small.png"), gradient(4, 4)));
    ASSERT_TRUE(test::write_png(dir.file("wide.png"), gradient(257, 1)));
    struct Case {
        const char *name;
        const char *source;
        const char *error;
    };
    const Case cases[] = {
        {"no image", "hot_spot = [0 0]\n", "'image' must name a PNG file"},
        {"a missing image", "\nimage = \"nothing.png\"\n", "2: cannot open the image 'nothing.png'"},
        {"not a PNG", "image = \"small.mouse_cursor\"\n", "cannot read the PNG image"},
        {"too wide", "image = \"wide.png\"\n", "the image is 257 x 1, past 256 pixels a side"},
        {"a hot spot outside", "image = \"small.png\"\n\nhot_spot = [1 4]\n", "3: the hot spot 1, 4 lies outside"},
        {"a negative hot spot", "image = \"small.png\" hot_spot = [-1 0]\n", "'hot_spot' must be two whole numbers"},
        {"an unknown key", "image = \"small.png\"\nhotspot = [1 1]\n", "2: unknown key 'hotspot'"},
        {"a bare word", "image = small.png\n", "is not a value"},
    };
    // A text file under the name the "not a PNG" case gives, so that case opens a file and fails
    // only at decoding.
    std::string text = "not a png";
    FILE *f = std::fopen(dir.file("small.mouse_cursor").c_str(), "wb");
    ASSERT_NE(f, nullptr);
    std::fwrite(text.data(), 1, text.size(), f);
    std::fclose(f);
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<u8> bytes;
        std::string error;
        // Fresh bytes and error for each case, so a message left by an earlier case cannot match
        // this one.
        EXPECT_FALSE(compile_mouse_cursor_source(c.source, std::strlen(c.source), dir.path(), bytes, error));
        EXPECT_NE(error.find(c.error), std::string::npos) << error;
    }
}

} // namespace
} // namespace tallow
