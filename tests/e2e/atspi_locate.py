#!/usr/bin/python3
# Finds where a widget of the running manager is on the screen, as a screen
# reader sees it: through the accessibility tree (AT-SPI). Prints screen
# coordinates of centres, in the display's pixels, for xdotool to click.
#
# usage: atspi_locate.py APP point NAME [ROLE]  -> "x y" of the first showing
#            widget whose accessible name (or, for text fields, text) is NAME
#        atspi_locate.py APP keys               -> one "name x y" line per key
#            of the showing on-screen keyboard (accessible name "Keyboard")
#        atspi_locate.py APP dump               -> the showing tree, for artefacts
# Exit 1 when nothing matches. Needs the system's python3 with python3-pyatspi,
# an accessibility bus in the session and QT_LINUX_ACCESSIBILITY_ALWAYS_ON=1.
import sys

sys.dont_write_bytecode = True  # nothing written beside the scripts
from atspi_tree import centre, find_app, showing, text_of, walk

def main():
    if len(sys.argv) < 3:
        print(__doc__, file=sys.stderr)
        return 2
    app = find_app(sys.argv[1])
    if app is None:
        return 1
    command = sys.argv[2]
    if command == "point":
        name = sys.argv[3]
        role = sys.argv[4] if len(sys.argv) > 4 else None
        for node in walk(app):
            if not showing(node) or (role and node.getRoleName() != role):
                continue
            if node.name == name or (role in ("text", "password text") and text_of(node, False) == name):
                x, y = centre(node)
                print(x, y)
                return 0
        return 1
    if command == "keys":
        for node in walk(app):
            if node.name == "Keyboard" and showing(node):
                found = 0
                for key in walk(node):
                    if key is not node and key.getRoleName() == "push button" and showing(key):
                        x, y = centre(key)
                        print(key.name, x, y)
                        found += 1
                return 0 if found else 1
        return 1
    if command == "dump":
        for node in walk(app):
            if showing(node):
                print(node.getRoleName(), repr(node.name), repr(text_of(node, False)))
        return 0
    return 2


sys.exit(main())
