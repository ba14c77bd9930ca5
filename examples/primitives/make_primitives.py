#!/usr/bin/env python3
"""Writes the primitive mesh units of this folder (units/*.unit) as unit sources.

Each unit is one node ("root") and one mesh ("body") whose geometry fits the 1 m cube
around the node's origin, z up: the same size as a `box = [0.5 0.5 0.5]` mesh. Vertices
carry a position, a texture coordinate and a normal, in that order; triangles are wound
counter-clockwise seen from outside, as the engine's own box meshes are. The mesh's one
material slot has the unit's name: a unit "units/sphere" draws with the material "sphere"
of the "material" resource "units/sphere" (units/sphere.material).

    python3 make_primitives.py            # rewrites units/*.unit beside this script
    python3 make_primitives.py --segments 32

Change the sizes or the number of segments here and run it again; the files it writes
are plain unit sources (docs/data_formats.md, "Meshes").
"""

import argparse
import math
import os

HERE = os.path.dirname(os.path.abspath(__file__))


def number(v):
    text = f"{v:.5f}".rstrip("0").rstrip(".")
    return "0" if text in ("-0", "") else text


class Mesh:
    def __init__(self):
        self.vertices = []  # (position, texcoord, normal)
        self.triangles = []

    def vertex(self, p, uv, n):
        self.vertices.append((p, uv, n))
        return len(self.vertices) - 1

    def triangle(self, a, b, c):
        self.triangles.append((a, b, c))

    def quad(self, a, b, c, d):
        """a b c d counter-clockwise seen from outside."""
        self.triangle(a, b, c)
        self.triangle(a, c, d)


def ring(segments, j):
    """The unit direction at j segments around z; the seam repeats the first exactly."""
    a = 2.0 * math.pi * (j % segments) / segments
    return math.cos(a), math.sin(a)


def lathe(mesh, profile, segments):
    """Turns a profile about z: points (r, z, nr, nz, v) from the bottom up. Points of
    radius 0 (the poles, a cone's tip) get one triangle per segment, not a flattened quad."""
    rows = []
    for r, z, nr, nz, v in profile:
        row = []
        # A tip has one vertex per segment, its texel between the segment's two edges; a
        # ring one more than its segments, the last on the first's place (the seam).
        for j in range(segments if r == 0 else segments + 1):
            c, s = ring(segments, j + 0.5 if r == 0 else j)
            u = (j + 0.5 if r == 0 else j) / segments
            row.append(mesh.vertex((r * c, r * s, z), (u, v), (nr * c, nr * s, nz)))
        rows.append((r, row))
    for (r0, low), (r1, high) in zip(rows, rows[1:]):
        for j in range(segments):
            if r0 == 0:
                mesh.triangle(low[j], high[j + 1], high[j])
            elif r1 == 0:
                mesh.triangle(low[j], low[j + 1], high[j])
            else:
                mesh.quad(low[j], low[j + 1], high[j + 1], high[j])


def disc(mesh, radius, z, up, segments):
    """A flat cap at height z facing +z (up) or -z, mapped flat onto the texture."""
    nz = 1.0 if up else -1.0
    centre = mesh.vertex((0.0, 0.0, z), (0.5, 0.5), (0.0, 0.0, nz))
    edge = []
    for j in range(segments):
        c, s = ring(segments, j)
        edge.append(mesh.vertex((radius * c, radius * s, z), (0.5 + 0.5 * c, 0.5 + 0.5 * s), (0.0, 0.0, nz)))
    for j in range(segments):
        a, b = edge[j], edge[(j + 1) % segments]
        if up:
            mesh.triangle(centre, a, b)
        else:
            mesh.triangle(centre, b, a)


def sphere(segments, rings, radius=0.5):
    mesh = Mesh()
    profile = []
    for i in range(rings + 1):
        t = math.pi * i / rings  # from the bottom pole up
        nr, nz = math.sin(t), -math.cos(t)
        profile.append((radius * nr if 0 < i < rings else 0.0, radius * nz, nr, nz, i / rings))
    lathe(mesh, profile, segments)
    return mesh


def cylinder(segments, radius=0.5, height=1.0):
    mesh = Mesh()
    h = height / 2
    lathe(mesh, [(radius, -h, 1.0, 0.0, 0.0), (radius, h, 1.0, 0.0, 1.0)], segments)
    disc(mesh, radius, -h, False, segments)
    disc(mesh, radius, h, True, segments)
    return mesh


def cone(segments, radius=0.5, height=1.0):
    mesh = Mesh()
    h = height / 2
    slant = math.hypot(radius, height)
    nr, nz = height / slant, radius / slant
    lathe(mesh, [(radius, -h, nr, nz, 0.0), (0.0, h, nr, nz, 1.0)], segments)
    disc(mesh, radius, -h, False, segments)
    return mesh


def capsule(segments, rings, radius=0.25, height=0.5):
    """Standing on z: a cylinder of `height` between two half balls of `radius`."""
    mesh = Mesh()
    h = height / 2
    total = height + 2 * radius
    profile = []
    half = rings // 2
    for i in range(half + 1):  # the lower half ball, pole first
        t = (math.pi / 2) * i / half
        nr, nz = math.sin(t), -math.cos(t)
        z = -h + radius * nz
        profile.append((radius * nr if i > 0 else 0.0, z, nr, nz, (z + total / 2) / total))
    for i in range(half + 1):  # the upper half ball, from its equator to the pole
        t = (math.pi / 2) * i / half
        nr, nz = math.cos(t), math.sin(t)
        z = h + radius * nz
        profile.append((radius * nr if i < half else 0.0, z, nr, nz, (z + total / 2) / total))
    lathe(mesh, profile, segments)
    return mesh


def ramp(width=1.0, depth=1.0, height=1.0):
    """A wedge on the cube's floor, rising towards +y: its slope climbs `height` over `depth`."""
    mesh = Mesh()
    x, y, z = width / 2, depth / 2, height / 2
    slope = math.hypot(depth, height)
    up = (0.0, -height / slope, depth / slope)

    def face(points, normal, uvs):
        return [mesh.vertex(p, uv, normal) for p, uv in zip(points, uvs)]

    square = [(0, 0), (1, 0), (1, 1), (0, 1)]
    mesh.quad(*face([(-x, y, -z), (x, y, -z), (x, -y, -z), (-x, -y, -z)], (0.0, 0.0, -1.0), square))  # floor
    mesh.quad(*face([(x, y, -z), (-x, y, -z), (-x, y, z), (x, y, z)], (0.0, 1.0, 0.0), square))  # back wall
    mesh.quad(*face([(-x, -y, -z), (x, -y, -z), (x, y, z), (-x, y, z)], up, square))  # slope
    mesh.triangle(*face([(x, -y, -z), (x, y, -z), (x, y, z)], (1.0, 0.0, 0.0), [(0, 0), (1, 0), (1, 1)]))
    mesh.triangle(*face([(-x, y, -z), (-x, -y, -z), (-x, y, z)], (-1.0, 0.0, 0.0), [(0, 0), (1, 0), (0, 1)]))
    return mesh


def write(name, mesh, about, actor):
    lines = [
        "// Written by make_primitives.py; change the script and run it again rather than this file.",
        f"// {about}",
        "// The mesh draws with the material \"" + name + "\" of units/" + name + ".material. For physics, add:",
    ]
    lines += ["//     " + line for line in actor]
    lines += [
        'nodes = [ { name = "root" } ]',
        "meshes = [ {",
        '    name = "body" node = "root"',
        "    geometry = {",
        '        channels = [ "position" "texcoord" "normal" ]',
        "        vertices = [",
    ]
    for p, uv, n in mesh.vertices:
        lines.append("            " + " ".join(number(v) for v in (*p, *uv, *n)))
    lines.append("        ]")
    lines.append("        indices = [")
    for a, b, c in mesh.triangles:
        lines.append(f"            {a} {b} {c}")
    lines.append("        ]")
    lines.append(f'        materials = [ "{name}" ]')
    lines.append(f'        batches = [ {{ material = "{name}" }} ]')
    lines.append("    }")
    lines.append("} ]")
    with open(os.path.join(HERE, "units", name + ".unit"), "w", newline="\n") as f:
        f.write("\n".join(lines) + "\n")


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--segments", type=int, default=24, help="segments around z (default 24)")
    parser.add_argument("--rings", type=int, default=12, help="rings from pole to pole (default 12)")
    args = parser.parse_args()
    s, r = max(3, args.segments), max(2, args.rings + args.rings % 2)
    os.makedirs(os.path.join(HERE, "units"), exist_ok=True)
    shape = '    shapes = [ { kind = "%s" material = "wood" template = "solid" parameters = [%s]%s } ] } ]'
    write("sphere", sphere(s, r), "A ball of radius 0.5.",
          ['actors = [ { name = "body" node = "root" template = "dynamic"', shape % ("sphere", "0.5", "")])
    hull = '    shapes = [ { kind = "convex_mesh" material = "wood" template = "solid" mesh = "body" } ] } ]'
    write("cylinder", cylinder(s), "A cylinder of radius 0.5 and height 1, standing on z.",
          ['actors = [ { name = "body" node = "root" template = "dynamic"   // the hull of its mesh', hull])
    write("cone", cone(s), "A cone of radius 0.5 and height 1, its tip up.",
          ['actors = [ { name = "body" node = "root" template = "dynamic"   // the hull of its mesh', hull])
    write("capsule", capsule(s, r), "A capsule 1 m tall: a cylinder 0.5 high between half balls of radius 0.25.",
          ['actors = [ { name = "body" node = "root" template = "dynamic"   // capsule shapes lie along y: turned up',
           shape % ("capsule", "0.25 0.5", " rotation = [0.70711 0 0 0.70711]")])
    write("ramp", ramp(), "A wedge 1 m wide, rising 1 m over 1 m towards +y (a 45 degree slope).",
          ['actors = [ { name = "body" node = "root" template = "static"   // a wedge: the hull of its mesh', hull])


if __name__ == "__main__":
    main()
