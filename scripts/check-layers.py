#!/usr/bin/env python3
"""Fails when the project's libraries or source folders depend on each other in a cycle, or when
a source folder includes a folder whose library it does not link.

    scripts/check-layers.py <configured build folder>

The link graph comes from `cmake --graphviz` of the build folder; the include graph from the
`#include "<folder>/..."` lines under src/. Headers that are interfaces with no library code
behind them (the shell's application handle and configuration records) may be included
without linking their folder's library.

Subfolders count as well: `app_service/pools` and `app_service/step2`, or `wqb/session` and
`wqb/client`, live in one library, yet one of them must sit below the other, so a cycle
between subfolders (or between a subfolder and its parent folder's own files) fails too.
`python3 tests/scripts/check_layers_test.py` shows it failing on made-up trees.

It also fails on SQL in the folders above the services (src/app_state, src/commands, src/lib):
they call the stores' operations, so that every statement lives next to the records it reads.
"""
import re
import subprocess
import sys
import tempfile
from pathlib import Path

ROOT = Path(__file__).resolve().parent.parent
SRC = ROOT / "src"
# Headers a folder may include without linking their library: plain declarations whose code
# the program links elsewhere, and shell/assets.h, whose records and constants src/lib uses.
INTERFACE_HEADERS = {"shell/app_handle.h", "shell/shell.h", "shell/assets.h",
                     "notifications/notification_sink.h"}
# Folders that hold no SQL, and what counts as SQL there: a statement keyword in a string
# literal, or a statement prepared or run on a connection.
NO_SQL_FOLDERS = ("app_state", "commands", "lib")
SQL_LITERAL = re.compile(r'"[^"]*\b(SELECT|INSERT INTO|UPDATE \w+ SET|DELETE FROM|CREATE TABLE|'
                         r'CREATE INDEX|ALTER TABLE|PRAGMA|BEGIN IMMEDIATE|COMMIT|ROLLBACK)\b')
SQL_CALL = re.compile(r'(\.|->)(prepare|exec)\s*\(')


def link_graph(build_dir):
    with tempfile.TemporaryDirectory() as tmp:
        dot = Path(tmp) / "deps.dot"
        subprocess.run(["cmake", f"--graphviz={dot}", str(build_dir)], check=True,
                       stdout=subprocess.DEVNULL)
        text = dot.read_text()
    names = dict(re.findall(r'"(node\d+)"\s*\[\s*label\s*=\s*"([^"]+)"', text))
    graph = {name: set() for name in names.values() if name.startswith("sy_")}
    for a, b in re.findall(r'"(node\d+)"\s*->\s*"(node\d+)"', text):
        if names[a] in graph and names[b] in graph:
            graph[names[a]].add(names[b])
    return graph


INCLUDE = re.compile(r'\s*#\s*include\s+"([^"]+)"')


def source_files():
    """(path relative to src/, text) of every source file under src/."""
    for path in sorted(SRC.rglob("*")):
        if path.suffix in (".h", ".cpp") and path.is_file():
            yield path.relative_to(SRC).as_posix(), path.read_text(errors="replace")


def folder_of(relative, folders):
    """The deepest folder of `folders` that holds the file `relative` ("wqb/client/alpha.h" is in
    "wqb/client"; "common/error.h" in "common")."""
    parts = relative.split("/")[:-1]
    for depth in range(len(parts), 0, -1):
        folder = "/".join(parts[:depth])
        if folder in folders:
            return folder
    return None


def include_graphs(files):
    """From (path relative to src/, text) pairs: the include graph of the top folders (the
    libraries) with its edges (folder, included folder, header, where), and the include graph
    of every folder that holds sources, subfolders included, with the line of one include for
    each of its arrows."""
    files = list(files)
    # A `detail/` folder holds the template bodies of its parent's headers: it is that folder.
    folders = {"/".join(rel.split("/")[:depth]) for rel, _ in files
               for depth in range(1, len(rel.split("/")))}
    folders = {f for f in folders if f.split("/")[-1] != "detail"}
    tops = {f for f in folders if "/" not in f}
    graph = {f: set() for f in tops}
    edges = []
    sub_graph = {f: set() for f in folders}
    sub_where = {}
    for rel, text in files:
        group = rel.split("/")[0]
        here = folder_of(rel, folders)
        for line_no, line in enumerate(text.splitlines(), 1):
            m = INCLUDE.match(line)
            if not m or "/" not in m.group(1):
                continue
            header = m.group(1)
            used = header.split("/")[0]
            if used not in tops:
                continue
            where = f"src/{rel}:{line_no}"
            if used != group:
                graph[group].add(used)
                edges.append((group, used, header, where))
            there = folder_of(header, folders)
            if here and there and there != here:
                sub_graph[here].add(there)
                sub_where.setdefault((here, there), where)
    return graph, edges, sub_graph, sub_where


def include_failures(files):
    """The include cycles of a tree given as (path relative to src/, text) pairs."""
    graph, _, sub_graph, sub_where = include_graphs(files)
    failures = []
    if cycle := find_cycle(graph):
        failures.append("include cycle between source folders: " + " -> ".join(cycle))
    else:
        # Every group of folders that include each other, each named once with the arrows that
        # tie it together.
        reach = {f: closure(sub_graph, f) for f in sub_graph}
        seen = set()
        for folder in sorted(sub_graph):
            group = sorted(f for f in reach[folder] if folder in reach[f])
            if not group or folder in seen:
                continue
            seen.update(group)
            arrows = ", ".join(f"{a} -> {b} at {sub_where[(a, b)]}" for a in group
                               for b in sorted(sub_graph[a]) if b in group)
            failures.append("include cycle between subfolders: " + " <-> ".join(group) +
                            f" ({arrows})")
    return failures


def sql_outside_stores():
    found = []
    for folder in NO_SQL_FOLDERS:
        for path in sorted((SRC / folder).rglob("*")):
            if path.suffix not in (".h", ".cpp") or not path.is_file():
                continue
            for line_no, line in enumerate(path.read_text(errors="replace").splitlines(), 1):
                if SQL_LITERAL.search(line) or SQL_CALL.search(line):
                    found.append(f"{path.relative_to(ROOT)}:{line_no}: SQL outside the stores "
                                 f"(call an operation of src/app_service or src/storage)")
    return found


def find_cycle(graph):
    state = {}
    stack = []

    def visit(node):
        state[node] = "open"
        stack.append(node)
        for nxt in sorted(graph.get(node, ())):
            if state.get(nxt) == "open":
                return stack[stack.index(nxt):] + [nxt]
            if nxt not in state:
                found = visit(nxt)
                if found:
                    return found
        stack.pop()
        state[node] = "done"
        return None

    for node in sorted(graph):
        if node not in state:
            found = visit(node)
            if found:
                return found
    return None


def closure(graph, start):
    seen, todo = set(), [start]
    while todo:
        for nxt in graph.get(todo.pop(), ()):
            if nxt not in seen:
                seen.add(nxt)
                todo.append(nxt)
    return seen


def main():
    if len(sys.argv) != 2:
        sys.exit(__doc__)
    links = link_graph(Path(sys.argv[1]))
    files = list(source_files())
    _, edges, _, _ = include_graphs(files)
    failures = []
    if cycle := find_cycle(links):
        failures.append("library cycle: " + " -> ".join(cycle))
    failures += include_failures(files)
    for group, used, header, where in edges:
        lib, used_lib = "sy_" + group, "sy_" + used
        if lib not in links or used_lib not in links or header in INTERFACE_HEADERS:
            continue
        if used_lib not in closure(links, lib):
            failures.append(f"{where}: {group} includes {header} but {lib} does not link "
                            f"{used_lib}")
    failures += sql_outside_stores()
    for failure in failures:
        print("check-layers:", failure, file=sys.stderr)
    if failures:
        sys.exit(1)
    print(f"check-layers: {len(links)} libraries, no cycle between libraries, folders or "
          "subfolders, every include follows the links, no SQL above the services")


if __name__ == "__main__":
    main()
