/*
 * Owns one physics layer SDK, built by a MakeLayer factory over a per-thread counting trace
 * allocator, with layer reports sent to PhysicsOutputStream, which logs them and counts errors.
 * Worlds are made and released through it. The last SDK made is what current_physics_sdk returns,
 * until it is destroyed or another is made.
 */
#include "physics/physics_sdk.h"

#include "foundation/fatal_error.h"
#include "foundation/log.h"
#include "foundation/memory/allocator.h"
#include "physics/physics_world.h"

#include <cstring>

namespace tallow {

namespace {

PhysicsSdk *g_current = nullptr;

} // namespace

void PhysicsOutputStream::report_error(u32 code, const char *message, const char *file, int line)
{
    // This one layer message is dropped, neither logged nor counted.
    if (message && strcmp(message, "createActor: Dynamic triangle mesh instantiated!") == 0)
        return;
    // Debug warnings go to the log only and do not raise the error count.
    if (code == px::error_debug_warning) {
        log_message("PhysX", "PhysX: %s %s %i", message ? message : "", file ? file : "", line);
        return;
    }
    ++_errors;
    log_message("physics", "physics error %u: %s (%s:%i)", code, message ? message : "", file ? file : "", line);
}

PhysicsSdk::PhysicsSdk(Allocator &allocator, ThreadPool *thread_pool, MakeLayer make)
    : _allocator("physics_sdk", allocator, TraceAllocator::Counting::PerThread), _thread_pool(thread_pool), _sdk(make(_allocator, &_output))
{
}

PhysicsSdk::~PhysicsSdk()
{
    px::release_sdk(_sdk);
    if (g_current == this)
        g_current = nullptr;
}

PhysicsWorld *PhysicsSdk::create_world(World *world)
{
    // A world whose scene cannot be made is deleted here, so callers get either a world with a
    // scene or null.
    PhysicsWorld *w = make_new<PhysicsWorld>(_allocator, _allocator, *this, world);
    if (w && !w->create_scene()) {
        delete_with_allocator(_allocator, w);
        return nullptr;
    }
    return w;
}

void PhysicsSdk::destroy_world(PhysicsWorld *world)
{
    if (world)
        world->destroy_pending();
    delete_with_allocator(_allocator, world);
}

PhysicsSdk *create_physics_sdk_with(Allocator &allocator, ThreadPool *thread_pool, PhysicsSdk::MakeLayer make)
{
    PhysicsSdk *s = make_new<PhysicsSdk>(allocator, allocator, thread_pool, make);
    // A factory that made no layer counts as failure: the SDK object is released before
    // fatal_error is called.
    if (!s || !s->has_sdk()) {
        delete_with_allocator(allocator, s);
        fatal_error("%s", physics_sdk_failed_text);
    }
    g_current = s;
    return s;
}

PhysicsSdk *create_physics_sdk(Allocator &allocator, ThreadPool *thread_pool)
{
    return create_physics_sdk_with(allocator, thread_pool, px::create_bullet_sdk);
}

void release_physics_sdk(Allocator &allocator, PhysicsSdk *sdk) { delete_with_allocator(allocator, sdk); }

PhysicsSdk *current_physics_sdk() { return g_current; }

} // namespace tallow
