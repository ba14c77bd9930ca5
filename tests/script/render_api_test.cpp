// The LineObject and Gui tables, the World's line-object and GUI functions and the global
// constructors, called from Lua over a world with a render world: good calls reach the line
// objects and the render side's batches, bad arguments raise naming the function.
#include "script_fixture.h"

#include "render/gui/font.h"
#include "render/gui/gui.h"
#include "render/gui/render_gui.h"
#include "render/world/render_state_queue.h"
#include "render/world/render_world.h"
#include "render/world/world_render_link.h"
#include "script/render/render_api.h"
#include "script/script_api.h"
#include "script/world/world_api.h"
#include "tests/render/shaders/shader_test_support.h"
#include "tests/support/writers/font_writer.h"
#include "world/world.h"

namespace tallow::test {
namespace {

// Global rather than a fixture member because the GUI factory is a plain function pointer with no
// way to reach the fixture; the constructor points it at the fixture's resources before either
// World is made, and the destructor clears it once both worlds are deleted.
FakeResources *g_resources = nullptr;
// Aspect that test_resolution reports, reset to -1 by each fixture. With -1 Gui.resolution answers
// 1280 x 720; with 1.5 it answers 1080 x 720, the height 720 times 1.5, as
// ConstructorsAndResolution checks.
f32 g_aspect = -1;

/// The GUI service over the test's fake resources.
class TestGuiWorld final : public IGuiWorld {
  public:
    // Builds the real GuiWorld over the world's render world and render link, both dereferenced,
    // so this service can only be made for a world given both; font look-ups go through the global
    // fake resources.
    TestGuiWorld(Allocator &a, const WorldServiceParams &p) : _guis(a, *p.render_world, *p.render_link, g_resources->lookup()) {}
    // No per-frame work here; the tests push queued state to the render world themselves with
    // flush.
    void update(f32) override {}
    // GUI calls on w always find a service; in these tests "this world has no GUI service" comes
    // only from bare, which has no GUI factory.
    bool is_available() const override { return true; }
    // Creation, destruction and ownership all forward to the one GuiWorld, which holds every GUI
    // this service hands out.
    Gui *create_gui(const GuiCreateParams &params) override { return _guis.create_gui(params); }
    bool destroy_gui(Gui *gui) override { return _guis.destroy_gui(gui); }
    bool owns(const Gui *gui) const override { return _guis.owns(gui); }

  private:
    GuiWorld _guis;
};

// Installed in the fixture's factories; the world's allocator is passed twice, once for make_new
// to allocate the service and once as the constructor's own allocator argument.
IGuiWorld *make_test_gui_world(const WorldServiceParams &p) { return make_new<TestGuiWorld>(p.allocator, p.allocator, p); }

bool test_resolution(LuaEnvironment &, u32 &w, u32 &h, f32 &aspect)
{
    w = 1280;
    h = 720;
    aspect = g_aspect;
    return true;
}

// Fixture with two worlds: w, which has a render world, a link and a GUI factory, and bare, which
// has none of them; line objects work on both, GUIs only on w.
class RenderApiTest : public ScriptTest {
  protected:
    Allocator &a = default_allocator();
    FakeResources resources;
    // Holds the written font bytes for the fixture's lifetime; font is read from them in the
    // constructor.
    std::vector<u8> font_bytes;
    FontResource font;
    // Members are built in declaration order, so render_world exists before link takes its first
    // state buffer from it.
    RenderWorld render_world{a, nullptr};
    WorldRenderLink link{a, render_world.acquire_state_buffer()};
    WorldServiceFactories factories;
    World *world = nullptr;
    World *bare = nullptr; // no render world: no GUI service

    RenderApiTest()
    {
        // Set before either World exists, so it is in place whenever the GUI factory builds a
        // service.
        g_resources = &resources;
        // Reset for each test, since ConstructorsAndResolution changes it.
        g_aspect = -1;
        FontDescription f;
        // Only '?' and 'A' have glyphs, so Gui.has_all_glyphs accepts 'A?' and refuses 'AB'.
        f.glyphs = {{'?', 0, 0, 6, 10, 0, 1, 7}, {'A', 10, 20, 8, 12, 1, 2, 9}};
        font_bytes = write_font(f);
        EXPECT_TRUE(read_font(font_bytes.data(), font_bytes.size(), font.font));
        // Registered as a "font" resource named "fonts/test", the name the scripts pass; any other
        // name, such as "fonts/absent", raises no "font" resource.
        resources.put("font", "fonts/test", &font);
        // The script tables must exist before the world values are pushed and before any run.
        register_script_api(env, nullptr, nullptr, a);
        // Screen GUIs and Gui.resolution read their size from test_resolution until the destructor
        // removes it.
        set_gui_resolution_source(test_resolution);
        // Only w's params get these factories; bare's empty WorldParams leaves it without a GUI
        // service.
        factories.gui = make_test_gui_world;
        WorldParams params;
        params.render_world = &render_world;
        params.render_link = &link;
        params.factories = &factories;
        world = make_new<World>(a, a, params);
        // Line objects still work on bare (other in the bad-argument test is made on it), but
        // every GUI call on it raises "this world has no GUI service".
        bare = make_new<World>(a, a, WorldParams{});
        // Scripts reach the two worlds as the globals w and bare.
        push_world(env.state(), world);
        lua_setglobal(env.state(), "w");
        push_world(env.state(), bare);
        lua_setglobal(env.state(), "bare");
    }
    ~RenderApiTest() override
    {
        // The global w stops naming the world before the world is deleted.
        lua_pushnil(env.state());
        lua_setglobal(env.state(), "w");
        delete_with_allocator(a, world);
        delete_with_allocator(a, bare);
        // After the worlds are deleted, the state the link gathered up to then is applied before
        // render_world goes with the fixture.
        flush();
        // Both globals are cleared so a later fixture starts without them.
        set_gui_resolution_source(nullptr);
        g_resources = nullptr;
    }
    // Moves the link's filled state queue to the render world. The link gets a fresh buffer first,
    // so it always has one to write into; the render world applies the filled one and then takes
    // it back. Script GUI changes show in render_world only after this.
    void flush()
    {
        RenderStateQueue *filled = link.swap_state(render_world.acquire_state_buffer());
        render_world.update_state(*filled, nullptr);
        render_world.release_state_buffer(filled);
    }
    // Returns the LineObject held in a Lua global, or nullptr when the global is not a LineObject
    // value; the value is popped so the stack is left as found.
    LineObject *global_line_object(const char *name)
    {
        lua_getglobal(env.state(), name);
        const ObjectValue *value = to_object_value(env.state(), -1, "LineObject");
        auto *p = value ? static_cast<LineObject *>(value->object) : nullptr;
        lua_pop(env.state(), 1);
        return p;
    }
    // Collects every render GUI among the render world's unculled records by class id, looking
    // each up by its slot; flush must run first or recent GUIs are missing.
    std::vector<RenderGui *> render_guis()
    {
        std::vector<RenderGui *> out;
        for (const RenderRecord &r : render_world.unculled())
            if (r.class_id == u32(RenderObjectClass::Gui))
                out.push_back(static_cast<RenderGui *>(render_world.object_in_slot(r.slot)));
        return out;
    }
};

TEST_F(RenderApiTest, LineObjectFunctionsAddTheirShapes)
{
    // run returns the error text, empty on success. The trailing counts are segments added: a
    // circle defaults to 20, a sphere and a half sphere with these arguments give 60 each, a box
    // 12 and the capsule 290. Calls marked nothing add none, and they are not errors either.
    ASSERT_EQ(run("lo = World.create_line_object(w)\n"
                  "over = World.create_line_object(w, true)\n"
                  "local red = Color(255, 0, 0)\n"
                  "LineObject.add_line(lo, red, Vector3(0, 0, 0), Vector3(1, 0, 0))\n"        // 1
                  "LineObject.add_circle(lo, red, Vector3(0, 0, 0), 1, Vector3(0, 0, 1))\n"   // 20
                  "LineObject.add_circle(lo, red, Vector3(0, 0, 0), 1, Vector3(0, 0, 1), 5)\n" // 5
                  "LineObject.add_sphere(lo, red, Vector3(0, 0, 0), 1, 20, 1)\n"              // 60
                  "LineObject.add_sphere(lo, red, Vector3(0, 0, 0), 1, 20, 1, 'x')\n"         // nothing
                  "LineObject.add_half_sphere(lo, red, Vector3(0, 0, 0), 1, Vector3(0, 0, 1), 20, 1)\n" // 60
                  "LineObject.add_half_sphere(lo, red, Vector3(0, 0, 0), 1, Vector3(0, 0, 1), 20, 1, 0)\n" // nothing
                  "LineObject.add_box(lo, red, Matrix4x4.identity(), Vector3(1, 1, 1))\n"      // 12
                  "LineObject.add_capsule(lo, red, Vector3(0, 0, 0), Vector3(0, 0, 2), 1, 20, 4, 0)\n" // 290
                  "LineObject.add_capsule(lo, red, Vector3(0, 0, 0), Vector3(0, 0, 2), 1, 20, 4, 10, 1)\n" // nothing
                  "LineObject.add_axes(over, Matrix4x4.from_translation(Vector3(1, 2, 3)))\n"
                  "LineObject.add_axes(over, Matrix4x4.identity(), 2)\n"),
              "");
    LineObject *lo = global_line_object("lo");
    LineObject *over = global_line_object("over");
    ASSERT_TRUE(lo && over);
    // 1 + 20 + 5 + 60 + 60 + 12 + 290 = 448 segments, all from the calls without the trailing
    // extra argument.
    EXPECT_EQ(lo->lines().size(), 1u + 20 + 5 + 60 + 60 + 12 + 290);
    // Color(255, 0, 0) packs with alpha 255 in the top byte and red next: 0xFFFF0000.
    EXPECT_EQ(lo->lines()[0].color, 0xFFFF0000u);
    // Two add_axes calls with three axes each give six lines, in call order.
    ASSERT_EQ(over->lines().size(), 6u);
    // The x, y and z axes in red, green and blue, each as 0xAARRGGBB with alpha 255.
    const u32 axis_colors[3] = {0xFFFF0000u, 0xFF00FF00u, 0xFF0000FFu};
    for (u32 i = 0; i < 3; ++i) {
        EXPECT_EQ(over->lines()[i].color, axis_colors[i]);
        // The first call's pose is a translation to (1, 2, 3), so each axis starts there and, with
        // no length given, is 1 long.
        EXPECT_EQ(over->lines()[i].from, (Vector3{1, 2, 3}));
        EXPECT_NEAR(length(over->lines()[i].to - over->lines()[i].from), 1.0f, 1e-6f);
        // The second call is at the identity with a length of 2, so each axis runs from the origin
        // and its end lies 2 away.
        EXPECT_NEAR(length(over->lines()[3 + i].to), 2.0f, 1e-6f);
    }
    // dispatch hands the lines to the world; reset then leaves the object empty.
    ASSERT_EQ(run("LineObject.dispatch(w, lo); LineObject.reset(lo)"), "");
    EXPECT_TRUE(lo->lines().empty());
    ASSERT_EQ(run("World.clear_permanent_lines(w)\n"
                  "World.destroy_line_object(w, lo)\n"),
              "");
    // After destruction the object has no owning world, and a script still holding it gets "not a
    // live LineObject".
    EXPECT_EQ(World::line_object_owner(lo), nullptr);
    EXPECT_NE(run("LineObject.reset(lo)").find("not a live LineObject"), std::string::npos);
}

TEST_F(RenderApiTest, LineObjectAndWorldLineFunctionsRaiseForBadArguments)
{
    // other belongs to bare, so passing it together with w exercises the "belongs to another
    // world" check.
    ASSERT_EQ(run("lo = World.create_line_object(w)\nother = World.create_line_object(bare)"), "");
    const ScriptErrorCase cases[] = {
        {"LineObject.add_line(nil, Color(1, 2, 3), Vector3(0, 0, 0), Vector3(1, 0, 0))", "LineObject.add_line"},
        {"LineObject.add_line(Vector3(0, 0, 0), Color(1, 2, 3), Vector3(0, 0, 0), Vector3(1, 0, 0))", "not a live LineObject"},
        {"LineObject.add_line(lo, 5, Vector3(0, 0, 0), Vector3(1, 0, 0))", "bad argument #2 to 'LineObject.add_line'"},
        {"LineObject.add_line(lo, Color(1, 2, 3), Vector3(0, 0, 0))", "bad argument #4"},
        {"LineObject.add_circle(lo, Color(1, 2, 3), Vector3(0, 0, 0), 'r', Vector3(0, 0, 1))", "bad argument #4"},
        {"LineObject.add_circle(lo, Color(1, 2, 3), Vector3(0, 0, 0), 1, Vector3(0, 0, 1), 'many')", "bad argument #6"},
        {"LineObject.add_sphere(lo, Color(1, 2, 3), Vector3(0, 0, 0), 1, 1e12)", "bad argument #5"},
        {"LineObject.add_half_sphere(lo, Color(1, 2, 3), Vector3(0, 0, 0), 1, nil)", "bad argument #5"},
        {"LineObject.add_box(lo, Color(1, 2, 3), Vector3(0, 0, 0), Vector3(1, 1, 1))", "bad argument #3"},
        {"LineObject.add_capsule(lo, Color(1, 2, 3), Vector3(0, 0, 0), Vector3(0, 0, 1))", "bad argument #5"},
        {"LineObject.add_axes(lo, 1)", "bad argument #2 to 'LineObject.add_axes'"},
        {"LineObject.reset(12)", "LineObject.reset"},
        {"LineObject.dispatch(lo, lo)", "bad argument #1 to 'LineObject.dispatch'"},
        {"LineObject.dispatch(w, other)", "belongs to another world"},
        {"World.create_line_object(w, 'yes')", "bad argument #2"},
        {"World.destroy_line_object(w, other)", "belongs to another world"},
        {"World.destroy_line_object(w, nil)", "bad argument #2 to 'World.destroy_line_object'"},
        {"World.clear_permanent_lines(nil)", "World.clear_permanent_lines"},
    };
    // Each case's code is run, and its error must contain the given text, which names the function
    // or the bad argument.
    expect_script_errors(cases, [&](const char *code) { return run(code); });
    // Counts far past the bounds are clamped, not allocated.
    ASSERT_EQ(run("LineObject.add_circle(lo, Color(1, 2, 3), Vector3(0, 0, 0), 1, Vector3(0, 0, 1), 2000000000)"), "");
    // 2000000000 segments come back as exactly max_line_segments; since lo was empty and every
    // case above raised, this also shows that no failing call left segments behind.
    EXPECT_EQ(global_line_object("lo")->lines().size(), max_line_segments);
}

TEST_F(RenderApiTest, GuiFunctionsPostTheirPrimitives)
{
    // Screen GUI at (10, 20), scaled 2 x 2, with 'dock_right' and 'immediate'; the 'unknown'
    // option is accepted silently. Rect ids follow creation order (b is a + 1). Updating ids 100
    // to 102 and destroying id 1000, none of which exist, raises nothing. Empty text gives
    // inverted extents beyond 1e38.
    ASSERT_EQ(run("g = World.create_screen_gui(w, 10, 20, 'scale', 2, 2, 'dock_right', 'unknown', 'immediate')\n"
                  "local a = Gui.rect(g, Vector3(5, 6, 3))\n"
                  "local b = Gui.rect(g, Vector3(0, 0, 3), Vector2(10, 20), Color(128, 1, 2, 3))\n"
                  "assert(b == a + 1)\n"
                  "Gui.update_rect(g, a, Vector3(5, 6, 3), Color(0, 0, 255))\n"
                  "t = Gui.triangle(g, Vector3(0, 0, 0), Vector3(1, 0, 0), Vector3(0, 1, 0), 7)\n"
                  "Gui.update_triangle(g, t, Vector3(0, 0, 0), Vector3(2, 0, 0), Vector3(0, 2, 0), 7, Color(1, 1, 1))\n"
                  "local m = Matrix4x4.identity()\n"
                  "Gui.rect_3d(g, m, Vector3(0, 0, 0), 2, Vector2(3, 4))\n"
                  "local bm = Gui.bitmap(g, 'nothing', Vector3(0, 0, 4))\n"
                  "Gui.update_bitmap(g, bm, 'nothing', Vector3(0, 0, 4), Vector2(8, 8))\n"
                  "Gui.bitmap_uv(g, 'nothing', Vector2(0.5, 0.5), Vector2(1, 1), Vector3(0, 0, 4))\n"
                  "Gui.bitmap_3d(g, 'nothing', m, Vector3(0, 0, 0), 4)\n"
                  "local b3 = Gui.bitmap_3d_uv(g, 'nothing', Vector2(0, 0), Vector2(1, 1), m, Vector3(0, 0, 0), 4)\n"
                  "Gui.update_bitmap_3d_uv(g, b3, 'nothing', Vector2(0, 0), Vector2(1, 1), m, Vector3(0, 0, 0), 4)\n"
                  "Gui.update_rect_3d(g, 100, m, Vector3(0, 0, 0), 2)\n"
                  "Gui.update_bitmap_uv(g, 101, 'nothing', Vector2(0, 0), Vector2(1, 1), Vector3(0, 0, 4))\n"
                  "Gui.update_bitmap_3d(g, 102, 'nothing', m, Vector3(0, 0, 0), 4)\n"
                  "local tx = Gui.text(g, 'AA', 'fonts/test', 16, 'nothing', Vector3(0, 0, 5))\n"
                  "Gui.update_text(g, tx, 'A?', 'fonts/test', 16, 'nothing', Vector3(0, 0, 5), Color(1, 2, 3))\n"
                  "local t3 = Gui.text_3d(g, 'A', 'fonts/test', 16, 'nothing', m, Vector3(0, 0, 0), 5)\n"
                  "Gui.update_text_3d(g, t3, 'AA', 'fonts/test', 16, 'nothing', m, Vector3(0, 0, 0), 5)\n"
                  "for _, f in ipairs({'destroy_triangle', 'destroy_rect', 'destroy_rect_3d', 'destroy_bitmap',\n"
                  "                    'destroy_bitmap_3d', 'destroy_text', 'destroy_text_3d'}) do\n"
                  "  Gui[f](g, 1000)\n"
                  "end\n"
                  "Gui.destroy_rect(g, b)\n"
                  "local lo, hi = Gui.text_extents(g, 'A', 'fonts/test', 32)\n"
                  "assert(lo.x == 2 and hi.x == 18, tostring(lo) .. tostring(hi))\n"
                  "local elo, ehi = Gui.text_extents(g, '', 'fonts/test', 16)\n"
                  "assert(elo.x > 1e38 and ehi.z < -1e38)\n"
                  "assert(Gui.has_all_glyphs(g, 'A?', 'fonts/test') and not Gui.has_all_glyphs(g, 'AB', 'fonts/test'))\n"
                  "Gui.move(g)\n"
                  "Gui.move(g, 30, 40)\n"
                  "Gui.move(g, Matrix4x4.identity())\n"
                  "Gui.move(g, Matrix4x4.identity(), 50, 60)\n"
                  "assert(tostring(g) == '[GUI]', tostring(g))\n"),
              "");
    // GUI commands reach the render world only through flush.
    flush();
    auto guis = render_guis();
    ASSERT_EQ(guis.size(), 1u);
    const RenderGui &rg = *guis[0];
    EXPECT_TRUE(rg.validate());
    // Only the last Gui.move, with a pose and (50, 60), shows; the creation position (10, 20) and
    // the earlier moves are replaced.
    EXPECT_EQ(rg.settings().position[0], 50.0f);
    EXPECT_EQ(rg.settings().position[1], 60.0f);
    EXPECT_EQ(rg.settings().scale[0], 2.0f);
    // follow_width and immediate come from the creation options.
    EXPECT_EQ(rg.settings().follow_width, 1u);
    EXPECT_EQ(rg.settings().immediate, 1u);
    // The width is test_resolution's 1280, taken as is because g_aspect is -1.
    EXPECT_EQ(rg.settings().resolution[0], 1280u);
    // The first rect: 100 x 100 on layer 3, rewritten blue; b was destroyed.
    const RenderGui::Primitive *first = rg.primitive(0);
    ASSERT_NE(first, nullptr);
    EXPECT_EQ(first->layer, 3);
    // Rect b had id 1 and was destroyed, so id 1 resolves to no primitive even though more
    // primitives were made after it.
    EXPECT_EQ(rg.primitive(1), nullptr);
    const RenderGui::Batch &batch = rg.batch(first->batch);
    // A rect occupies six vertices in its batch, read from the primitive's byte offset.
    GuiVertex v[6];
    memcpy(v, batch.vertices.data() + first->offset_bytes, sizeof v);
    // Color(0, 0, 255) from update_rect, packed as 0xFF0000FF.
    EXPECT_EQ(v[0].color, 0xFF0000FFu);
    // Position (5, 6, 3) with the default 100 x 100 size puts the far corner at x 5 + 100 = 105
    // and, stored in z, 6 + 100 = 106; vertex y holds the layer 3. The GUI's scale of 2 does not
    // appear in the vertices.
    EXPECT_EQ(v[5].x, 105.0f);
    EXPECT_EQ(v[5].z, 106.0f);
    EXPECT_EQ(v[0].y, 3.0f);
}

TEST_F(RenderApiTest, ANilForASkippedSizeLetsTheColourAfterItCount)
{
    // Text drawn in a colour with its size left out: the colour after the nil is kept.
    ASSERT_EQ(run("g = World.create_screen_gui(w)\n"
                  "local r = Gui.rect(g, Vector3(5, 6, 3), nil, Color(0, 0, 255))\n"
                  "local tx = Gui.text(g, 'A', 'fonts/test', 16, 'nothing', Vector3(0, 0, 5))\n"
                  "Gui.update_text(g, tx, 'A', 'fonts/test', 16, 'nothing', Vector3(0, 0, 5), nil, Color(0, 0, 255))\n"),
              "");
    // The rect and the text reach the render GUI only after this.
    flush();
    auto guis = render_guis();
    ASSERT_EQ(guis.size(), 1u);
    const RenderGui &rg = *guis[0];
    // Rect and text share one id sequence, so the rect is 0 and the text is 1.
    for (u32 id : {0u, 1u}) {
        SCOPED_TRACE(id);
        const RenderGui::Primitive *p = rg.primitive(id);
        ASSERT_NE(p, nullptr);
        const RenderGui::Batch &batch = rg.batch(p->batch);
        GuiVertex v[6];
        memcpy(v, batch.vertices.data() + p->offset_bytes, sizeof v);
        EXPECT_EQ(v[0].color, 0xFF0000FFu);
        if (id == 0) {
            EXPECT_EQ(v[5].x, 105.0f); // the default size
        }
    }
}

TEST_F(RenderApiTest, GuiFunctionsRaiseForBadArgumentsAndMissingServices)
{
    // gone is destroyed right away, so its value can test the "not a live Gui" path.
    ASSERT_EQ(run("g = World.create_screen_gui(w)\n"
                  "gone = World.create_screen_gui(w)\n"
                  "World.destroy_gui(w, gone)\n"),
              "");
    // Non-finite numbers are caught per argument and described ("the position", "the size", "the
    // pose"). A z of 1e30 is refused as a layer. Options that need values, such as 'scale' and
    // 'material', raise when those values are missing.
    const ScriptErrorCase cases[] = {
        {"Gui.rect(nil, Vector3(0, 0, 0))", "bad argument #1 to 'Gui.rect'"},
        {"Gui.rect(gone, Vector3(0, 0, 0))", "not a live Gui"},
        {"Gui.rect(g, 5)", "bad argument #2 to 'Gui.rect'"},
        {"Gui.rect(g, Vector3(0, 0, 1e30))", "layer"},
        // Numbers that are not finite never reach the vertices.
        {"Gui.rect(g, Vector3(0/0, 0, 1))", "bad argument #2 to 'Gui.rect' (the position ("},
        {"Gui.rect(g, Vector3(0, 1/0, 1))", "bad argument #2 to 'Gui.rect' (the position"},
        {"Gui.rect(g, Vector3(0, 0, 1), Vector2(0/0, 1))", "bad argument #3 to 'Gui.rect' (the size"},
        {"Gui.update_rect(g, 0, Vector3(0/0, 0, 1))", "bad argument #3 to 'Gui.update_rect' (the position"},
        {"Gui.triangle(g, Vector3(0, 0, 0), Vector3(0/0, 0, 0), Vector3(0, 1, 0), 1)", "bad argument #3 to 'Gui.triangle' (the point"},
        {"Gui.rect_3d(g, Matrix4x4.identity(), Vector3(0, 0/0, 0), 1)", "bad argument #3 to 'Gui.rect_3d' (the position"},
        {"Gui.rect_3d(g, Matrix4x4.from_translation(Vector3(0/0, 0, 0)), Vector3(0, 0, 0), 1)", "bad argument #2 to 'Gui.rect_3d' (the pose"},
        {"Gui.bitmap_uv(g, 'm', Vector2(0/0, 0), Vector2(1, 1), Vector3(0, 0, 0))", "bad argument #3 to 'Gui.bitmap_uv' (the uv corner"},
        {"Gui.text(g, 'A', 'fonts/test', 0/0, 'm', Vector3(0, 0, 0))", "bad argument #4 to 'Gui.text' (the font size"},
        {"Gui.text(g, 'A', 'fonts/test', 16, 'm', Vector3(1/0, 0, 0))", "bad argument #6 to 'Gui.text' (the position"},
        {"Gui.move(g, 0/0, 2)", "bad argument #2 to 'Gui.move' (the x"},
        {"Gui.move(g, 1, -1/0)", "bad argument #3 to 'Gui.move' (the y"},
        {"World.create_screen_gui(w, 0/0, 2)", "bad argument #2 to 'World.create_screen_gui' (the x"},
        {"World.create_screen_gui(w, 'scale', 1, 0/0)", "bad argument #4 to 'World.create_screen_gui' (the scale"},
        {"Gui.update_rect(g, -1, Vector3(0, 0, 0))", "bad argument #2 to 'Gui.update_rect'"},
        {"Gui.triangle(g, Vector3(0, 0, 0), Vector3(1, 0, 0), Vector3(0, 1, 0))", "bad argument #5"},
        {"Gui.rect_3d(g, Vector3(0, 0, 0), Vector3(0, 0, 0), 1)", "bad argument #2"},
        {"Gui.rect_3d(g, Matrix4x4.identity(), Vector3(0, 0, 0), 'top')", "bad argument #4"},
        {"Gui.bitmap(g, {}, Vector3(0, 0, 0))", "bad argument #2"},
        {"Gui.bitmap_uv(g, 'm', Vector2(0, 0), 1, Vector3(0, 0, 0))", "bad argument #4"},
        {"Gui.bitmap_3d(g, 'm', Matrix4x4.identity(), Vector3(0, 0, 0))", "bad argument #5"},
        {"Gui.bitmap_3d_uv(g, 'm', Vector2(0, 0), Vector2(1, 1), Matrix4x4.identity(), nil, 1)", "bad argument #6"},
        {"Gui.text(g, 'A', 'fonts/absent', 16, 'm', Vector3(0, 0, 0))", "no \"font\" resource"},
        {"Gui.text(g, 'A', 'fonts/test', 'big', 'm', Vector3(0, 0, 0))", "bad argument #4"},
        {"Gui.text_3d(g, 'A', 'fonts/test', 16, 'm', Matrix4x4.identity(), Vector3(0, 0, 0))", "bad argument #8"},
        {"Gui.update_text(g, 0, nil, 'fonts/test', 16, 'm', Vector3(0, 0, 0))", "bad argument #3"},
        // What follows the optional size and colour is never dropped without a word.
        {"Gui.rect(g, Vector3(0, 0, 1), 'red')", "bad argument #3 to 'Gui.rect' (a Vector2 size, a Color or nil expected"},
        {"Gui.rect(g, Vector3(0, 0, 1), Color(1, 2, 3), Vector2(4, 4))", "bad argument #4 to 'Gui.rect' (nothing expected"},
        {"Gui.update_text(g, 0, 'A', 'fonts/test', 16, 'm', Vector3(0, 0, 0), Vector2(1, 1), 5)", "bad argument #9 to 'Gui.update_text' (a Color or nil expected"},
        {"Gui.destroy_text(g)", "bad argument #2 to 'Gui.destroy_text'"},
        {"Gui.text_extents(g, 'A', 'fonts/absent', 16)", "no \"font\" resource"},
        {"Gui.text_extents(g, 'A', 'fonts/test')", "bad argument #4"},
        {"Gui.has_all_glyphs(g, {}, 'fonts/test')", "bad argument #2"},
        {"Gui.move(g, 1)", "expected a pose"},
        {"Gui.move(g, Matrix4x4.identity(), 1, 2, 3)", "expected a pose"},
        {"Gui.move(g, 'x', 2)", "bad argument #2"},
        {"World.create_screen_gui(bare)", "this world has no GUI service"},
        {"World.create_world_gui(bare, Matrix4x4.identity(), 1, 1)", "this world has no GUI service"},
        {"World.create_world_gui(w, Matrix4x4.identity(), 0, 1)", "bad argument #3"},
        {"World.create_world_gui(w, Matrix4x4.identity(), 1, 0/0)", "bad argument #4"},
        {"World.create_world_gui(w, 1, 1, 1)", "bad argument #2"},
        {"World.create_screen_gui(w, 'scale', 2)", "bad argument #4"},
        {"World.create_screen_gui(w, 'material')", "bad argument #3"},
        {"World.destroy_gui(bare, g)", "this world has no GUI service"},
        {"World.destroy_gui(w, gone)", "not a live Gui"},
        {"Vector2(1)", "bad argument #2 to 'Vector2'"},
        {"Color(1, 2)", "bad argument #3 to 'Color'"},
        {"Rotation2D(1, 2)", "bad argument #1 to 'Rotation2D'"},
        {"Rotation2D(Vector2(0, 0))", "bad argument #2 to 'Rotation2D'"},
    };
    // Every call here raises, and the message must carry the expected text.
    expect_script_errors(cases, [&](const char *code) { return run(code); });
}

TEST_F(RenderApiTest, ConstructorsAndResolution)
{
    // Vector2 fills z with 0 unless a third number is given. Color with three numbers equals Color
    // with 255 put first, so four numbers read alpha first. Rotation2D places its x and y on the
    // world's x and z: (1, 0, 2) moved by (10, 20) with no turn gives x 11 and z 22.
    // Gui.resolution here is 1280 x 720, with aspect -1.
    ASSERT_EQ(run("local v = Vector2(3, 4); assert(v.x == 3 and v.y == 4 and v.z == 0)\n"
                  "local v3 = Vector2(3, 4, 5); assert(v3.z == 5)\n"
                  "local c = Color(255, 0, 0); local d = Color(255, 255, 0, 0)\n"
                  "assert(c.x == d.x and c.y == d.y and c.z == d.z and c.w == d.w and c.x == 255)\n"
                  "local r = Rotation2D(Vector2(10, 20), 0)\n"
                  "local p = Matrix4x4.transform(r, Vector3(1, 0, 2)); assert(p.x == 11 and p.z == 22)\n"
                  "local q = Rotation2D(Vector2(1, 0), math.pi / 2, Vector2(5, 5))\n"
                  // The point pivot - position lands on the pivot.
                  "local s = Matrix4x4.transform(q, Vector3(4, 0, 5))\n"
                  "assert(math.abs(s.x - 5) < 1e-5 and math.abs(s.z - 5) < 1e-5, tostring(s))\n"
                  "local t = Rotation2D(Vector2(7, 8), 1.2)\n"
                  "local o = Matrix4x4.transform(t, Vector3(0, 0, 0)); assert(math.abs(o.x - 7) < 1e-5 and math.abs(o.z - 8) < 1e-5)\n"
                  "local w, h = Gui.resolution(); assert(w == 1280 and h == 720)\n"),
              "");
    // With aspect 1.5 the width becomes the height times the aspect: 720 x 1.5 = 1080.
    g_aspect = 1.5f;
    EXPECT_EQ(run("local w, h = Gui.resolution(); assert(w == 1080 and h == 720, w)"), "");
    // Without a source, Gui.resolution raises instead of answering.
    set_gui_resolution_source(nullptr);
    EXPECT_NE(run("Gui.resolution()").find("not known"), std::string::npos);
}

// A destroyed gui's or line object's value names nothing, also once a new one is made (in its
// memory, when the allocator hands it out again); each is one value while it lives.
TEST_F(RenderApiTest, DestroyedGuisAndLineObjectsStayDestroyed)
{
    // The same steps run for a GUI and for a line object. The new value neither equals the old one
    // nor finds the old one's table key, even if its memory is reused. Using or destroying the old
    // value raises, and its printed form gains "(destroyed)".
    EXPECT_EQ(run(R"(
local cases = {
    { make = function() return World.create_screen_gui(w) end, destroy = World.destroy_gui,
      use = function(v) Gui.move(v, 1, 2) end, text = '[GUI]', gone = '[GUI (destroyed)]' },
    { make = function() return World.create_line_object(w) end, destroy = World.destroy_line_object,
      use = function(v) LineObject.reset(v) end, text = '[LineObject]', gone = '[LineObject (destroyed)]' },
}
for i, c in ipairs(cases) do
    local old = c.make()
    assert(tostring(old) == c.text, i .. ': ' .. tostring(old))
    local t = { [old] = true }
    c.use(old)
    c.destroy(w, old)
    local new = c.make()
    assert(new ~= old and not t[new], i .. ': the new one is a value of its own')
    local ok, e = pcall(c.use, old)
    assert(not ok and tostring(e):find('not a live', 1, true), i .. ': ' .. tostring(e))
    ok, e = pcall(c.destroy, w, old)
    assert(not ok, i .. ': destroyed twice')
    assert(tostring(old) == c.gone, i .. ': ' .. tostring(old))
    c.use(new)
    c.destroy(w, new)
end
)"),
              "");
}

TEST_F(RenderApiTest, LineObjectsAndGuisMadeInACoroutineAreWhole)
{
    // Each object is created inside a finished coroutine and used afterwards from the main thread.
    // Two collections run while lo and g are still held in locals, so anything the first pass left
    // to finalize runs before run returns.
    EXPECT_EQ(run("local function inside(f) local co = coroutine.create(f); local ok, v = coroutine.resume(co); assert(ok, v); return v end\n"
                  "local lo = inside(function() return World.create_line_object(w) end)\n"
                  "LineObject.add_line(lo, Color(255, 0, 0), Vector3(0, 0, 0), Vector3(1, 0, 0))\n"
                  "local g = inside(function() return World.create_screen_gui(w) end)\n"
                  "assert(tostring(g) == '[GUI]')\n"
                  "collectgarbage(); collectgarbage()\n"),
              "");
}

TEST_F(RenderApiTest, CameraLightAndMeshRefuseValuesThatAreNotTheirs)
{
    // The tables work over units' render objects (tests/script/render_object_api_test.cpp);
    // a line object or a GUI is not one of them.
    ASSERT_EQ(run("lo = World.create_line_object(w)\ng = World.create_screen_gui(w)"), "");
    // Line objects, GUIs, nil and a world are all refused as the first argument of the Camera,
    // Light and Mesh functions.
    const ScriptErrorCase cases[] = {
        {"Camera.near_range(lo)", "bad argument #1 to 'Camera.near_range'"},
        {"Camera.world_pose(g)", "bad argument #1 to 'Camera.world_pose'"},
        {"Light.set_type(nil, 'spot')", "bad argument #1 to 'Light.set_type'"},
        {"Mesh.material(w, 'm')", "bad argument #1 to 'Mesh.material'"},
    };
    expect_script_errors(cases, [&](const char *code) { return run(code); });
    // ORTHOGRAPHIC is 0 and PERSPECTIVE is 1.
    EXPECT_EQ(run("assert(Camera.PERSPECTIVE == 1 and Camera.ORTHOGRAPHIC == 0)"), "");
}

TEST_F(RenderApiTest, ReleasedWorldsTakeTheirLineObjectsAndGuisWithThem)
{
    ASSERT_EQ(run("lo = World.create_line_object(w)\ng = World.create_screen_gui(w)"), "");
    // Deleting the world invalidates its line objects and GUIs; the Lua values live on but name
    // nothing.
    delete_with_allocator(a, world);
    world = nullptr;
    EXPECT_NE(run("LineObject.reset(lo)").find("not a live LineObject"), std::string::npos);
    EXPECT_NE(run("Gui.rect(g, Vector3(0, 0, 0))").find("not a live Gui"), std::string::npos);
    // The test's teardown deletes a null world.
    world = make_new<World>(a, a, WorldParams{});
}

} // namespace
} // namespace tallow::test
