// Triangle meshes collide as one surface. Bullet meets a mesh triangle by triangle, so a
// body sliding over the shared edge of two flat (or gently bent) triangles can find a contact
// on the edge of the next one, whose normal points sideways or up its side: a box catches,
// rises and tips over where a level's floor has a seam. When a mesh is made, Bullet's
// internal-edge utility notes the angle at each of its edges; a contact near an edge between
// triangles that meet flat or bent inwards then takes the triangle's own normal, and one near
// an outward bend is held within the bend. Both faces of a triangle collide, so a contact on
// a triangle's back face is mended the same way from behind.
#include "platform/physics/physics_bullet_internal.h"

#include <BulletCollision/CollisionDispatch/btCollisionObjectWrapper.h>
#include <BulletCollision/CollisionDispatch/btInternalEdgeUtility.h>

namespace tallow::px::bullet {

namespace {

constexpr int adjust_flags = BT_TRIANGLE_CONCAVE_DOUBLE_SIDED | BT_TRIANGLE_CONVEX_DOUBLE_SIDED;

/// Mends a point whose side B is a mesh triangle (`mesh` its wrapper, `other` the body's).
void mend_on_b(btManifoldPoint &p, const btCollisionObjectWrapper *mesh, const btCollisionObjectWrapper *other, int part,
               int index)
{
    // The utility finds the mesh's edge angles through the collision object's own shape;
    // a mesh among an actor's shapes (a compound's child) is shown to it through a stand-in
    // object whose shape is that mesh.
    const btCollisionObjectWrapper *parent = mesh->m_parent;
    if (!parent || parent->getCollisionShape()->getShapeType() != TRIANGLE_MESH_SHAPE_PROXYTYPE)
        return;
    if (mesh->getCollisionObject()->getCollisionShape() == parent->getCollisionShape()) {
        btAdjustInternalEdgeContacts(p, mesh, other, part, index, adjust_flags);
    } else {
        thread_local btCollisionObject stand_in;
        stand_in.setCollisionShape(const_cast<btCollisionShape *>(parent->getCollisionShape()));
        btCollisionObjectWrapper shown(parent, mesh->getCollisionShape(), &stand_in, mesh->getWorldTransform(), part,
                                       index);
        btAdjustInternalEdgeContacts(p, &shown, other, part, index, adjust_flags);
    }
}

bool on_contact_added(btManifoldPoint &p, const btCollisionObjectWrapper *w0, int part0, int index0,
                      const btCollisionObjectWrapper *w1, int part1, int index1)
{
    if (w1->getCollisionShape()->getShapeType() == TRIANGLE_SHAPE_PROXYTYPE) {
        mend_on_b(p, w1, w0, part1, index1);
    } else if (w0->getCollisionShape()->getShapeType() == TRIANGLE_SHAPE_PROXYTYPE) {
        // The mesh is side A: the point is turned round for the utility and back again.
        std::swap(p.m_localPointA, p.m_localPointB);
        std::swap(p.m_positionWorldOnA, p.m_positionWorldOnB);
        p.m_normalWorldOnB = -p.m_normalWorldOnB;
        mend_on_b(p, w0, w1, part0, index0);
        std::swap(p.m_localPointA, p.m_localPointB);
        std::swap(p.m_positionWorldOnA, p.m_positionWorldOnB);
        p.m_normalWorldOnB = -p.m_normalWorldOnB;
    }
    return false; // friction and restitution are the contact solver's
}

} // namespace

void note_inner_edges(Mesh &mesh)
{
    if (mesh.kind != CookedMeshKind::Triangles || !mesh.shape)
        return;
    mesh.edges = new btTriangleInfoMap();
    btGenerateInternalEdgeInfo(static_cast<btBvhTriangleMeshShape *>(mesh.shape), mesh.edges);
}

void set_up_mesh_contacts() { gContactAddedCallback = on_contact_added; }

void mend_mesh_contacts(btCollisionObject &object)
{
    object.setCollisionFlags(object.getCollisionFlags() | btCollisionObject::CF_CUSTOM_MATERIAL_CALLBACK);
}

} // namespace tallow::px::bullet
