#!/usr/bin/python3
# Reads what the manager's main window shows to a user, as a screen reader does:
# through the accessibility tree (AT-SPI) of the running program. Prints one line
# of JSON: {"running", "visible", "title", "rows", "currentRow", "prompt", "welcome",
# "page"}. The widgets are found by their accessible names (labels by their
# accessible descriptions; their names are their texts). A window hidden in the
# tray is not in the tree: it reads as not visible, with nothing in it.
#
# usage: atspi_read.py [APPLICATION]   (default: kxmanager)
# Needs the system's python3 with python3-pyatspi, an accessibility bus in the
# session (at-spi-bus-launcher) and QT_LINUX_ACCESSIBILITY_ALWAYS_ON=1 for the program.
import json
import sys

import pyatspi

sys.dont_write_bytecode = True  # nothing written beside the scripts
from atspi_tree import children, find_app, showing, states, text_of, walk

PAGES = {"Device information": "device", "Certificates": "certificates", "PIN": "pin"}


def table_rows(tree):
    """The token names and the selected row of the token list."""
    rows, current = [], -1
    cells = [n for n in walk(tree) if n is not tree and n.getRoleName() in
             ("table cell", "tree item", "list item")]
    # Column 1 holds the names; column 0 holds the icon only.
    try:
        table = tree.queryTable()
        for r in range(table.nRows):
            cell = table.getAccessibleAt(r, 1)
            rows.append(text_of(cell) if cell is not None else "")
            if table.isRowSelected(r):
                current = r
        return rows, current
    except Exception:
        pass
    for cell in cells:
        if cell.name:
            rows.append(cell.name)
            s = states(cell)
            if s and s.contains(pyatspi.STATE_SELECTED):
                current = len(rows) - 1
    return rows, current


def read(app_name):
    state = {"running": False, "visible": False, "title": "", "rows": [], "currentRow": -1,
             "prompt": "", "welcome": "", "page": None}
    app = find_app(app_name)
    if app is None:
        return state
    state["running"] = True
    window = None
    for top in children(app):
        if top is None:
            continue
        if any(n.name == "Tokens" for n in walk(top)):
            window = top
            break
    if window is None:
        return state
    state["title"] = window.name or ""
    state["visible"] = showing(window)
    for node in walk(window):
        name = node.name or ""
        description = node.description or ""
        if name == "Tokens":
            state["rows"], state["currentRow"] = table_rows(node)
        elif description == "Prompt":
            state["prompt"] = name
        elif description == "Welcome":
            state["welcome"] = name
        elif name in PAGES and showing(node) and node.getRoleName() in ("panel", "filler"):
            state["page"] = PAGES[name]
    return state


if __name__ == "__main__":
    print(json.dumps(read(sys.argv[1] if len(sys.argv) > 1 else "kxmanager"), ensure_ascii=False,
                     separators=(",", ":")))
