#pragma once
// The Bullet backend's rigid body: Bullet's, with damping and sleeping by the rules of the SDK
// our layer stands in for, which the step (physics_bullet_tasks.h) applies to every body of a
// scene, on the serial and on the split step alike.
//
// Damping d is a coefficient: dv/dt = -d v, for any d >= 0 (Bullet's own is a fraction lost
// per second, clamped to 1). Each sub-step multiplies the velocities by e^(-d dt) before the
// solve, and the body's gravity is scaled by (1 - e^(-d dt)) / (d dt): the sub-step then
// gives the exact solution of dv/dt = g - d v, so a body falls at g / d however large d is.
//
// Sleeping: a body is slow while its linear speed is below the scene's sleep linear velocity
// and its angular speed below its sleep angular velocity (or, with the energy test, while its
// kinetic energy per kilogram is below the sleep energy); with filtered sleep velocities, the
// speeds tested are the velocities smoothed over sleep_filter_s. A body slow for the wake
// time (to the sub-step) asks to sleep; its island sleeps once all its bodies ask (Bullet's
// island rule). Bullet's deactivation time counts the time spent slow, so its own wake-ups
// (activate, a touch from an awake body) start the count again.
//
//   auto *body = new Body(info);                 // Bullet's damping in `info` is ignored
//   body->set_damping(0.5f, 0.05f, sub_step_s);  // what Actor.linear_damping reads back
//   body->set_sleep_flags(body_energy_sleep_test);
//   world.addRigidBody(body); body->setGravity(gravity * body->gravity_scale());
//
// Every rigid body a SplitWorld holds is a Body. Each body's rules read and write only that
// body, so the step may run them on any thread.
#include "platform/physics/physics_layer.h"

#include <btBulletDynamicsCommon.h>

namespace tallow::px::bullet {

/// The scene-wide sleep settings (SceneDesc's), as the step reads them.
struct SleepRules {
    f32 linear2 = 0.15f * 0.15f;  // (m/s)^2
    f32 angular2 = 0.14f * 0.14f; // (rad/s)^2
    f32 energy = 0.005f;          // J/kg
    f32 wake_s = 0.4f;            // slow this long, a body asks to sleep
};

/// Filtered sleep velocities follow the velocities with this time constant.
constexpr f32 sleep_filter_s = 0.1f;

class Body final : public btRigidBody {
  public:
    explicit Body(const btRigidBodyConstructionInfo &info);

    /// Coefficients d >= 0 (a value below zero or not finite is taken as 0), for sub-steps
    /// of `sub_step_s`.
    void set_damping(f32 linear, f32 angular, f32 sub_step_s);
    f32 linear_damping() const { return _linear_damping; }
    f32 angular_damping() const { return _angular_damping; }
    /// What the world's gravity is scaled by on this body (1 without linear damping).
    f32 gravity_scale() const { return _gravity_scale; }
    /// Multiplies the velocities by e^(-d dt).
    void damp(btScalar dt);

    /// BodyFlag bits body_filter_sleep_velocity and body_energy_sleep_test.
    void set_sleep_flags(u32 flags);
    u32 sleep_flags() const { return _sleep_flags; }
    /// Counts the time the body has been slow, then moves its activation state on as
    /// Bullet's own pass does (asks to sleep, or is active again).
    void settle(btScalar dt, const SleepRules &rules);
    /// Keeps the body awake for at least `seconds` more, slow or not.
    void keep_awake(f32 seconds, const SleepRules &rules);

    /// Where the world keeps it among its moving bodies (-1: not there), so that taking it
    /// out needs no search of that list.
    int moving_index = -1;

  private:
    bool slow(btScalar dt, const SleepRules &rules);

    f32 _linear_damping = 0, _angular_damping = 0;
    f32 _linear_factor = 1, _angular_factor = 1; // per sub-step of _damping_dt
    f32 _damping_dt = 0;
    f32 _gravity_scale = 1;
    u32 _sleep_flags = 0;
    btVector3 _filtered_linear{0, 0, 0}, _filtered_angular{0, 0, 0};
};

} // namespace tallow::px::bullet
