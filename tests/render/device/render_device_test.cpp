// The render device base: context pools, the frame's merge and sort, per-window targets.
#include "render/device/render_device.h"
#include "render/resources/render_resource_set.h"
#include "tests/support/fakes/recording_allocator.h"
#include "tests/support/fakes/recording_render_device.h"

#include "foundation/memory/memory_globals.h"

#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <thread>

#include <algorithm>
#include <random>

namespace tallow {
namespace {

using test::DecodedCommand;
using test::RecordingRenderDevice;

TEST(RenderDevice, ReleasedContextComesBackReset)
{
    RecordingRenderDevice device(default_allocator());
    RenderContext *c = device.alloc_render_context();
    // The segment is still open when the context is released, so the reset must drop it as well,
    // as the is_segment_open check shows.
    ASSERT_TRUE(c->begin_segment(1ull << 55));
    c->clear(clear_flags::color);
    c->set_shader_slot_index(1);
    device.release_render_context(c);
    RenderContext *again = device.alloc_render_context();
    // The pool hands back the context just released rather than making a new one.
    EXPECT_EQ(again, c);
    EXPECT_TRUE(again->entries().empty());
    EXPECT_TRUE(again->stream().is_empty());
    EXPECT_EQ(again->shader_slot_index(), 0u);
    EXPECT_FALSE(again->is_segment_open());
    // With the reused context still held, the next allocation must make a second one, bringing the
    // device's context count to 2.
    EXPECT_NE(device.alloc_render_context(), c);
    EXPECT_EQ(device.render_context_count(), 2u);
}

// Writes a segment of `clears` clear commands under `key`, the clear flags counting up
// from `first`, so a test can see each segment's commands stay together and in order.
void write_segment(RenderContext &c, i64 key, u32 first, u32 clears)
{
    // ASSERT_TRUE in a void helper returns only from the helper; the calling test goes on.
    ASSERT_TRUE(c.begin_segment(u64(key)));
    for (u32 i = 0; i < clears; ++i)
        c.clear(first + i);
    c.end_segment();
}

TEST(RenderDevice, MergeAndSortKeepsSegmentsWholeInSignedKeyOrder)
{
    RecordingRenderDevice device(default_allocator());
    RenderContext *contexts[3];
    for (RenderContext *&c : contexts)
        c = device.alloc_render_context();
    // A fixed seed keeps the keys, and so any failure, the same on every run.
    std::mt19937_64 random(7);
    u32 next_flag = 1;
    std::vector<i64> keys;
    for (u32 i = 0; i < 400; ++i) {
        // Few distinct keys, so many are equal across contexts; some with the sign bit set.
        i64 key = i64(random() % 16) << 55;
        // Every seventh segment, starting at i = 0, gets the sign bit plus 0, 8, 16 or 24; for
        // example, 0x8000000000000000 | (2 << 3) is INT64_MIN + 16. Because i = 0 is one of them,
        // the front-key check always has a negative key to find.
        if (i % 7 == 0)
            key = i64(0x8000000000000000ull | ((random() % 4) << 3));
        keys.push_back(key);
        // Segments go round-robin to the three contexts with 1, 2 or 3 clears, and next_flag skips
        // past them, so every flag in the frame is distinct and a segment's flags are consecutive.
        write_segment(*contexts[i % 3], key, next_flag, 1 + i % 3);
        next_flag += 1 + i % 3;
    }
    device.dispatch(3, contexts);
    const RecordingRenderDevice::Frame &frame = device.frames().back();
    ASSERT_EQ(frame.entries.size(), 400u);
    std::vector<i64> sorted_keys;
    for (const RenderSortEntry &e : frame.entries)
        sorted_keys.push_back(e.key);
    // Sorting the filed keys as i64 gives the expected signed order against which the frame's
    // entry keys are compared.
    std::sort(keys.begin(), keys.end());
    EXPECT_EQ(sorted_keys, keys) << "ascending signed keys, sign bit first, none lost";
    EXPECT_LT(frame.entries.front().key, 0);

    // Each segment's clears run together and count up by one.
    const std::vector<DecodedCommand> &commands = frame.commands;
    for (u32 i = 1; i < commands.size(); ++i) {
        // Only neighbours from the same entry are compared, because a step between entries may
        // jump to any flag.
        if (commands[i].entry_index == commands[i - 1].entry_index) {
            EXPECT_EQ(commands[i].clear_flags, commands[i - 1].clear_flags + 1);
        }
    }
    EXPECT_TRUE(device.errors().empty());
    for (RenderContext *c : contexts)
        device.release_render_context(c);
}

TEST(RenderDevice, EqualKeysKeepContextOrderWithoutTheTestShuffle)
{
    RecordingRenderDevice device(default_allocator(), 0);
    for (u32 n : {10u, 1000u}) { // both sort paths
        SCOPED_TRACE(n);
        RenderContext *contexts[2] = {device.alloc_render_context(), device.alloc_render_context()};
        for (u32 i = 0; i < n; ++i)
            write_segment(*contexts[i % 2], (i64(i % 5) - 2) * (i64(1) << 55), i, 1);
        device.dispatch(2, contexts);
        const std::vector<DecodedCommand> &commands = device.frames().back().commands;
        // Each segment holds one clear, so there is one command per segment.
        ASSERT_EQ(commands.size(), n);
        for (u32 i = 1; i < n; ++i) {
            if (commands[i].key != commands[i - 1].key)
                continue;
            // Same key: context 0's entries come first, each context's in filing order.
            const u32 a = commands[i - 1].clear_flags, b = commands[i].clear_flags;
            // Under key -2 << 55, flag 10 then 15 passes (context 0 before 1). Flag 15 then 10
            // fails, and so does 10 then 0, since context 0 filed 0 first.
            EXPECT_TRUE((a % 2) < (b % 2) || ((a % 2) == (b % 2) && a < b)) << a << " before " << b;
        }
        for (RenderContext *c : contexts)
            device.release_render_context(c);
    }
}

// Three back buffers stand for swap chains 0, 1 and 2. SetUp files only window 0, and only 0 and 2
// get sizes, so a test that adds window 2 leaves window 1 as a gap.
struct TwoWindowFixture : ::testing::Test {
    Allocator &a = default_allocator();
    RecordingRenderDevice device{a};
    BackBufferWrapper back_buffers[3] = {BackBufferWrapper(a, 0), BackBufferWrapper(a, 1), BackBufferWrapper(a, 2)};
    RenderTarget plain{a};
    DependentRenderTarget half{a, {nullptr, 0.5f, 0.5f, 1, 1}};

    void SetUp() override
    {
        back_buffers[0].description = {0, 0, 800, 600, 1, 1};
        back_buffers[2].description = {0, 0, 1920, 1080, 1, 1};
        // The half-size target follows the device's back buffer, so each window's instance takes
        // half that window's back-buffer size.
        half.dependency.source = device.back_buffer_key();
        plain.description = {1, 0, 256, 256, 1, 1};
        device.add_window_targets(0, &back_buffers[0]);
    }
};

TEST_F(TwoWindowFixture, TemplatesGetAnInstancePerWindow)
{
    device.add_window_targets(2, &back_buffers[2]);
    EXPECT_EQ(device.window_count(), 3u) << "window 1 gets an empty entry";
    // The gap entry for window 1 has no back buffer.
    EXPECT_EQ(device.render_target(device.back_buffer_key(), 1), nullptr);

    RenderResourceContext *rc = device.alloc_resource_context();
    ASSERT_TRUE(rc->create_resource(&plain));
    ASSERT_TRUE(rc->create_resource(&half));
    EXPECT_EQ(plain.handle, invalid_render_handle) << "a template has no handle of its own";
    device.update_resources(1, &rc);
    // Two templates times the two filed windows, 0 and 2, make four objects.
    EXPECT_EQ(device.objects().size(), 4u);

    for (u32 w : {0u, 2u}) {
        SCOPED_TRACE(w);
        RenderTarget *p = device.render_target(&plain, w);
        RenderTarget *h = device.render_target(&half, w);
        ASSERT_NE(p, nullptr);
        ASSERT_NE(h, nullptr);
        EXPECT_EQ(p->window_index, w);
        EXPECT_EQ(p->description.width, 256u);
        EXPECT_EQ(h->type, RenderResourceType::DependentRenderTarget);
        // Half of 800 is 400 for window 0, and half of 1920 is 960 for window 2.
        EXPECT_EQ(h->description.width, back_buffers[w].description.width / 2);
        EXPECT_EQ(device.render_target(device.back_buffer_key(), w), &back_buffers[w]);
    }
    EXPECT_NE(device.render_target(&plain, 0), device.render_target(&plain, 2));
    EXPECT_EQ(device.render_target(&plain, 1), nullptr);
    RenderTarget unknown(a);
    EXPECT_EQ(device.render_target(&unknown, 0), nullptr) << "a key that is not filed";
    EXPECT_EQ(device.render_target(&plain, 7), nullptr) << "a window that does not exist";

    device.set_current_swap_chain(2);
    // After set_current_swap_chain(2), template_window_index resolves to window 2's instance.
    EXPECT_EQ(device.render_target(&plain, template_window_index), device.render_target(&plain, 2));
    Array<RenderTarget *> list(a);
    device.render_target_list(list, 2);
    // Window 2's list holds its back buffer and its instances of plain and half.
    EXPECT_EQ(list.size(), 3u);

    // Removing window 0 leaves window 2 where it was.
    RenderTarget *plain2 = device.render_target(&plain, 2);
    device.remove_window_targets(0);
    EXPECT_EQ(device.window_count(), 3u);
    EXPECT_EQ(device.render_target(&plain, 0), nullptr);
    EXPECT_EQ(device.render_target(&plain, 2), plain2);
    // The objects drop from four to two: only window 2's instances remain.
    EXPECT_EQ(device.objects().size(), 2u) << "window 0's instances were released";

    // Releasing both templates and executing the context releases window 2's instances too, so the
    // object list empties and no template stays filed.
    rc->release_resource(&half);
    rc->release_resource(&plain);
    device.update_resources(1, &rc);
    device.release_resource_context(rc);
    EXPECT_TRUE(device.objects().empty());
    EXPECT_EQ(device.template_count(), 0u);
    // The message is built only when the expectation fails, that is when errors() has an element,
    // so front() is never reached on an empty list.
    EXPECT_TRUE(device.errors().empty()) << device.errors().front();
    device.remove_window_targets(2);
    // With window 2 gone as well, every handle the instances took is back in the pool.
    EXPECT_EQ(device.handle_pool().live_count(), 0u);
}

// A loader thread's context creates a template's instance for every window; before the
// render thread executes it, a window goes. The removal must wait for that context: the
// creation reads the instance, and a release run before it would free the instance under
// it and hand its handle back while the device still makes an object under it. Whether the
// context is then executed or dropped unexecuted, the instance goes exactly once.
TEST_F(TwoWindowFixture, AWindowRemovedWhileAContextHoldsTheCreationOfItsInstancesWaitsForIt)
{
    // Each case builds a fresh device d, so its counts start from nothing and the fixture's device
    // is left untouched.
    const bool executed_cases[] = {true, false};
    for (bool executed : executed_cases) {
        SCOPED_TRACE(executed ? "the context is executed" : "the context is dropped unexecuted");
        RecordingRenderDevice d(a);
        d.add_window_targets(0, &back_buffers[0]);
        d.add_window_targets(2, &back_buffers[2]);
        RenderTarget target(a);
        target.description = {1, 0, 64, 64, 1, 1};
        // The follower's source is d's own back-buffer key, not the fixture device's.
        DependentRenderTarget follower(a, {d.back_buffer_key(), 0.5f, 0.5f, 1, 1});

        RenderResourceContext *loader = d.alloc_resource_context(); // written, not yet executed
        ASSERT_TRUE(loader->create_resource(&target));
        ASSERT_TRUE(loader->create_resource(&follower));
        d.remove_window_targets(0);
        EXPECT_EQ(d.render_target(&target, 0), nullptr) << "the window's instances are gone from its table";
        EXPECT_NE(d.render_target(&target, 2), nullptr);
        EXPECT_EQ(d.withdrawn_instance_count(), 2u) << "window 0's two instances wait for the loader's context";
        EXPECT_TRUE(d.objects().empty()) << "nothing was released ahead of its creation";

        if (executed) {
            d.update_resources(1, &loader); // creates all four, then releases window 0's two
            EXPECT_EQ(d.withdrawn_instance_count(), 0u);
            // Window 2's instances of target and follower stay, which makes two objects.
            EXPECT_EQ(d.objects().size(), 2u) << "window 2's instances live on";
            loader->release_resource(&follower);
            loader->release_resource(&target);
            d.update_resources(1, &loader);
            d.release_resource_context(loader);
            EXPECT_TRUE(d.objects().empty());
            d.remove_window_targets(2);
            EXPECT_EQ(d.handle_pool().live_count(), 0u) << "every instance's handle went back once";
            EXPECT_EQ(d.template_count(), 0u);
        } else {
            // Never executed, so nothing was made: window 0's instances are freed with the
            // context, without a release (window 2's stay as a dropped context leaves them).
            d.release_resource_context(loader);
            // The withdrawn instances went with the context, so none wait any more.
            EXPECT_EQ(d.withdrawn_instance_count(), 0u);
        }
        EXPECT_TRUE(d.errors().empty()) << d.errors().front();
    }
}

TEST_F(TwoWindowFixture, TemplatesMadeOnALoaderThreadWhileTheRenderThreadUsesTheTables)
{
    // A loader thread creates and destroys templates through its own resource contexts,
    // which the render thread (this one) executes; meanwhile the render thread looks
    // targets up, lists a window's targets and adds windows (so the window table grows).
    std::mutex handover_mutex;
    std::vector<RenderResourceContext *> handed;
    // Set by the loader once its last context has been executed and released, which ends the
    // render thread's loop.
    std::atomic<bool> done{false};
    std::thread loader([&] {
        std::vector<std::unique_ptr<RenderTarget>> templates;
        for (u32 round = 0; round < 60; ++round) {
            for (u32 phase = 0; phase < 2; ++phase) {
                // Phase 0 files eight new templates and phase 1 releases every one filed in the
                // round, so no round leaves a template behind.
                RenderResourceContext *rc = device.alloc_resource_context();
                if (phase == 0) {
                    for (u32 i = 0; i < 8; ++i) {
                        templates.push_back(std::make_unique<RenderTarget>(a));
                        templates.back()->description = {1, 0, 16, 16, 1, 1};
                        rc->create_resource(templates.back().get());
                    }
                } else {
                    for (auto &t : templates)
                        rc->release_resource(t.get());
                }
                // The event is raised before the hand-over, so the render thread's
                // set_event(false) after executing the context always comes after this raise.
                rc->set_event(true);
                {
                    std::lock_guard<std::mutex> lock(handover_mutex);
                    handed.push_back(rc);
                }
                rc->wait();
                device.release_resource_context(rc);
            }
            // The RenderTarget objects are destroyed only after the context that released them was
            // executed and waited for.
            templates.clear();
        }
        done = true;
    });
    std::vector<std::unique_ptr<BackBufferWrapper>> windows;
    Array<RenderTarget *> list(a);
    // The loader waits for each context, so when it is done every one was executed.
    for (u32 turn = 0; !done.load(); ++turn) {
        list.clear();
        device.render_target_list(list, 0);
        // Even while the loader files and drops templates and windows are added, window 0's list
        // must hold only window 0's targets.
        for (RenderTarget *t : list)
            EXPECT_EQ(t->window_index, 0u);
        EXPECT_EQ(device.render_target(device.back_buffer_key(), 0), &back_buffers[0]);
        // Every eighth turn adds a window, up to 12 of them with swap-chain indices 3 to 14, so
        // the window table grows during the run.
        if (turn % 8 == 0 && windows.size() < 12) {
            windows.push_back(std::make_unique<BackBufferWrapper>(a, u32(windows.size() + 3)));
            windows.back()->description = {0, 0, 64, 64, 1, 1};
            device.add_window_targets(windows.back()->swap_chain_index(), windows.back().get());
        }
        std::vector<RenderResourceContext *> ready;
        {
            std::lock_guard<std::mutex> lock(handover_mutex);
            // Swapping the list out under the lock lets the contexts execute without holding it,
            // so the loader can hand over its next context meanwhile.
            ready.swap(handed);
        }
        for (RenderResourceContext *rc : ready) {
            device.update_resources(1, &rc);
            rc->set_event(false);
        }
    }
    loader.join();
    for (const auto &window : windows)
        device.remove_window_targets(window->swap_chain_index());
    EXPECT_EQ(device.template_count(), 0u);
    list.clear();
    device.render_target_list(list, 0);
    EXPECT_EQ(list.size(), 1u) << "only the back buffer is left";
    EXPECT_TRUE(device.errors().empty()) << device.errors().front();
}

TEST(RenderDevice, SteadyFramesAllocateNothing)
{
    // The device allocates through this recording allocator; the layer config uses the default
    // allocator, so its allocations are not counted.
    test::RecordingAllocator counting;
    {
        RecordingRenderDevice device(counting);
        // Frames are not kept, so the recording device's history does not grow with each frame.
        device.set_keep_frames(false);
        LayerConfig config(default_allocator());
        config.layers.push_back(Layer{});
        ASSERT_TRUE(make_layer_key(0, &config.layers[0].key));
        ShaderPassKeys passes[2];
        ASSERT_TRUE(make_pass_bits(config.layers[0].key, 0, false, &passes[0].sort_bits[0]));
        ASSERT_TRUE(make_pass_bits(config.layers[0].key, 1, false, &passes[1].sort_bits[0]));
        ShaderSlotEntry slot;
        slot.passes = passes;
        slot.pass_count = 2;
        const GeometryBinding binding{5, 0x05000001u};
        RenderBatch batch;
        batch.bindings = &binding;
        batch.binding_count = 1;

        auto frame = [&](u32 frame_index) {
            RenderContext *contexts[4];
            // Each frame takes four contexts, fills each with one clear segment and 300 batches,
            // dispatches them and releases them to the pool.
            for (RenderContext *&c : contexts) {
                c = device.alloc_render_context();
                c->bind_layer_config(&config, nullptr);
                c->begin_segment(config.layers[0].key);
                c->clear(clear_flags::color);
                c->end_segment();
                for (u32 i = 0; i < 300; ++i) {
                    // The depth changes from frame to frame (i = 1 gives 922 in frame 3 and 923 in
                    // frame 4), so each frame sorts a different order of the same number of
                    // entries.
                    batch.sort_depth = f32((i * 7919 + frame_index) % 1000);
                    c->render_batch(batch, slot, 0);
                }
            }
            device.dispatch(4, contexts);
            for (RenderContext *c : contexts)
                device.release_render_context(c);
        };
        // Three warm-up frames let pools and arrays reach the size a frame needs before counting
        // starts.
        for (u32 i = 0; i < 3; ++i)
            frame(i);
        const u64 warm = counting.allocate_calls();
        for (u32 i = 3; i < 10; ++i)
            frame(i);
        EXPECT_EQ(counting.allocate_calls(), warm) << "a steady frame allocates nothing";
    }
    // After the device is destroyed, every block it took from the allocator has been given back.
    EXPECT_EQ(counting.live_count(), 0u);
}

} // namespace
} // namespace tallow
