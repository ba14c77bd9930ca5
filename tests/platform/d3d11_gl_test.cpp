// The OpenGL backend against golden images, and the same call sequences on both backends.
// Every test skips with the reason when this machine cannot make an OpenGL 4.5 context.
#include "platform/d3d11/d3d11_backend.h"
#include "platform/d3d11/d3d11_headless.h"
#include "tests/support/image/golden_image.h"
#include "tests/support/log_capture.h"

#include <gtest/gtest.h>

#include <array>
#include <cstring>
#include <functional>
#include <thread>
#include <vector>

namespace tallow::d3d11 {
namespace {

// Width and height in pixels of the square render target. Pixel probes are derived from it; for
// example, size - 3 = 61 lies inside the right or bottom quarter of the target.
constexpr u32 size = 64;

// Passes the position to clip space at depth 0 and forwards the uv unchanged. Locations 0 and 1
// match the first and second elements of the layout that bind_textured_quad builds.
const char *const quad_vs = R"(#version 450 core
layout(location = 0) in vec2 position;
layout(location = 1) in vec2 uv;
out vec2 v_uv;
void main() { v_uv = uv; gl_Position = vec4(position, 0.0, 1.0); }
)";

// Samples the texture bound to pixel-stage slot 0 through the sampler bound to the same slot.
// bind_textured_quad binds a point sampler there, so each pixel takes one texel without filtering.
const char *const textured_ps = R"(#version 450 core
uniform sampler2D image;
in vec2 v_uv;
out vec4 color;
void main() { color = texture(image, v_uv); }
)";

// A constant-buffer driven mesh: offset, depth and colour per draw.
const char *const mesh_vs = R"(#version 450 core
layout(std140) uniform Object { vec4 offset_depth; vec4 tint; };
layout(location = 0) in vec2 position;
void main() { gl_Position = vec4(position + offset_depth.xy, offset_depth.z, 1.0); }
)";

// Declares the same Object block as mesh_vs but reads only tint, the second std140 vec4 (bytes 16
// to 31). The indexed mesh test fills those bytes from values[4..7].
const char *const mesh_ps = R"(#version 450 core
layout(std140) uniform Object { vec4 offset_depth; vec4 tint; };
out vec4 color;
void main() { color = tint; }
)";

// Scales the triangle by instance.z and moves it by instance.xy, then hands instance.w to the
// pixel stage. For example, {0.5, 0.5, 1.5, 0.33} draws the triangle 1.5 times larger around clip
// point (0.5, 0.5), in the top-right quarter.
const char *const instanced_vs = R"(#version 450 core
layout(location = 0) in vec2 position;
layout(location = 1) in vec4 instance; // xy offset, z scale, w shade
out float v_shade;
void main() { v_shade = instance.w; gl_Position = vec4(position * instance.z + instance.xy, 0.5, 1.0); }
)";

// Shade 0 gives pure green and shade 1 gives pure red. Blue is fixed at 0.25, so no instanced
// pixel can equal the black clear colour.
const char *const instanced_ps = R"(#version 450 core
in float v_shade;
out vec4 color;
void main() { color = vec4(v_shade, 1.0 - v_shade, 0.25, 1.0); }
)";

// The test dispatches 4×4 groups of 8×8 invocations, which gives one invocation per element of a
// 32×32 row-major array. Each word packs R = x*8, G = y*8, B = 255 where x/8 + y/8 is odd, and A =
// 255, lowest byte first. For example, (9,1) gives 72, 8, 255 and (3,5) gives 24, 40, 0.
const char *const compute_cs = R"(#version 450 core
layout(local_size_x = 8, local_size_y = 8) in;
layout(std430, binding = 0) buffer Pixels { uint pixels[]; };
void main() {
    uvec2 p = gl_GlobalInvocationID.xy;
    uint r = p.x * 8u, g = p.y * 8u, b = ((p.x / 8u + p.y / 8u) % 2u) * 255u;
    pixels[p.y * 32u + p.x] = r | (g << 8) | (b << 16) | (255u << 24);
}
)";

// Structured buffers read as storage blocks 8 + slot: the pixel stage colours the quad's
// quarters from a palette, the compute stage copies a palette into an unordered-access view.
const char *const palette_ps = R"(#version 450 core
layout(std430, binding = 8) readonly buffer Palette { uint colours[]; };
in vec2 v_uv;
out vec4 color;
void main() { color = unpackUnorm4x8(colours[uint(v_uv.x >= 0.5) + 2u * uint(v_uv.y >= 0.5)]); }
)";

// One group of 4 invocations copies the four palette entries into the unordered-access buffer at
// binding 0. The palette is read from compute slot 0, which the shader sees as block 8.
const char *const palette_copy_cs = R"(#version 450 core
layout(local_size_x = 4) in;
layout(std430, binding = 8) readonly buffer Palette { uint colours[]; };
layout(std430, binding = 0) buffer Copy { uint copied[]; };
void main() { copied[gl_GlobalInvocationID.x] = colours[gl_GlobalInvocationID.x]; }
)";

// Builds a GL-backed device and immediate context with a 64×64 RGBA target, bound with a full
// viewport. Objects passed through own() are released in TearDown, and a textured-quad pipeline is
// cached per test.
class GlDeviceTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        std::string reason;
        // GTEST_SKIP ends SetUp early. TearDown still runs, which is why every member it releases
        // is checked for null first.
        if (!gl_available(&reason)) GTEST_SKIP() << "no usable EGL / OpenGL 4.5 here: " << reason;
        // Chosen before device creation so that D3D11CreateDevice returns a device of this
        // backend. TearDown switches back to the headless backend.
        set_backend(Backend::gl);
        const D3D_FEATURE_LEVEL levels[] = {D3D_FEATURE_LEVEL_11_0};
        // An ASSERT failure here stops SetUp. TearDown then releases only what was created before
        // the failure.
        ASSERT_EQ(D3D11CreateDevice(nullptr, D3D_DRIVER_TYPE_HARDWARE, nullptr, 0, levels, 1, D3D11_SDK_VERSION, &device,
                                    nullptr, &context),
                  S_OK);
        // The target is bound both as a render target and as a shader resource. make_texture does
        // not own it, so TearDown releases it by hand, after the owned objects.
        target = make_texture(size, size, DXGI_FORMAT_R8G8B8A8_UNORM, D3D11_BIND_RENDER_TARGET | D3D11_BIND_SHADER_RESOURCE);
        ASSERT_EQ(device->CreateRenderTargetView(target, nullptr, &target_view), S_OK);
        // The viewport covers all 64×64 pixels with depth range 0 to 1. Tests that change it set
        // it back themselves if they draw again at full size.
        D3D11_VIEWPORT viewport{0, 0, float(size), float(size), 0, 1};
        context->RSSetViewports(1, &viewport);
        context->OMSetRenderTargets(1, &target_view, nullptr);
    }
    void TearDown() override
    {
        // Owned objects are released before the target, context and device, in the order they were
        // recorded.
        for (IUnknown *object : owned) object->Release();
        if (target_view) target_view->Release();
        if (target) target->Release();
        if (context) context->Release();
        if (device) device->Release();
        set_backend(Backend::headless);
    }

    // Records non-null objects for release in TearDown and returns the pointer unchanged, so it
    // can wrap a creation call. A null result from a failed creation is never recorded.
    template <class T> T *own(T *object)
    {
        if (object) owned.push_back(object);
        return object;
    }

    // Single mip level, single array slice, one sample, default usage. Initial data is passed only
    // when data is non-null, and pitch is bytes per row, for example 32 for an 8-wide RGBA
    // texture. Unlike the other helpers, this one does not call own().
    ID3D11Texture2D *make_texture(u32 w, u32 h, DXGI_FORMAT format, u32 bind, const void *data = nullptr, u32 pitch = 0)
    {
        D3D11_TEXTURE2D_DESC desc{w, h, 1, 1, format, {1, 0}, D3D11_USAGE_DEFAULT, bind, 0, 0};
        D3D11_SUBRESOURCE_DATA init{data, pitch, 0};
        ID3D11Texture2D *texture = nullptr;
        EXPECT_EQ(device->CreateTexture2D(&desc, data ? &init : nullptr, &texture), S_OK);
        return texture;
    }
    // Arguments follow the D3D11_BUFFER_DESC field order: byte width, usage, bind flags, CPU
    // access, misc flags, structure stride. Initial data is used only when data is non-null, and
    // the buffer is owned.
    ID3D11Buffer *make_buffer(u32 bytes, D3D11_USAGE usage, u32 bind, const void *data = nullptr, u32 cpu = 0, u32 misc = 0,
                              u32 stride = 0)
    {
        D3D11_BUFFER_DESC desc{bytes, usage, bind, cpu, misc, stride};
        D3D11_SUBRESOURCE_DATA init{data, 0, 0};
        ID3D11Buffer *buffer = nullptr;
        EXPECT_EQ(device->CreateBuffer(&desc, data ? &init : nullptr, &buffer), S_OK);
        return own(buffer);
    }
    // The shader is created from GLSL source text and its length, not from compiled bytecode.
    ID3D11VertexShader *vertex_shader(const char *source)
    {
        ID3D11VertexShader *shader = nullptr;
        EXPECT_EQ(device->CreateVertexShader(source, std::strlen(source), nullptr, &shader), S_OK);
        return own(shader);
    }
    ID3D11PixelShader *pixel_shader(const char *source)
    {
        ID3D11PixelShader *shader = nullptr;
        EXPECT_EQ(device->CreatePixelShader(source, std::strlen(source), nullptr, &shader), S_OK);
        return own(shader);
    }
    // The layout is created with no shader signature (null bytecode, length 0), so the same layout
    // helper serves any vertex shader here.
    ID3D11InputLayout *layout(std::initializer_list<D3D11_INPUT_ELEMENT_DESC> elements)
    {
        ID3D11InputLayout *result = nullptr;
        EXPECT_EQ(device->CreateInputLayout(elements.begin(), UINT(elements.size()), nullptr, 0, &result), S_OK);
        return own(result);
    }

    /// Reads a texture back the way a Direct3D program does: a staging copy and a read map.
    test::RgbaImage read_back(ID3D11DeviceContext *on, ID3D11Texture2D *texture)
    {
        // Starts from the source texture's description and turns it into a CPU-readable staging
        // texture with no bind flags and one mip, so CopyResource sees matching sizes and format.
        D3D11_TEXTURE2D_DESC desc;
        texture->GetDesc(&desc);
        desc.Usage = D3D11_USAGE_STAGING;
        desc.BindFlags = 0;
        desc.CPUAccessFlags = D3D11_CPU_ACCESS_READ;
        desc.MipLevels = 1;
        ID3D11Texture2D *staging = nullptr;
        EXPECT_EQ(device->CreateTexture2D(&desc, nullptr, &staging), S_OK);
        on->CopyResource(staging, texture);
        test::RgbaImage image{desc.Width, desc.Height, {}};
        D3D11_MAPPED_SUBRESOURCE mapped{};
        EXPECT_EQ(on->Map(staging, 0, D3D11_MAP_READ, 0, &mapped), S_OK);
        // Copies row by row because RowPitch may be wider than width*4. Only width*4 bytes per row
        // are kept, so the image is tightly packed whatever the pitch.
        for (u32 y = 0; y < desc.Height; ++y) {
            const u8 *row = static_cast<const u8 *>(mapped.pData) + y * mapped.RowPitch;
            image.pixels.insert(image.pixels.end(), row, row + desc.Width * 4);
        }
        on->Unmap(staging, 0);
        // The staging texture was never passed to own(), so it is released here.
        staging->Release();
        return image;
    }
    // Reads the fixture's render target back through the immediate context.
    test::RgbaImage frame() { return read_back(context, target); }

    // Byte offset is (y*width + x)*4; for example, (2,2) in a 64-wide image starts at byte 520.
    static std::array<u8, 4> pixel(const test::RgbaImage &image, u32 x, u32 y)
    {
        const u8 *p = &image.pixels[(y * image.width + x) * 4];
        return {p[0], p[1], p[2], p[3]};
    }

    // Alpha defaults to 1, so three-argument clears give opaque colours.
    void clear(float r, float g, float b, float a = 1)
    {
        const float colour[4] = {r, g, b, a};
        context->ClearRenderTargetView(target_view, colour);
    }

    /// A textured quad over the whole target: vertex buffer, layout, shaders, sampler.
    void bind_textured_quad(ID3D11DeviceContext *on, ID3D11ShaderResourceView *view)
    {
        // Four vertices of interleaved x, y, u, v (16 bytes each) in strip order: top-left,
        // top-right, bottom-left, bottom-right. uv (0,0) sits at the top-left, so texel row 0
        // lands at the top of the target.
        static const float vertices[] = {-1, 1, 0, 0, 1, 1, 1, 0, -1, -1, 0, 1, 1, -1, 1, 1};
        // The buffer, layout, shaders and sampler are made only on the first call of a test and
        // kept in members. Later calls only bind them again, on whichever context is passed in.
        if (!quad) {
            quad = make_buffer(sizeof vertices, D3D11_USAGE_IMMUTABLE, D3D11_BIND_VERTEX_BUFFER, vertices);
            quad_layout = layout({{"POSITION", 0, DXGI_FORMAT_R32G32_FLOAT, 0, 0, D3D11_INPUT_PER_VERTEX_DATA, 0},
                                  {"TEXCOORD", 0, DXGI_FORMAT_R32G32_FLOAT, 0, 8, D3D11_INPUT_PER_VERTEX_DATA, 0}});
            quad_vertex = vertex_shader(quad_vs);
            quad_pixel = pixel_shader(textured_ps);
            // Point filtering with clamped addressing and LOD 0 to 1000. Pixels near a quarter
            // edge take the nearest texel instead of a blend of two colours.
            D3D11_SAMPLER_DESC s{D3D11_FILTER_MIN_MAG_MIP_POINT, D3D11_TEXTURE_ADDRESS_CLAMP, D3D11_TEXTURE_ADDRESS_CLAMP,
                                 D3D11_TEXTURE_ADDRESS_CLAMP, 0, 1, D3D11_COMPARISON_NEVER, {0, 0, 0, 0}, 0, 1000};
            EXPECT_EQ(device->CreateSamplerState(&s, &point_sampler), S_OK);
            // CreateSamplerState writes straight into the member, so the sampler is owned
            // afterwards rather than wrapped.
            own(point_sampler);
        }
        UINT stride = 16, offset = 0;
        on->IASetVertexBuffers(0, 1, &quad, &stride, &offset);
        on->IASetInputLayout(quad_layout);
        on->IASetPrimitiveTopology(D3D11_PRIMITIVE_TOPOLOGY_TRIANGLESTRIP);
        on->VSSetShader(quad_vertex, nullptr, 0);
        on->PSSetShader(quad_pixel, nullptr, 0);
        // view may be null; the structured-buffer test passes null and binds its own resources
        // afterwards.
        on->PSSetShaderResources(0, 1, &view);
        on->PSSetSamplers(0, 1, &point_sampler);
    }

    /// An 8×8 texture: red top-left quarter, green top-right, blue bottom-left, white bottom-right.
    ID3D11ShaderResourceView *quarters_view()
    {
        // Red is set in the top-left and bottom-right quarters, green in the right half and blue
        // in the bottom half. That gives red (255,0,0), green (0,255,0), blue (0,0,255) and white
        // in the four quarters.
        u8 texels[8 * 8 * 4];
        for (u32 y = 0; y < 8; ++y)
            for (u32 x = 0; x < 8; ++x) {
                u8 *t = &texels[(y * 8 + x) * 4];
                const bool right = x >= 4, bottom = y >= 4;
                t[0] = (!right && !bottom) || (right && bottom) ? 255 : 0;
                t[1] = right ? 255 : 0;
                t[2] = bottom ? 255 : 0;
                t[3] = 255;
            }
        // The pitch of 32 is 8 texels × 4 bytes. Both the texture and its view are owned.
        ID3D11Texture2D *texture = own(make_texture(8, 8, DXGI_FORMAT_R8G8B8A8_UNORM, D3D11_BIND_SHADER_RESOURCE, texels, 32));
        ID3D11ShaderResourceView *view = nullptr;
        EXPECT_EQ(device->CreateShaderResourceView(texture, nullptr, &view), S_OK);
        return own(view);
    }

    ID3D11Device *device = nullptr;
    ID3D11DeviceContext *context = nullptr;
    ID3D11Texture2D *target = nullptr;
    ID3D11RenderTargetView *target_view = nullptr;
    // Everything passed through own(), released in TearDown.
    std::vector<IUnknown *> owned;
    // Null until the first bind_textured_quad call of a test, then reused for the rest of that
    // test.
    ID3D11Buffer *quad = nullptr;
    ID3D11InputLayout *quad_layout = nullptr;
    ID3D11VertexShader *quad_vertex = nullptr;
    ID3D11PixelShader *quad_pixel = nullptr;
    ID3D11SamplerState *point_sampler = nullptr;
};

// The check expects an empty string from the comparison, so any text it returns is printed in the
// failure message.
#define EXPECT_GOLDEN(name, image) EXPECT_EQ(test::compare_with_golden(TALLOW_GOLDEN_DIR, name, image), "")

TEST_F(GlDeviceTest, ClearFillsTheTargetAndReadsBackThroughStaging)
{
    clear(0.2f, 0.4f, 0.6f, 1.0f);
    test::RgbaImage image = frame();
    // Unorm conversion gives 0.2*255 = 51, 0.4*255 = 102 and 0.6*255 = 153.
    EXPECT_EQ(pixel(image, 0, 0), (std::array<u8, 4>{51, 102, 153, 255}));
    EXPECT_EQ(pixel(image, size - 1, size - 1), (std::array<u8, 4>{51, 102, 153, 255}));
    EXPECT_GOLDEN("clear", image);
}

// Each texel of the 8×8 quarters texture covers 8×8 pixels of the target. The probes at 2 and 61
// sit well inside the red, green and blue quarters.
TEST_F(GlDeviceTest, TexturedQuadKeepsRowZeroOnTopAndClockwiseFront)
{
    clear(0, 0, 0);
    bind_textured_quad(context, quarters_view());
    context->Draw(4, 0); // clockwise on screen: the front face, drawn under the default culling
    test::RgbaImage image = frame();
    EXPECT_EQ(pixel(image, 2, 2), (std::array<u8, 4>{255, 0, 0, 255}));
    EXPECT_EQ(pixel(image, size - 3, 2), (std::array<u8, 4>{0, 255, 0, 255}));
    EXPECT_EQ(pixel(image, 2, size - 3), (std::array<u8, 4>{0, 0, 255, 255}));
    EXPECT_GOLDEN("textured_quad", image);
}

TEST_F(GlDeviceTest, ViewportOffsetsFromTheTopLeft)
{
    clear(0, 0, 0);
    bind_textured_quad(context, quarters_view());
    // A 32×32 viewport at the origin squeezes the whole quad into the top-left quarter. (1,1) gets
    // red from texel (0,0), and (62,62) keeps the black clear colour.
    D3D11_VIEWPORT top_left{0, 0, size / 2.0f, size / 2.0f, 0, 1};
    context->RSSetViewports(1, &top_left);
    context->Draw(4, 0);
    test::RgbaImage image = frame();
    EXPECT_EQ(pixel(image, 1, 1), (std::array<u8, 4>{255, 0, 0, 255}));
    EXPECT_EQ(pixel(image, size - 2, size - 2), (std::array<u8, 4>{0, 0, 0, 255}));
}

// With a D24S8 depth buffer cleared to 1.0, the default depth test lets the red quad at z 0.3 hide
// the green one at z 0.7 where they overlap. For example, pixel (32,32) at clip (0.016, -0.016)
// lies in both quads and stays red, while (48,46) at clip (0.52, -0.45) is outside red's x range
// of -0.7 to 0.3 and shows green.
TEST_F(GlDeviceTest, IndexedMeshWithDepthTestAndPerDrawConstants)
{
    ID3D11Texture2D *depth = own(make_texture(size, size, DXGI_FORMAT_D24_UNORM_S8_UINT, D3D11_BIND_DEPTH_STENCIL));
    ID3D11DepthStencilView *depth_view = nullptr;
    ASSERT_EQ(device->CreateDepthStencilView(depth, nullptr, &depth_view), S_OK);
    own(depth_view);
    context->OMSetRenderTargets(1, &target_view, depth_view);
    clear(0.1f, 0.1f, 0.1f);
    context->ClearDepthStencilView(depth_view, D3D11_CLEAR_DEPTH | D3D11_CLEAR_STENCIL, 1.0f, 0);

    // A quad of four vertices and six 16-bit indices, clockwise.
    const float vertices[] = {-0.5f, 0.5f, 0.5f, 0.5f, 0.5f, -0.5f, -0.5f, -0.5f};
    // The vertices run top-left, top-right, bottom-right, bottom-left, so triangles 0,1,2 and
    // 0,2,3 both wind clockwise on screen.
    const u16 indices[] = {0, 1, 2, 0, 2, 3};
    ID3D11Buffer *vb = make_buffer(sizeof vertices, D3D11_USAGE_IMMUTABLE, D3D11_BIND_VERTEX_BUFFER, vertices);
    ID3D11Buffer *ib = make_buffer(sizeof indices, D3D11_USAGE_IMMUTABLE, D3D11_BIND_INDEX_BUFFER, indices);
    // 32 bytes hold the two std140 vec4s, offset_depth then tint. Dynamic usage with CPU write
    // allows the per-draw Map with WRITE_DISCARD.
    ID3D11Buffer *constants = make_buffer(32, D3D11_USAGE_DYNAMIC, D3D11_BIND_CONSTANT_BUFFER, nullptr, D3D11_CPU_ACCESS_WRITE);
    UINT stride = 8, offset = 0;
    context->IASetVertexBuffers(0, 1, &vb, &stride, &offset);
    context->IASetIndexBuffer(ib, DXGI_FORMAT_R16_UINT, 0);
    context->IASetInputLayout(layout({{"POSITION", 0, DXGI_FORMAT_R32G32_FLOAT, 0, 0, D3D11_INPUT_PER_VERTEX_DATA, 0}}));
    context->IASetPrimitiveTopology(D3D11_PRIMITIVE_TOPOLOGY_TRIANGLELIST);
    context->VSSetShader(vertex_shader(mesh_vs), nullptr, 0);
    context->PSSetShader(pixel_shader(mesh_ps), nullptr, 0);
    context->VSSetConstantBuffers(0, 1, &constants);
    context->PSSetConstantBuffers(0, 1, &constants);

    // Each call discards and rewrites the buffer before DrawIndexed, so each draw sees its own
    // offset, depth and colour. A failed ASSERT here leaves only the lambda, not the test.
    auto draw = [&](float x, float y, float z, float r, float g, float b) {
        D3D11_MAPPED_SUBRESOURCE mapped;
        ASSERT_EQ(context->Map(constants, 0, D3D11_MAP_WRITE_DISCARD, 0, &mapped), S_OK);
        const float values[8] = {x, y, z, 0, r, g, b, 1};
        std::memcpy(mapped.pData, values, sizeof values);
        context->Unmap(constants, 0);
        context->DrawIndexed(6, 0, 0);
    };
    draw(-0.2f, 0.2f, 0.3f, 1, 0, 0);  // near, red
    draw(0.2f, -0.2f, 0.7f, 0, 1, 0);  // far, green: hidden where red covers it
    test::RgbaImage image = frame();
    EXPECT_EQ(pixel(image, size / 2, size / 2), (std::array<u8, 4>{255, 0, 0, 255}));
    EXPECT_EQ(pixel(image, size * 3 / 4, size * 3 / 4 - 2), (std::array<u8, 4>{0, 255, 0, 255}));
    EXPECT_GOLDEN("indexed_depth", image);
}

TEST_F(GlDeviceTest, AlphaBlendingMixesWithTheTarget)
{
    clear(0, 0, 1);
    // Colour uses SrcAlpha and InvSrcAlpha. With alpha 128/255 ≈ 0.502, red becomes 255*0.502 ≈
    // 128 and the blue clear colour becomes 255*0.498 ≈ 127, hence the tolerance of 1. Alpha is
    // written as ONE/ZERO.
    D3D11_BLEND_DESC blend{};
    blend.RenderTarget[0] = {TRUE, D3D11_BLEND_SRC_ALPHA, D3D11_BLEND_INV_SRC_ALPHA, D3D11_BLEND_OP_ADD, D3D11_BLEND_ONE,
                             D3D11_BLEND_ZERO, D3D11_BLEND_OP_ADD, D3D11_COLOR_WRITE_ENABLE_ALL};
    ID3D11BlendState *state = nullptr;
    ASSERT_EQ(device->CreateBlendState(&blend, &state), S_OK);
    own(state);
    // A single red texel at about half alpha, with a pitch of 4 bytes.
    u8 texels[4] = {255, 0, 0, 128};
    ID3D11Texture2D *texture = own(make_texture(1, 1, DXGI_FORMAT_R8G8B8A8_UNORM, D3D11_BIND_SHADER_RESOURCE, texels, 4));
    ID3D11ShaderResourceView *view = nullptr;
    ASSERT_EQ(device->CreateShaderResourceView(texture, nullptr, &view), S_OK);
    own(view);
    bind_textured_quad(context, view);
    context->OMSetBlendState(state, nullptr, D3D11_DEFAULT_SAMPLE_MASK);
    context->Draw(4, 0);
    test::RgbaImage image = frame();
    std::array<u8, 4> p = pixel(image, 10, 10);
    EXPECT_NEAR(p[0], 128, 1);
    EXPECT_EQ(p[1], 0);
    EXPECT_NEAR(p[2], 127, 1);
    EXPECT_GOLDEN("blend", image);
}

TEST_F(GlDeviceTest, RenderToTextureThenSample)
{
    // Pass one: the quarters texture into a 16×16 target. Pass two: that target, sampled.
    ID3D11Texture2D *offscreen = own(make_texture(16, 16, DXGI_FORMAT_R8G8B8A8_UNORM,
                                                  D3D11_BIND_RENDER_TARGET | D3D11_BIND_SHADER_RESOURCE));
    // The offscreen texture gets a render-target view for pass one and a shader-resource view for
    // pass two. Both views are owned.
    ID3D11RenderTargetView *offscreen_target = nullptr;
    ID3D11ShaderResourceView *offscreen_view = nullptr;
    ASSERT_EQ(device->CreateRenderTargetView(offscreen, nullptr, &offscreen_target), S_OK);
    ASSERT_EQ(device->CreateShaderResourceView(offscreen, nullptr, &offscreen_view), S_OK);
    own(offscreen_target);
    own(offscreen_view);
    context->OMSetRenderTargets(1, &offscreen_target, nullptr);
    D3D11_VIEWPORT small{0, 0, 16, 16, 0, 1};
    context->RSSetViewports(1, &small);
    bind_textured_quad(context, quarters_view());
    context->Draw(4, 0);

    // Slot 0 is emptied, then the full target and viewport are restored, before the offscreen
    // texture is bound for sampling.
    ID3D11ShaderResourceView *none = nullptr;
    context->PSSetShaderResources(0, 1, &none);
    context->OMSetRenderTargets(1, &target_view, nullptr);
    D3D11_VIEWPORT full{0, 0, float(size), float(size), 0, 1};
    context->RSSetViewports(1, &full);
    clear(0, 0, 0);
    // Upside-down texture coordinates: the sampled target must come out flipped.
    static const float flipped[] = {-1, 1, 0, 1, 1, 1, 1, 1, -1, -1, 0, 0, 1, -1, 1, 0};
    ID3D11Buffer *vb = make_buffer(sizeof flipped, D3D11_USAGE_IMMUTABLE, D3D11_BIND_VERTEX_BUFFER, flipped);
    UINT stride = 16, offset = 0;
    context->IASetVertexBuffers(0, 1, &vb, &stride, &offset);
    context->PSSetShaderResources(0, 1, &offscreen_view);
    context->Draw(4, 0);
    test::RgbaImage image = frame();
    EXPECT_EQ(pixel(image, 2, 2), (std::array<u8, 4>{0, 0, 255, 255}));       // blue, from the bottom-left
    EXPECT_EQ(pixel(image, 2, size - 3), (std::array<u8, 4>{255, 0, 0, 255})); // red, from the top-left
    EXPECT_GOLDEN("render_to_texture", image);
}

TEST_F(GlDeviceTest, InstancedDrawTakesPerInstanceDataFromItsSlot)
{
    clear(0, 0, 0);
    const float triangle[] = {0, 0.2f, 0.2f, -0.2f, -0.2f, -0.2f};
    // Four instances of offset xy, scale and shade. Entry 0 would sit in the top-left quarter, and
    // entry 1 sits at (0.5, 0.5) with scale 1.5.
    const float instances[] = {-0.5f, 0.5f, 1.0f, 0.0f, 0.5f, 0.5f, 1.5f, 0.33f, -0.5f, -0.5f, 2.0f, 0.66f, 0.5f, -0.5f, 0.5f, 1.0f};
    ID3D11Buffer *buffers[2] = {make_buffer(sizeof triangle, D3D11_USAGE_IMMUTABLE, D3D11_BIND_VERTEX_BUFFER, triangle),
                                make_buffer(sizeof instances, D3D11_USAGE_IMMUTABLE, D3D11_BIND_VERTEX_BUFFER, instances)};
    // Slot 0 advances one 8-byte position per vertex. Slot 1 advances one 16-byte record per
    // instance, as the second layout element's step rate of 1 requires.
    UINT strides[2] = {8, 16}, offsets[2] = {0, 0};
    context->IASetVertexBuffers(0, 2, buffers, strides, offsets);
    context->IASetInputLayout(layout({{"POSITION", 0, DXGI_FORMAT_R32G32_FLOAT, 0, 0, D3D11_INPUT_PER_VERTEX_DATA, 0},
                                      {"TEXCOORD", 1, DXGI_FORMAT_R32G32B32A32_FLOAT, 1, 0, D3D11_INPUT_PER_INSTANCE_DATA, 1}}));
    context->IASetPrimitiveTopology(D3D11_PRIMITIVE_TOPOLOGY_TRIANGLELIST);
    context->VSSetShader(vertex_shader(instanced_vs), nullptr, 0);
    context->PSSetShader(pixel_shader(instanced_ps), nullptr, 0);
    context->DrawInstanced(3, 3, 0, 1); // instances 1..3: the first entry is skipped
    test::RgbaImage image = frame();
    // The top-left quarter stays black only if the start instance really skips entry 0. The
    // top-right pixel (48,16), at clip (0.52, 0.48), falls inside entry 1's enlarged triangle.
    EXPECT_EQ(pixel(image, size / 4, size / 4), (std::array<u8, 4>{0, 0, 0, 255}));
    EXPECT_NE(pixel(image, size * 3 / 4, size / 4), (std::array<u8, 4>{0, 0, 0, 255}));
    EXPECT_GOLDEN("instanced", image);
}

TEST_F(GlDeviceTest, ComputeDispatchWritesABuffer)
{
    // 32×32 words of 4 bytes. The view is created from the buffer with no description.
    ID3D11Buffer *pixels = make_buffer(32 * 32 * 4, D3D11_USAGE_DEFAULT, D3D11_BIND_UNORDERED_ACCESS);
    ID3D11UnorderedAccessView *uav = nullptr;
    ASSERT_EQ(device->CreateUnorderedAccessView(pixels, nullptr, &uav), S_OK);
    own(uav);
    ID3D11ComputeShader *shader = nullptr;
    ASSERT_EQ(device->CreateComputeShader(compute_cs, std::strlen(compute_cs), nullptr, &shader), S_OK);
    own(shader);
    context->CSSetShader(shader, nullptr, 0);
    context->CSSetUnorderedAccessViews(0, 1, &uav, nullptr);
    context->Dispatch(4, 4, 1);
    // The default-usage buffer cannot be mapped, so its contents are read through a staging copy.
    ID3D11Buffer *staging = make_buffer(32 * 32 * 4, D3D11_USAGE_STAGING, 0, nullptr, D3D11_CPU_ACCESS_READ);
    context->CopyResource(staging, pixels);
    D3D11_MAPPED_SUBRESOURCE mapped;
    ASSERT_EQ(context->Map(staging, 0, D3D11_MAP_READ, 0, &mapped), S_OK);
    test::RgbaImage image{32, 32, {}};
    const u8 *bytes = static_cast<const u8 *>(mapped.pData);
    // The 4096 bytes are taken directly as a 32×32 RGBA image; each word's lowest byte becomes R.
    image.pixels.assign(bytes, bytes + 32 * 32 * 4);
    context->Unmap(staging, 0);
    EXPECT_EQ(pixel(image, 3, 5), (std::array<u8, 4>{24, 40, 0, 255}));
    EXPECT_EQ(pixel(image, 9, 1), (std::array<u8, 4>{72, 8, 255, 255}));
    EXPECT_GOLDEN("compute", image);
}

TEST_F(GlDeviceTest, StructuredBuffersReadInThePixelAndComputeStagesKeepTheirOwnViews)
{
    // Both stages read slot 0, each from its own palette: a dispatch between setting the
    // pixel stage's view and the draw must not leave the compute palette in the draw.
    const u32 pixel_palette[4] = {0xff0000ffu, 0xff00ff00u, 0xffff0000u, 0xffffffffu}; // red green blue white
    const u32 compute_palette[4] = {0xff00ffffu, 0xffff00ffu, 0xffffff00u, 0xff000000u};
    // Each palette is a 16-byte structured buffer of four 4-byte elements. The view must use
    // DXGI_FORMAT_UNKNOWN with 4 elements for a structured buffer.
    auto structured_view = [&](const u32 *colours) {
        ID3D11Buffer *buffer = make_buffer(16, D3D11_USAGE_IMMUTABLE, D3D11_BIND_SHADER_RESOURCE, colours, 0,
                                           D3D11_RESOURCE_MISC_BUFFER_STRUCTURED, 4);
        D3D11_SHADER_RESOURCE_VIEW_DESC d{};
        d.Format = DXGI_FORMAT_UNKNOWN;
        d.ViewDimension = D3D11_SRV_DIMENSION_BUFFER;
        d.Buffer.FirstElement = 0;
        d.Buffer.NumElements = 4;
        ID3D11ShaderResourceView *view = nullptr;
        EXPECT_EQ(device->CreateShaderResourceView(buffer, &d, &view), S_OK);
        return own(view);
    };
    ID3D11ShaderResourceView *pixel_view = structured_view(pixel_palette);
    ID3D11ShaderResourceView *compute_view = structured_view(compute_palette);
    ID3D11Buffer *copied = make_buffer(16, D3D11_USAGE_DEFAULT, D3D11_BIND_UNORDERED_ACCESS);
    ID3D11UnorderedAccessView *uav = nullptr;
    ASSERT_EQ(device->CreateUnorderedAccessView(copied, nullptr, &uav), S_OK);
    own(uav);
    ID3D11ComputeShader *copy = nullptr;
    ASSERT_EQ(device->CreateComputeShader(palette_copy_cs, std::strlen(palette_copy_cs), nullptr, &copy), S_OK);
    own(copy);

    clear(0, 0, 0);
    // Sets up the quad's buffers, layout and sampler with no texture, then replaces the pixel
    // shader with the palette one.
    bind_textured_quad(context, nullptr);
    context->PSSetShader(pixel_shader(palette_ps), nullptr, 0);
    // The pixel and compute stages both take slot 0. The compute slot is set after the pixel slot
    // and the dispatch runs before the draw, which is the order this test guards.
    context->PSSetShaderResources(0, 1, &pixel_view);
    context->CSSetShader(copy, nullptr, 0);
    context->CSSetShaderResources(0, 1, &compute_view);
    context->CSSetUnorderedAccessViews(0, 1, &uav, nullptr);
    context->Dispatch(1, 1, 1);
    context->Draw(4, 0);

    test::RgbaImage image = frame();
    // The palette index is (u ≥ 0.5) + 2*(v ≥ 0.5), and v is 0 at the top. The quarters come out
    // red, green, blue and white as in the quarters texture.
    EXPECT_EQ(pixel(image, 2, 2), (std::array<u8, 4>{255, 0, 0, 255}));
    EXPECT_EQ(pixel(image, size - 3, 2), (std::array<u8, 4>{0, 255, 0, 255}));
    EXPECT_EQ(pixel(image, 2, size - 3), (std::array<u8, 4>{0, 0, 255, 255}));
    EXPECT_EQ(pixel(image, size - 3, size - 3), (std::array<u8, 4>{255, 255, 255, 255}));
    EXPECT_GOLDEN("structured_pixel", image);

    ID3D11Buffer *staging = make_buffer(16, D3D11_USAGE_STAGING, 0, nullptr, D3D11_CPU_ACCESS_READ);
    context->CopyResource(staging, copied);
    D3D11_MAPPED_SUBRESOURCE mapped;
    ASSERT_EQ(context->Map(staging, 0, D3D11_MAP_READ, 0, &mapped), S_OK);
    // The dispatch must also have read its own palette: the copied bytes equal compute_palette.
    EXPECT_EQ(std::memcmp(mapped.pData, compute_palette, sizeof compute_palette), 0);
    context->Unmap(staging, 0);
}

TEST_F(GlDeviceTest, DeferredListReplaysOnTheImmediateContext)
{
    ID3D11DeviceContext *deferred = nullptr;
    ASSERT_EQ(device->CreateDeferredContext(0, &deferred), S_OK);
    own(deferred);
    ID3D11ShaderResourceView *view = quarters_view();
    ID3D11CommandList *list = nullptr;
    // The whole frame is recorded on the worker, including the first bind_textured_quad of this
    // test. That call creates the cached quad objects through the device from this thread.
    std::thread worker([&] {
        const float black[4] = {0, 0, 0, 1};
        deferred->OMSetRenderTargets(1, &target_view, nullptr);
        D3D11_VIEWPORT viewport{0, 0, float(size), float(size), 0, 1};
        deferred->RSSetViewports(1, &viewport);
        deferred->ClearRenderTargetView(target_view, black);
        bind_textured_quad(deferred, view);
        deferred->Draw(4, 0);
        EXPECT_EQ(deferred->FinishCommandList(FALSE, &list), S_OK);
    });
    // Joining before list is read orders the worker's writes to list and to the fixture members
    // before the main thread uses them.
    worker.join();
    ASSERT_NE(list, nullptr);
    // White is cleared first. The recorded black clear in the list must replace it, so the result
    // matches the textured_quad golden.
    clear(1, 1, 1);
    context->ExecuteCommandList(list, FALSE);
    list->Release();
    EXPECT_GOLDEN("textured_quad", frame());
}

TEST_F(GlDeviceTest, ObjectsMadeOnWorkersDrawOnTheRendererThread)
{
    // Workers create textures, views and shaders through the device while the renderer
    // thread draws; each worker's objects are complete when the renderer first uses them.
    clear(0, 0, 0);
    ID3D11ShaderResourceView *views[2] = {};
    std::thread workers[2];
    // Two workers each build a 16×16 texture whose channel w is 255: worker 0 makes red and worker
    // 1 makes green. Each worker writes only its own views[w].
    for (u32 w = 0; w < 2; ++w)
        workers[w] = std::thread([&, w] {
            std::vector<u8> texels(16 * 16 * 4, 0);
            for (u32 i = 0; i < 16 * 16; ++i) {
                texels[i * 4 + w] = 255;
                texels[i * 4 + 3] = 255;
            }
            D3D11_TEXTURE2D_DESC desc{16, 16, 1, 1, DXGI_FORMAT_R8G8B8A8_UNORM, {1, 0}, D3D11_USAGE_IMMUTABLE,
                                      D3D11_BIND_SHADER_RESOURCE, 0, 0};
            // The pitch of 64 is 16 texels × 4 bytes. Immutable textures need their data at
            // creation.
            D3D11_SUBRESOURCE_DATA init{texels.data(), 64, 0};
            ID3D11Texture2D *texture = nullptr;
            EXPECT_EQ(device->CreateTexture2D(&desc, &init, &texture), S_OK);
            EXPECT_EQ(device->CreateShaderResourceView(texture, nullptr, &views[w]), S_OK);
            texture->Release(); // the view keeps it
        });
    // The joins come before any use of views.
    for (std::thread &t : workers) t.join();
    bind_textured_quad(context, views[0]);
    // The left and right halves each draw the full quad with one worker's texture, so (3,32) must
    // be red and (61,32) green.
    D3D11_VIEWPORT left{0, 0, size / 2.0f, float(size), 0, 1}, right{size / 2.0f, 0, size / 2.0f, float(size), 0, 1};
    context->RSSetViewports(1, &left);
    context->Draw(4, 0);
    context->PSSetShaderResources(0, 1, &views[1]);
    context->RSSetViewports(1, &right);
    context->Draw(4, 0);
    test::RgbaImage image = frame();
    EXPECT_EQ(pixel(image, 3, size / 2), (std::array<u8, 4>{255, 0, 0, 255}));
    EXPECT_EQ(pixel(image, size - 3, size / 2), (std::array<u8, 4>{0, 255, 0, 255}));
    // The views were never passed to own(), so they are released here.
    for (ID3D11ShaderResourceView *v : views) v->Release();
}

TEST_F(GlDeviceTest, StagesShareABlockNameButReadTheirOwnSlots)
{
    // Version 330 stages as the sample's library writes them: one block name in both stages,
    // each stage reading the buffer bound to its own slot 0. A deferred list fills the pixel
    // stage's buffer through Map DISCARD, replayed on the immediate context.
    const char vs[] = "#version 330\nlayout(std140) uniform Constants { vec4 offset; };\n"
                      "layout(location = 0) in vec2 position;\nlayout(location = 1) in vec2 uv;\nout vec2 v_uv;\n"
                      "void main() { v_uv = uv; gl_Position = vec4(position * 0.5 + offset.xy, 0.0, 1.0); }\n";
    // Same block name as the vertex stage but a different member. The vertex stage reads offset
    // from vs_constants and the pixel stage reads tint from ps_constants, each through its own
    // slot 0.
    const char ps[] = "#version 330\nlayout(std140) uniform Constants { vec4 tint; };\nin vec2 v_uv;\nout vec4 color;\n"
                      "void main() { color = tint; }\n";
    clear(0, 0, 0);
    bind_textured_quad(context, quarters_view());
    context->VSSetShader(vertex_shader(vs), nullptr, 0);
    context->PSSetShader(pixel_shader(ps), nullptr, 0);
    // position*0.5 + (-0.5, 0.5) shrinks the quad into the top-left quarter. Pixel (16,16) is
    // drawn and (48,48) keeps the clear colour.
    const float offset[4] = {-0.5f, 0.5f, 0, 0};
    ID3D11Buffer *vs_constants = make_buffer(16, D3D11_USAGE_DEFAULT, D3D11_BIND_CONSTANT_BUFFER, offset);
    ID3D11Buffer *ps_constants = make_buffer(16, D3D11_USAGE_DYNAMIC, D3D11_BIND_CONSTANT_BUFFER, nullptr, D3D11_CPU_ACCESS_WRITE);
    context->VSSetConstantBuffers(0, 1, &vs_constants);
    context->PSSetConstantBuffers(0, 1, &ps_constants);

    ID3D11DeviceContext *deferred = nullptr;
    ASSERT_EQ(device->CreateDeferredContext(0, &deferred), S_OK);
    own(deferred);
    D3D11_MAPPED_SUBRESOURCE mapped;
    // Only the Map and Unmap are recorded. The draw is issued later on the immediate context with
    // the bindings set above.
    ASSERT_EQ(deferred->Map(ps_constants, 0, D3D11_MAP_WRITE_DISCARD, 0, &mapped), S_OK);
    const float tint[4] = {1, 0.5f, 0, 1};
    std::memcpy(mapped.pData, tint, sizeof tint);
    deferred->Unmap(ps_constants, 0);
    ID3D11CommandList *list = nullptr;
    ASSERT_EQ(deferred->FinishCommandList(FALSE, &list), S_OK);
    context->ExecuteCommandList(list, TRUE); // keeps the immediate context's bindings
    list->Release();
    context->Draw(4, 0);

    test::RgbaImage image = frame();
    // The tint's green of 0.5 converts to 127.5, which the test expects as 128.
    EXPECT_EQ(pixel(image, size / 4, size / 4), (std::array<u8, 4>{255, 128, 0, 255}));
    EXPECT_EQ(pixel(image, size * 3 / 4, size * 3 / 4), (std::array<u8, 4>{0, 0, 0, 255}));
}

TEST_F(GlDeviceTest, SwapChainBackBufferReadsBackAndGuardsResize)
{
    IDXGIFactory *factory = nullptr;
    ASSERT_EQ(CreateDXGIFactory(IID_IDXGIFactory, reinterpret_cast<void **>(&factory)), S_OK);
    own(factory);
    // The back buffer is described with width and height left at 0, so its size comes from this
    // 32×16 window record.
    NativeWindowRecord window{32, 16, nullptr};
    DXGI_SWAP_CHAIN_DESC desc{};
    desc.BufferDesc.Format = DXGI_FORMAT_B8G8R8A8_UNORM;
    desc.SampleDesc = {1, 0};
    desc.BufferUsage = DXGI_USAGE_RENDER_TARGET_OUTPUT;
    desc.BufferCount = 2;
    desc.OutputWindow = &window;
    desc.Windowed = TRUE;
    IDXGISwapChain *chain = nullptr;
    ASSERT_EQ(factory->CreateSwapChain(device, &desc, &chain), S_OK);
    own(chain);
    ID3D11Texture2D *back = nullptr;
    ASSERT_EQ(chain->GetBuffer(0, IID_ID3D11Texture2D, reinterpret_cast<void **>(&back)), S_OK);
    D3D11_TEXTURE2D_DESC back_desc;
    back->GetDesc(&back_desc);
    EXPECT_EQ(back_desc.Width, 32u); // the window's client size
    EXPECT_EQ(back_desc.Height, 16u);
    ID3D11RenderTargetView *view = nullptr;
    ASSERT_EQ(device->CreateRenderTargetView(back, nullptr, &view), S_OK);
    const float colour[4] = {1, 0.5f, 0, 1};
    // Orange (1, 0.5, 0) in a B8G8R8A8 buffer becomes the bytes 0, 128, 255, 255 in memory order.
    context->ClearRenderTargetView(view, colour);
    EXPECT_EQ(chain->Present(0, 0), S_OK);
    // The bytes keep the back buffer's own format: blue, green, red, alpha.
    EXPECT_EQ(pixel(read_back(context, back), 5, 5), (std::array<u8, 4>{0, 128, 255, 255}));
    // Refused while the back buffer and its render-target view are still referenced here. After
    // both are released, the same call succeeds.
    EXPECT_EQ(chain->ResizeBuffers(0, 64, 64, DXGI_FORMAT_UNKNOWN, 0), DXGI_ERROR_INVALID_CALL);
    view->Release();
    back->Release();
    EXPECT_EQ(chain->ResizeBuffers(0, 64, 64, DXGI_FORMAT_UNKNOWN, 0), S_OK);
}

TEST_F(GlDeviceTest, ShaderErrorsAreLoggedFailuresNotCrashes)
{
    // Captures messages logged under "d3d11" for the duration of the test.
    test::LogCapture log("d3d11");
    const char broken[] = "#version 450 core\nvoid main() { this is not glsl; }\n";
    ID3D11PixelShader *shader = nullptr;
    // sizeof broken includes the terminating zero byte. The compile failure must return
    // E_INVALIDARG, leave the output null and log the message checked below.
    EXPECT_EQ(device->CreatePixelShader(broken, sizeof broken, nullptr, &shader), E_INVALIDARG);
    EXPECT_EQ(shader, nullptr);
    EXPECT_TRUE(log.contains("pixel shader failed to compile"));
    // A null source of length 0 with a null output pointer is refused the same way.
    EXPECT_EQ(device->CreateVertexShader(nullptr, 0, nullptr, nullptr), E_INVALIDARG);
}

// The stages between vertex and pixel run: a geometry stage grows each point into a
// square, a hull and domain pair moves its patch's triangle right by half the target. The
// vertex stage alone would light other pixels (a point's one pixel, the unmoved triangle).
TEST_F(GlDeviceTest, GeometryAndTessellationStagesShapeWhatIsDrawn)
{
    static const char *const position_vs = R"(#version 450 core
layout(location = 0) in vec2 position;
void main() { gl_Position = vec4(position, 0.5, 1.0); }
)";
    static const char *const yellow_ps = R"(#version 450 core
out vec4 color;
void main() { color = vec4(1.0, 1.0, 0.0, 1.0); }
)";
    static const char *const square_gs = R"(#version 450 core
layout(points) in;
layout(triangle_strip, max_vertices = 4) out;
in gl_PerVertex { vec4 gl_Position; } gl_in[];
out gl_PerVertex { vec4 gl_Position; };
void main() {
    const float h = 0.25;
    vec4 c = gl_in[0].gl_Position;
    gl_Position = c + vec4(-h, h, 0.0, 0.0); EmitVertex();
    gl_Position = c + vec4(h, h, 0.0, 0.0); EmitVertex();
    gl_Position = c + vec4(-h, -h, 0.0, 0.0); EmitVertex();
    gl_Position = c + vec4(h, -h, 0.0, 0.0); EmitVertex();
    EndPrimitive();
}
)";
    static const char *const pass_hs = R"(#version 450 core
layout(vertices = 3) out;
in gl_PerVertex { vec4 gl_Position; } gl_in[];
out gl_PerVertex { vec4 gl_Position; } gl_out[];
void main() {
    gl_out[gl_InvocationID].gl_Position = gl_in[gl_InvocationID].gl_Position;
    gl_TessLevelOuter[0] = 1.0; gl_TessLevelOuter[1] = 1.0; gl_TessLevelOuter[2] = 1.0;
    gl_TessLevelInner[0] = 1.0;
}
)";
    static const char *const move_right_ds = R"(#version 450 core
layout(triangles, equal_spacing, cw) in;
in gl_PerVertex { vec4 gl_Position; } gl_in[];
out gl_PerVertex { vec4 gl_Position; };
void main() {
    gl_Position = gl_TessCoord.x * gl_in[0].gl_Position + gl_TessCoord.y * gl_in[1].gl_Position +
                  gl_TessCoord.z * gl_in[2].gl_Position + vec4(1.0, 0.0, 0.0, 0.0);
}
)";
    // lit pixels must come out yellow (255,255,0,255), and dark pixels must keep the blue clear
    // colour (0,0,255,255).
    struct Case {
        const char *name;
        D3D11_PRIMITIVE_TOPOLOGY topology;
        std::vector<float> vertices; // x y each
        const char *hull, *domain, *geometry;
        std::vector<std::array<u32, 2>> lit, dark;
    };
    // Clip points (-0.5, 0.5) and (0.5, -0.5) map to pixels (16,16) and (48,48). The geometry
    // half-size of 0.25 clip units is 8 pixels, so the squares span 8 to 24 and 40 to 56. The
    // domain's +1.0 in x is 32 pixels, which moves triangle (-1,1),(0,1),(-1,0) to pixels
    // (32,0),(64,0),(32,32). There x + y ≤ 64 holds for (36,4) and (40,10) but not for (60,28).
    const Case cases[] = {
        // points at pixels (16, 16) and (48, 48); their squares 16 pixels wide
        {"geometry: a square a point", D3D11_PRIMITIVE_TOPOLOGY_POINTLIST, {-0.5f, 0.5f, 0.5f, -0.5f}, nullptr,
         nullptr, square_gs, {{21, 11}, {10, 20}, {53, 53}, {43, 43}}, {{48, 16}, {16, 48}, {32, 32}}},
        // the top-left quarter's triangle, drawn in the top-right quarter
        {"hull and domain: the patch moved", D3D11_PRIMITIVE_TOPOLOGY_3_CONTROL_POINT_PATCHLIST,
         {-1.0f, 1.0f, 0.0f, 1.0f, -1.0f, 0.0f}, pass_hs, move_right_ds, nullptr, {{36, 4}, {40, 10}},
         {{4, 4}, {10, 10}, {60, 28}}},
    };
    // Culling is off, so the geometry strip's alternating winding and the domain's cw ordering
    // cannot drop a triangle. Depth clipping is on; scissor, multisampling and line antialiasing
    // are off.
    D3D11_RASTERIZER_DESC both_sides{D3D11_FILL_SOLID, D3D11_CULL_NONE, FALSE, 0, 0, 0, TRUE, FALSE, FALSE, FALSE};
    ID3D11RasterizerState *rasterizer = nullptr;
    ASSERT_EQ(device->CreateRasterizerState(&both_sides, &rasterizer), S_OK);
    own(rasterizer);
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        clear(0, 0, 1);
        // A fresh vertex buffer of 2 floats per vertex is made for each case.
        ID3D11Buffer *vb = make_buffer(u32(c.vertices.size() * sizeof(float)), D3D11_USAGE_IMMUTABLE,
                                       D3D11_BIND_VERTEX_BUFFER, c.vertices.data());
        UINT stride = 8, offset = 0;
        context->IASetVertexBuffers(0, 1, &vb, &stride, &offset);
        context->IASetInputLayout(layout({{"POSITION", 0, DXGI_FORMAT_R32G32_FLOAT, 0, 0, D3D11_INPUT_PER_VERTEX_DATA, 0}}));
        context->IASetPrimitiveTopology(c.topology);
        context->RSSetState(rasterizer);
        context->VSSetShader(vertex_shader(position_vs), nullptr, 0);
        context->PSSetShader(pixel_shader(yellow_ps), nullptr, 0);
        ID3D11HullShader *hs = nullptr;
        ID3D11DomainShader *ds = nullptr;
        ID3D11GeometryShader *gs = nullptr;
        if (c.hull) {
            ASSERT_EQ(device->CreateHullShader(c.hull, std::strlen(c.hull), nullptr, &hs), S_OK);
            own(hs);
        }
        if (c.domain) {
            ASSERT_EQ(device->CreateDomainShader(c.domain, std::strlen(c.domain), nullptr, &ds), S_OK);
            own(ds);
        }
        if (c.geometry) {
            ASSERT_EQ(device->CreateGeometryShader(c.geometry, std::strlen(c.geometry), nullptr, &gs), S_OK);
            own(gs);
        }
        // All three stages are set on every iteration, and null unbinds. The previous case's
        // geometry or tessellation stage therefore never stays bound into the next case.
        context->HSSetShader(hs, nullptr, 0);
        context->DSSetShader(ds, nullptr, 0);
        context->GSSetShader(gs, nullptr, 0);
        // The vertex count is floats / 2: two points for the geometry case and three control
        // points for the patch.
        context->Draw(UINT(c.vertices.size() / 2), 0);
        const test::RgbaImage image = frame();
        for (const auto &p : c.lit)
            EXPECT_EQ(pixel(image, p[0], p[1]), (std::array<u8, 4>{255, 255, 0, 255})) << p[0] << "," << p[1];
        for (const auto &p : c.dark)
            EXPECT_EQ(pixel(image, p[0], p[1]), (std::array<u8, 4>{0, 0, 255, 255})) << p[0] << "," << p[1];
    }
}

TEST_F(GlDeviceTest, MapRulesFollowUsage)
{
    test::LogCapture log("d3d11");
    ID3D11Buffer *plain = make_buffer(16, D3D11_USAGE_DEFAULT, D3D11_BIND_VERTEX_BUFFER);
    D3D11_MAPPED_SUBRESOURCE mapped;
    // A default-usage buffer cannot be mapped for writing and must be refused.
    EXPECT_EQ(context->Map(plain, 0, D3D11_MAP_WRITE_DISCARD, 0, &mapped), E_INVALIDARG);
    ID3D11Buffer *write_only = make_buffer(16, D3D11_USAGE_STAGING, 0, nullptr, D3D11_CPU_ACCESS_WRITE);
    // A staging buffer with only CPU write access cannot be mapped for reading.
    EXPECT_EQ(context->Map(write_only, 0, D3D11_MAP_READ, 0, &mapped), E_INVALIDARG);
    // Only shows that this message was logged at least once across the two refusals.
    EXPECT_TRUE(log.contains("map_not_dynamic"));
}

// ---- The same call sequences on both backends -----------------------------------------

/// Runs `sequence` on a fresh device of `backend` and returns the bytes of the resource it
/// hands back: through a staging copy on GL, the journal's bytes on the headless backend.
std::vector<u8> bytes_after(Backend backend, const std::function<ID3D11Resource *(ID3D11Device *, ID3D11DeviceContext *)> &sequence)
{
    // Each run creates its own device. headless_reset is called first so a headless run starts
    // from fresh state.
    set_backend(backend);
    if (backend == Backend::headless) headless_reset();
    ID3D11Device *device = nullptr;
    ID3D11DeviceContext *context = nullptr;
    EXPECT_EQ(D3D11CreateDevice(nullptr, D3D_DRIVER_TYPE_HARDWARE, nullptr, 0, nullptr, 0, D3D11_SDK_VERSION, &device,
                                nullptr, &context),
              S_OK);
    std::vector<u8> out;
    // The sequence returns one reference to the resource; it is released at the end of this
    // function on both paths.
    ID3D11Resource *resource = sequence(device, context);
    if (backend == Backend::headless) {
        out = headless_resource_bytes(resource);
    } else {
        D3D11_RESOURCE_DIMENSION dimension;
        resource->GetType(&dimension);
        ID3D11Resource *staging = nullptr;
        u32 row = 0, rows = 1;
        // A buffer is read back as one row of ByteWidth bytes. A texture is read as Height rows of
        // Width*4 bytes, which matches the 4-byte texels of every texture case below.
        if (dimension == D3D11_RESOURCE_DIMENSION_BUFFER) {
            D3D11_BUFFER_DESC desc;
            static_cast<ID3D11Buffer *>(resource)->GetDesc(&desc);
            row = desc.ByteWidth;
            // Rebuilt as a CPU-readable staging buffer of the same size with no bind flags.
            desc = {desc.ByteWidth, D3D11_USAGE_STAGING, 0, D3D11_CPU_ACCESS_READ, 0, 0};
            ID3D11Buffer *b = nullptr;
            EXPECT_EQ(device->CreateBuffer(&desc, nullptr, &b), S_OK);
            staging = b;
        } else {
            D3D11_TEXTURE2D_DESC desc;
            static_cast<ID3D11Texture2D *>(resource)->GetDesc(&desc);
            row = desc.Width * 4;
            rows = desc.Height;
            desc.MipLevels = 1;
            desc.Usage = D3D11_USAGE_STAGING;
            desc.BindFlags = 0;
            desc.CPUAccessFlags = D3D11_CPU_ACCESS_READ;
            ID3D11Texture2D *t = nullptr;
            EXPECT_EQ(device->CreateTexture2D(&desc, nullptr, &t), S_OK);
            staging = t;
        }
        // A null box copies the whole of subresource 0 into the staging resource at the origin.
        context->CopySubresourceRegion(staging, 0, 0, 0, 0, resource, 0, nullptr);
        D3D11_MAPPED_SUBRESOURCE mapped;
        EXPECT_EQ(context->Map(staging, 0, D3D11_MAP_READ, 0, &mapped), S_OK);
        // Rows are appended without the RowPitch padding, so both backends yield tightly packed
        // bytes.
        for (u32 r = 0; r < rows; ++r) {
            const u8 *p = static_cast<const u8 *>(mapped.pData) + r * mapped.RowPitch;
            out.insert(out.end(), p, p + row);
        }
        context->Unmap(staging, 0);
        staging->Release();
    }
    resource->Release();
    context->Release();
    device->Release();
    // Restores the headless backend whichever backend ran.
    set_backend(Backend::headless);
    return out;
}

TEST(D3d11BothBackends, SameCallsGiveSameResourceBytes)
{
    std::string reason;
    if (!gl_available(&reason)) GTEST_SKIP() << "no usable EGL / OpenGL 4.5 here: " << reason;

    struct Case {
        const char *name;
        std::function<ID3D11Resource *(ID3D11Device *, ID3D11DeviceContext *)> sequence;
    };
    const Case cases[] = {
        {"buffer: initial data, partial update, region copy",
         [](ID3D11Device *device, ID3D11DeviceContext *context) -> ID3D11Resource * {
             // Byte i starts as i*3. The update writes bytes 4 to 11 as 9 down to 2. The copy then
             // puts a's bytes 2 to 29 into b at offsets 10 to 37.
             u8 initial[64];
             for (u32 i = 0; i < 64; ++i) initial[i] = u8(i * 3);
             D3D11_BUFFER_DESC desc{64, D3D11_USAGE_DEFAULT, D3D11_BIND_VERTEX_BUFFER, 0, 0, 0};
             D3D11_SUBRESOURCE_DATA init{initial, 0, 0};
             ID3D11Buffer *a = nullptr, *b = nullptr;
             device->CreateBuffer(&desc, &init, &a);
             device->CreateBuffer(&desc, nullptr, &b);
             const u8 patch[8] = {9, 8, 7, 6, 5, 4, 3, 2};
             D3D11_BOX box{4, 0, 0, 12, 1, 1};
             context->UpdateSubresource(a, 0, &box, patch, 0, 0);
             D3D11_BOX region{2, 0, 0, 30, 1, 1};
             context->CopySubresourceRegion(b, 0, 10, 0, 0, a, 0, &region);
             a->Release();
             return b;
         }},
        {"dynamic buffer: discard then no-overwrite",
         [](ID3D11Device *device, ID3D11DeviceContext *context) -> ID3D11Resource * {
             // The discard map fills all 32 bytes with 0x11. The no-overwrite map then sets bytes
             // 16 to 31 to 0x22, so the result is 16 bytes of 0x11 followed by 16 bytes of 0x22.
             D3D11_BUFFER_DESC desc{32, D3D11_USAGE_DYNAMIC, D3D11_BIND_VERTEX_BUFFER, D3D11_CPU_ACCESS_WRITE, 0, 0};
             ID3D11Buffer *b = nullptr;
             device->CreateBuffer(&desc, nullptr, &b);
             D3D11_MAPPED_SUBRESOURCE mapped;
             context->Map(b, 0, D3D11_MAP_WRITE_DISCARD, 0, &mapped);
             std::memset(mapped.pData, 0x11, 32);
             context->Unmap(b, 0);
             context->Map(b, 0, D3D11_MAP_WRITE_NO_OVERWRITE, 0, &mapped);
             std::memset(static_cast<u8 *>(mapped.pData) + 16, 0x22, 16);
             context->Unmap(b, 0);
             return b;
         }},
        {"texture: pitched initial data, box update, texture region copy",
         [](ID3D11Device *device, ID3D11DeviceContext *context) -> ID3D11Resource * {
             // Rows are 40 bytes apart for an 8-wide RGBA texture. Only the first 32 bytes of each
             // row are texels; the last 8 are skipped.
             u8 texels[8 * 40];
             for (u32 i = 0; i < sizeof texels; ++i) texels[i] = u8(i);
             D3D11_TEXTURE2D_DESC desc{8, 8, 1, 1, DXGI_FORMAT_R8G8B8A8_UNORM, {1, 0}, D3D11_USAGE_DEFAULT,
                                       D3D11_BIND_SHADER_RESOURCE, 0, 0};
             D3D11_SUBRESOURCE_DATA init{texels, 40, 0};
             ID3D11Texture2D *a = nullptr, *b = nullptr;
             device->CreateTexture2D(&desc, &init, &a);
             device->CreateTexture2D(&desc, nullptr, &b);
             const u32 patch[4] = {0xFF0000FFu, 0xFF00FF00u, 0xFFFF0000u, 0xFFFFFFFFu};
             // Replaces the 2×2 block at texels (1,1) to (2,2). The source pitch of 8 bytes is one
             // row of two texels.
             D3D11_BOX box{1, 1, 0, 3, 3, 1};
             context->UpdateSubresource(a, 0, &box, patch, 8, 0);
             D3D11_BOX region{0, 0, 0, 4, 4, 1};
             // The top-left 4×4 texels of a, including the patched block, are copied into b at
             // (4,4) and again at (0,0).
             context->CopySubresourceRegion(b, 0, 4, 4, 0, a, 0, &region);
             context->CopySubresourceRegion(b, 0, 0, 0, 0, a, 0, &region);
             a->Release();
             return b;
         }},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<u8> headless = bytes_after(Backend::headless, c.sequence);
        std::vector<u8> gl = bytes_after(Backend::gl, c.sequence);
        // Stops the comparison from passing on two empty results.
        ASSERT_FALSE(headless.empty());
        EXPECT_EQ(gl, headless);
    }
}

TEST(D3d11Backend, NamesRoundTripAndUnknownNamesAreRefused)
{
    // Each backend's name must parse back to the same backend.
    for (Backend b : {Backend::headless, Backend::gl, Backend::gl_window}) {
        Backend parsed = Backend::headless;
        EXPECT_TRUE(backend_from_string(to_string(b), parsed));
        EXPECT_EQ(parsed, b);
    }
    // A refused name, or null, must leave the output unchanged: it keeps Backend::gl here.
    Backend untouched = Backend::gl;
    EXPECT_FALSE(backend_from_string("vulkan", untouched));
    EXPECT_FALSE(backend_from_string(nullptr, untouched));
    EXPECT_EQ(untouched, Backend::gl);
}

} // namespace
} // namespace tallow::d3d11
