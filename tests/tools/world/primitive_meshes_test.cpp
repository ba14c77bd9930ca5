// The primitive meshes a game copies from examples/primitives (written by its
// make_primitives.py): each unit source compiles, its surface is closed and wound as the
// engine's own box is (counter-clockwise seen from outside, so culling keeps the outside),
// it holds the volume of the shape it stands for, and the folder builds as a whole.
#include "foundation/config/config_value.h"
#include "tests/support/run_command.h"
#include "tests/support/temp_directory.h"
#include "tests/support/writers/unit_mesh_writer.h"
#include "tools/source_check.h"
#include "tools/world/unit_compiler.h"

#include <gtest/gtest.h>


#include <array>
#include <cmath>
#include <cstring>
#include <fstream>
#include <iterator>
#include <map>
#include <sstream>
#include <string>
#include <vector>

namespace tallow::test {
namespace {

using Point = std::array<f32, 3>;

struct Surface {
    std::vector<Point> positions, normals;
    std::vector<std::array<f32, 2>> texcoords;
    std::vector<u32> indices;
};

std::string read_file(const std::string &path)
{
    std::ifstream file(path, std::ios::binary);
    return std::string((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
}

// The first mesh's geometry of a unit source, channel by channel.
bool read_surface(const std::string &text, Surface &out, std::string &error)
{
    ConfigValue *root = parse_source_text(text.data(), text.size(), error);
    if (!root)
        return false;
    bool ok = false;
    const ConfigValue *meshes = root->find("meshes");
    const ConfigValue *geometry = meshes && meshes->count() ? meshes->items()[0].find("geometry") : nullptr;
    if (!geometry) {
        error = "no mesh geometry";
    } else {
        std::vector<std::string> channels;
        u32 per_vertex = 0;
        for (const ConfigValue &c : geometry->find("channels")->items()) {
            channels.push_back(c.to_string());
            per_vertex += channels.back() == "texcoord" ? 2 : 3;
        }
        const Array<ConfigValue> &v = geometry->find("vertices")->items();
        for (u32 at = 0; at + per_vertex <= v.size();) {
            for (const std::string &c : channels) {
                if (c == "texcoord") {
                    out.texcoords.push_back({v[at].to_float(), v[at + 1].to_float()});
                    at += 2;
                    continue;
                }
                Point p{v[at].to_float(), v[at + 1].to_float(), v[at + 2].to_float()};
                (c == "position" ? out.positions : out.normals).push_back(p);
                at += 3;
            }
        }
        for (const ConfigValue &i : geometry->find("indices")->items())
            out.indices.push_back(u32(i.to_integer()));
        ok = true;
    }
    destroy_config_root(root);
    return ok;
}

Point sub(Point a, Point b) { return {a[0] - b[0], a[1] - b[1], a[2] - b[2]}; }
Point cross(Point a, Point b)
{
    return {a[1] * b[2] - a[2] * b[1], a[2] * b[0] - a[0] * b[2], a[0] * b[1] - a[1] * b[0]};
}
f32 dot(Point a, Point b) { return a[0] * b[0] + a[1] * b[1] + a[2] * b[2]; }

// Positive when the triangles face outwards (the divergence theorem over the closed surface).
f64 signed_volume(const std::vector<Point> &p, const std::vector<u32> &indices)
{
    f64 volume = 0;
    for (size_t t = 0; t + 2 < indices.size(); t += 3)
        volume += dot(p[indices[t]], cross(p[indices[t + 1]], p[indices[t + 2]])) / 6.0;
    return volume;
}

// Edges by where their ends are (a texture seam repeats a position under two indices):
// each directed edge of a closed, consistently wound surface appears once, and so does
// its reverse, in the neighbouring triangle.
u32 open_or_misturned_edges(const std::vector<Point> &p, const std::vector<u32> &indices)
{
    using Key = std::array<long, 3>;
    auto key = [&](u32 i) { return Key{std::lround(p[i][0] * 1e4), std::lround(p[i][1] * 1e4), std::lround(p[i][2] * 1e4)}; };
    std::map<std::pair<Key, Key>, u32> edges;
    for (size_t t = 0; t + 2 < indices.size(); t += 3)
        for (u32 k = 0; k < 3; ++k)
            ++edges[{key(indices[t + k]), key(indices[t + (k + 1) % 3])}];
    u32 bad = 0;
    for (const auto &[edge, count] : edges) {
        auto reverse = edges.find({edge.second, edge.first});
        bad += count != 1 || reverse == edges.end() || reverse->second != 1;
    }
    return bad;
}

TEST(PrimitiveMeshes, EachIsAClosedOutwardSurfaceOfItsShapesVolume)
{
    // The engine's own box, the reference for which side of a triangle is its front.
    const MeshSource box = box_mesh(0.5f, 0.5f, 0.5f, "box");
    std::vector<Point> box_positions;
    for (size_t at = 0; at + box.stride <= box.vertices.size(); at += box.stride) {
        Point p;
        memcpy(p.data(), box.vertices.data() + at, sizeof p);
        box_positions.push_back(p);
    }
    ASSERT_NEAR(signed_volume(box_positions, box.indices), 1.0, 1e-5) << "the box faces out, 1 m^3";

    const f64 pi = 3.14159265358979;
    struct Case {
        const char *name;
        f64 volume; // of the shape the mesh stands for
    } const cases[] = {
        {"sphere", 4.0 / 3.0 * pi * 0.125},                         // radius 0.5
        {"cylinder", pi * 0.25},                                    // radius 0.5, height 1
        {"cone", pi * 0.25 / 3.0},                                  // radius 0.5, height 1
        {"capsule", pi * 0.0625 * 0.5 + 4.0 / 3.0 * pi * 0.015625}, // radius 0.25, straight 0.5
        {"ramp", 0.5},                                              // half the 1 m cube
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        const std::string text = read_file(std::string(TALLOW_PRIMITIVES_DIR "/units/") + c.name + ".unit");
        ASSERT_FALSE(text.empty());
        std::vector<u8> bytes;
        std::string error;
        EXPECT_TRUE(compile_unit_source(text.data(), text.size(), bytes, error)) << error;
        // The physics actor the file's comment tells a game to add compiles with it.
        std::string with_actor, line;
        for (std::istringstream lines(text); std::getline(lines, line);)
            if (line.rfind("//     ", 0) == 0)
                with_actor += line.substr(7) + "\n";
        ASSERT_NE(with_actor.find("actors = ["), std::string::npos);
        with_actor += text;
        EXPECT_TRUE(compile_unit_source(with_actor.data(), with_actor.size(), bytes, error)) << error;
        Surface s;
        ASSERT_TRUE(read_surface(text, s, error)) << error;
        ASSERT_EQ(s.normals.size(), s.positions.size());
        ASSERT_EQ(s.texcoords.size(), s.positions.size());
        ASSERT_FALSE(s.indices.empty());

        EXPECT_EQ(open_or_misturned_edges(s.positions, s.indices), 0u);
        // Within 4 % of the shape's volume (24 flat segments around lose up to about 3 %).
        EXPECT_NEAR(signed_volume(s.positions, s.indices), c.volume, 0.04 * c.volume);
        for (const Point &p : s.positions)
            for (f32 x : p)
                EXPECT_LE(std::fabs(x), 0.5f + 1e-5f) << "inside the 1 m cube";
        for (const auto &uv : s.texcoords)
            EXPECT_TRUE(uv[0] >= 0 && uv[0] <= 1 && uv[1] >= 0 && uv[1] <= 1);
        // Every normal has unit length and lies on the front side of each triangle it is used by.
        u32 wrong_normals = 0;
        for (const Point &n : s.normals)
            wrong_normals += std::fabs(dot(n, n) - 1.0f) > 1e-3f;
        for (size_t t = 0; t + 2 < s.indices.size(); t += 3) {
            const Point &a = s.positions[s.indices[t]];
            const Point face = cross(sub(s.positions[s.indices[t + 1]], a), sub(s.positions[s.indices[t + 2]], a));
            for (u32 k = 0; k < 3; ++k)
                wrong_normals += dot(face, s.normals[s.indices[t + k]]) <= 0;
        }
        EXPECT_EQ(wrong_normals, 0u);
    }
}

TEST(PrimitiveMeshes, TheFolderBuilds)
{
    TempDirectory output;
    const std::string command = std::string("'") + TALLOW_BUILD_DATA_PROGRAM + "' '" + TALLOW_PRIMITIVES_DIR + "' '" +
                                output.path() + "'";
    const CommandOutcome built = run_command(command);
    EXPECT_EQ(built.exit_code, 0) << built.output;
    EXPECT_NE(built.output.find("package primitives: 5 resources"), std::string::npos) << built.output;
}

} // namespace
} // namespace tallow::test
