#!/usr/bin/env python3
"""Fails (exit 1) when a C/C++ file includes one of a higher layer.

The layers are read from the README's Layout section, from two lines:

    Layers: lib/platform < lib < records < runtime, crash < ...
    Apart: sim, guest, examples never include job, controller, harness

A file of a layer may include files of its own layer and of the layers
below it; the folders of an "Apart:" line never include the folders named
after "never include". Folders named on neither line (tests, fuzz, bench)
may include anything. A quoted include is taken as a path from the top of
the tree when its first part names a folder; anything else (a file beside
the includer, a system header) is not a layer's. Exit 2: the README has
no layer line.

Usage: check_layers.py [ROOT]   (ROOT: the tree's top, default this script's)
"""
import os
import re
import sys

SOURCE_EXT = (".c", ".cc", ".cpp", ".h", ".hh", ".hpp")
INCLUDE = re.compile(r'^\s*#\s*include\s+"([^"]+)"')


def read_rules(readme):
    layers, apart = {}, []
    in_layout = False
    with open(readme, encoding="utf-8") as f:
        for line in f:
            if line.startswith("## "):
                in_layout = line.strip() == "## Layout"
                continue
            text = line.strip().strip("`")
            if not in_layout:
                continue
            if text.startswith("Layers:"):
                for rank, step in enumerate(text[len("Layers:"):].split("<")):
                    for folder in step.split(","):
                        layers[folder.strip()] = rank
            elif text.startswith("Apart:"):
                who, _, banned = text[len("Apart:"):].partition("never include")
                apart.append(({w.strip() for w in who.split(",")},
                              {b.strip() for b in banned.split(",")}))
    return layers, apart


def folder_of(path, folders):
    """The longest named folder that holds `path` (None: no named folder)."""
    best = None
    for folder in folders:
        if path == folder or path.startswith(folder + "/"):
            if best is None or len(folder) > len(best):
                best = folder
    return best


def check(root):
    layers, apart = read_rules(os.path.join(root, "README.md"))
    if not layers:
        print("check_layers: no 'Layers:' line in the README's Layout section")
        return 2
    named = set(layers)
    for who, banned in apart:
        named |= who | banned
    faults = 0
    files = 0
    for top, dirs, names in os.walk(root):
        rel_top = os.path.relpath(top, root)
        if rel_top == ".":
            dirs[:] = [d for d in dirs if d not in ("build", ".git")]
        for name in sorted(names):
            if not name.endswith(SOURCE_EXT):
                continue
            rel = os.path.normpath(os.path.join(rel_top, name))
            own = folder_of(rel, named)
            if own is None:
                continue
            files += 1
            with open(os.path.join(top, name), encoding="utf-8", errors="replace") as f:
                for number, line in enumerate(f, 1):
                    m = INCLUDE.match(line)
                    if not m:
                        continue
                    target = folder_of(m.group(1), named)
                    if target is None or target == own:
                        continue
                    why = None
                    if own in layers and target in layers and layers[target] > layers[own]:
                        why = f"{target}/ is a higher layer than {own}/"
                    for who, banned in apart:
                        if own in who and target in banned:
                            why = f"{own}/ never includes {target}/"
                    if why:
                        print(f'check_layers: {rel}:{number} includes "{m.group(1)}": {why}')
                        faults += 1
    if faults:
        print(f"check_layers: {faults} upward include(s)")
        return 1
    print(f"check_layers: {files} files, no upward include")
    return 0


if __name__ == "__main__":
    here = os.path.dirname(os.path.abspath(__file__))
    sys.exit(check(sys.argv[1] if len(sys.argv) > 1 else os.path.dirname(here)))
