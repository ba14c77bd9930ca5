// The Bullet backend's rigid body with the SDK's damping and sleeping (the step's passes in
// physics_bullet_tasks.cpp apply them to every moving body).
#include "platform/physics/physics_bullet_body.h"

#include <cmath>

namespace tallow::px::bullet {

namespace {

btRigidBody::btRigidBodyConstructionInfo without_damping(btRigidBody::btRigidBodyConstructionInfo info)
{
    info.m_linearDamping = 0;
    info.m_angularDamping = 0;
    return info;
}

f32 coefficient(f32 d) { return std::isfinite(d) && d > 0 ? d : 0.0f; }

} // namespace

Body::Body(const btRigidBodyConstructionInfo &info) : btRigidBody(without_damping(info)) {}

void Body::set_damping(f32 linear, f32 angular, f32 sub_step_s)
{
    _linear_damping = coefficient(linear);
    _angular_damping = coefficient(angular);
    _damping_dt = sub_step_s;
    _linear_factor = f32(std::exp(-f64(_linear_damping) * sub_step_s));
    _angular_factor = f32(std::exp(-f64(_angular_damping) * sub_step_s));
    // The sub-step's gravity impulse that, after the damping, lands on the exact solution of
    // dv/dt = g - d v: v e^(-x) + (g / d)(1 - e^(-x)), x = d dt.
    const f64 x = f64(_linear_damping) * sub_step_s;
    _gravity_scale = x > 0 ? f32(-std::expm1(-x) / x) : 1.0f;
}

void Body::damp(btScalar dt)
{
    if (_linear_damping == 0 && _angular_damping == 0)
        return;
    const bool usual = dt == _damping_dt;
    setLinearVelocity(getLinearVelocity() * (usual ? _linear_factor : std::exp(-_linear_damping * dt)));
    setAngularVelocity(getAngularVelocity() * (usual ? _angular_factor : std::exp(-_angular_damping * dt)));
}

void Body::set_sleep_flags(u32 flags)
{
    const u32 wanted = flags & (body_filter_sleep_velocity | body_energy_sleep_test);
    if ((wanted & body_filter_sleep_velocity) && !(_sleep_flags & body_filter_sleep_velocity)) {
        // The filter starts from where the body is.
        _filtered_linear = getLinearVelocity();
        _filtered_angular = getAngularVelocity();
    }
    _sleep_flags = wanted;
}

bool Body::slow(btScalar dt, const SleepRules &rules)
{
    btVector3 v = getLinearVelocity(), w = getAngularVelocity();
    if (_sleep_flags & body_filter_sleep_velocity) {
        const btScalar k = 1 - std::exp(-dt / sleep_filter_s);
        _filtered_linear += (v - _filtered_linear) * k;
        _filtered_angular += (w - _filtered_angular) * k;
        v = _filtered_linear;
        w = _filtered_angular;
    }
    if ((_sleep_flags & body_energy_sleep_test) && getInvMass() > 0) {
        // Kinetic energy per kilogram: (v.v + w.(I w) / m) / 2, I on the body's own axes.
        const btVector3 local = w * getWorldTransform().getBasis();
        const btVector3 &inverse_inertia = getInvInertiaDiagLocal();
        btScalar turning = 0;
        for (int i = 0; i < 3; ++i)
            if (inverse_inertia[i] > 0)
                turning += local[i] * local[i] * getInvMass() / inverse_inertia[i];
        return btScalar(0.5) * (v.length2() + turning) < rules.energy;
    }
    return v.length2() < rules.linear2 && w.length2() < rules.angular2;
}

void Body::settle(btScalar dt, const SleepRules &rules)
{
    // Bullet's updateDeactivation and updateActivationState, with our test of slowness and
    // our wake time: the deactivation time counts the time spent slow.
    if (getActivationState() != ISLAND_SLEEPING && getActivationState() != DISABLE_DEACTIVATION) {
        if (slow(dt, rules)) {
            setDeactivationTime(getDeactivationTime() + dt);
        } else {
            setDeactivationTime(0);
            setActivationState(0);
        }
    }
    const int state = getActivationState();
    // Time is summed a sub-step at a time: half a sub-step short of the wake time is there.
    const bool wants = state != DISABLE_DEACTIVATION && !gDisableDeactivation &&
                       (state == ISLAND_SLEEPING || state == WANTS_DEACTIVATION ||
                        getDeactivationTime() >= rules.wake_s - btScalar(0.5) * dt);
    if (!wants) {
        if (state != DISABLE_DEACTIVATION)
            setActivationState(ACTIVE_TAG);
    } else if (isStaticOrKinematicObject()) {
        setActivationState(ISLAND_SLEEPING);
    } else {
        if (getActivationState() == ACTIVE_TAG)
            setActivationState(WANTS_DEACTIVATION);
        if (getActivationState() == ISLAND_SLEEPING) {
            setAngularVelocity(btVector3(0, 0, 0));
            setLinearVelocity(btVector3(0, 0, 0));
        }
    }
}

void Body::keep_awake(f32 seconds, const SleepRules &rules)
{
    activate(true);
    setDeactivationTime(rules.wake_s - seconds);
}

} // namespace tallow::px::bullet
