#!/usr/bin/env python3
"""Fails when two different definitions of one class name meet in one program.

The linker keeps one definition of each name and drops the others without a word, so two classes of one name in
two parts of the program make one part's code run on the other's objects. Given the object files and static
libraries a program is linked from (built with debug information), this reads every type that our code defines at
namespace scope and fails when one qualified name has definitions of different shape (declaring line or size).
"""
import collections
import re
import subprocess
import sys

TYPE_TAGS = ("DW_TAG_class_type", "DW_TAG_structure_type", "DW_TAG_union_type", "DW_TAG_enumeration_type")
ENTRY = re.compile(r"^\s*<(\d+)><[0-9a-f]+>: Abbrev Number: \d+ \((DW_TAG_\w+)\)")
ATTR = re.compile(r"^\s*<[0-9a-f]+>\s+(DW_AT_\w+)\s*:\s*(.*)$")


def entries(path):
    """Yields (depth, tag, attributes) for each debug entry of a file, down to depth 4."""
    proc = subprocess.Popen(["readelf", "--wide", "--debug-dump=info", "--dwarf-depth=4", path],
                            stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, text=True, errors="replace")
    current = None
    for line in proc.stdout:
        m = ENTRY.match(line)
        if m:
            if current:
                yield current
            current = (int(m.group(1)), m.group(2), {})
            continue
        if current is not None:
            a = ATTR.match(line)
            if a:
                value = a.group(2).strip()
                # "(strp) (offset: 0x50826): marrobel", "(data1) 11", "(indirect string, offset: 0x1): x"
                if "offset: " in value and "): " in value:
                    value = value.rsplit("): ", 1)[-1]
                elif value.startswith("("):
                    value = value.split(") ", 1)[-1]
                current[2][a.group(1)] = value
    if current:
        yield current
    proc.wait()


def definitions(path, found):
    scope = []  # names of the enclosing namespaces and types, by depth
    for depth, tag, attrs in entries(path):
        del scope[max(depth - 1, 0):]
        name = attrs.get("DW_AT_name")
        while len(scope) < depth - 1:
            scope.append(None)
        if tag == "DW_TAG_namespace" or tag in TYPE_TAGS:
            scope.append(name)
        else:
            scope.append(None)
        if tag not in TYPE_TAGS or not name or "DW_AT_declaration" in attrs:
            continue
        outer = scope[:-1]
        if not outer or outer[0] != "marrobel" or None in outer:
            continue  # not ours, or inside an unnamed namespace (internal linkage)
        if "<lambda(" in name:
            # Debug information names every closure type of one signature in one function alike, so two
            # instantiations over two different lambdas would look like one name defined twice.
            continue
        qualified = "::".join(outer + [name])
        shape = (attrs.get("DW_AT_decl_line", "?"), attrs.get("DW_AT_byte_size", "?"))
        found[qualified][shape].add(path)


def main():
    paths = [p for p in sys.argv[1:] if p]
    if not paths:
        print("usage: odr_guard.py OBJECT_OR_ARCHIVE...", file=sys.stderr)
        return 2
    found = collections.defaultdict(lambda: collections.defaultdict(set))
    for path in paths:
        definitions(path, found)
    if not found:
        print("odr guard: no types of ours found; the objects need debug information (-g)", file=sys.stderr)
        return 2
    clashes = {name: shapes for name, shapes in found.items() if len(shapes) > 1}
    if not clashes:
        print(f"odr guard: {len(found)} types of ours, one definition each")
        return 0
    print(f"odr guard: {len(clashes)} names with more than one definition:")
    for name, shapes in sorted(clashes.items()):
        print(f"  {name}")
        for (line, size), where in shapes.items():
            print(f"      line {line}, {size} bytes: {', '.join(sorted(where))}")
    return 1


if __name__ == "__main__":
    sys.exit(main())
