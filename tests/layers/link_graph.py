#!/usr/bin/env python3
"""Fails when the project's static libraries depend on each other in a cycle.

Library A depends on B when A leaves undefined a symbol that B defines. With no
cycle the archives link in one order with any linker, and every component can
be linked and tested with the components below it alone.

usage: link_graph.py ARCHIVE...
"""
import os
import subprocess
import sys


def symbols(archive):
    """The global symbols an archive defines, and those it needs from outside."""
    out = subprocess.run(["nm", "-g", "--format=posix", archive],
                         capture_output=True, text=True, check=True).stdout
    defined, undefined = set(), set()
    for line in out.splitlines():
        fields = line.split()
        if len(fields) < 2 or fields[0].endswith(":"):
            continue
        name, kind = fields[0], fields[1]
        if kind == "U":
            undefined.add(name)
        elif kind not in ("w", "v"):
            defined.add(name)
    return defined, undefined - defined


def edges_of(archives):
    info = {name: symbols(path) for name, path in archives.items()}
    owners = {}
    for name, (defined, _) in info.items():
        for sym in defined:
            owners.setdefault(sym, set()).add(name)
    edges = {name: {} for name in info}
    for name, (_, undefined) in info.items():
        for sym in undefined:
            for owner in owners.get(sym, ()):
                if owner != name:
                    edges[name].setdefault(owner, []).append(sym)
    return edges


def cycles(edges):
    """Strongly connected components of more than one library (Tarjan)."""
    index, low, stack, on_stack, found = {}, {}, [], set(), []

    def visit(v):
        index[v] = low[v] = len(index)
        stack.append(v)
        on_stack.add(v)
        for w in edges[v]:
            if w not in index:
                visit(w)
                low[v] = min(low[v], low[w])
            elif w in on_stack:
                low[v] = min(low[v], index[w])
        if low[v] == index[v]:
            component = []
            while True:
                w = stack.pop()
                on_stack.discard(w)
                component.append(w)
                if w == v:
                    break
            if len(component) > 1:
                found.append(sorted(component))

    sys.setrecursionlimit(10000)
    for v in sorted(edges):
        if v not in index:
            visit(v)
    return found


def main(paths):
    archives = {}
    for path in paths:
        name = os.path.basename(path)
        name = name[3:] if name.startswith("lib") else name
        archives[name.removesuffix(".a")] = path
    edges = edges_of(archives)
    found = cycles(edges)
    print(f"{len(archives)} libraries, {sum(map(len, found))} in cycles")
    for component in found:
        print("cycle:", " ".join(component))
        members = set(component)
        for a in component:
            for b in sorted(set(edges[a]) & members):
                shown = ", ".join(sorted(edges[a][b])[:4])
                print(f"  {a} -> {b}: {shown}")
    return 1 if found else 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
