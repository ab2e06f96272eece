#!/usr/bin/env python3
"""Fails when the project's libraries or source folders depend on each other in a cycle, or when
a source folder includes a folder whose library it does not link.

    scripts/check-layers.py <configured build folder>

The link graph comes from `cmake --graphviz` of the build folder; the include graph from the
`#include "<folder>/..."` lines under src/. Headers that are interfaces with no library code
behind them (the shell's application handle and configuration records) may be included
without linking their folder's library.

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
# Interface headers: plain declarations whose implementation the program links elsewhere.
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


def include_graph():
    folders = {p.name for p in SRC.iterdir() if p.is_dir()}
    graph = {f: set() for f in folders}
    edges = []
    for path in sorted(SRC.rglob("*")):
        if path.suffix not in (".h", ".cpp") or not path.is_file():
            continue
        group = path.relative_to(SRC).parts[0]
        for line_no, line in enumerate(path.read_text(errors="replace").splitlines(), 1):
            m = re.match(r'\s*#\s*include\s+"([^"/]+)/([^"]+)"', line)
            if m and m.group(1) in folders and m.group(1) != group:
                graph[group].add(m.group(1))
                edges.append((group, m.group(1), f"{m.group(1)}/{m.group(2)}",
                              f"{path.relative_to(ROOT)}:{line_no}"))
    return graph, edges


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
    includes, edges = include_graph()
    failures = []
    if cycle := find_cycle(links):
        failures.append("library cycle: " + " -> ".join(cycle))
    if cycle := find_cycle(includes):
        failures.append("include cycle between source folders: " + " -> ".join(cycle))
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
    print(f"check-layers: {len(links)} libraries, no cycle, every include follows the links, "
          "no SQL above the services")


if __name__ == "__main__":
    main()
