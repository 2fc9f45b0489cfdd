# What the end-to-end scripts share for reading a running program through the
# accessibility tree (AT-SPI), as a screen reader does: finding the program,
# walking its tree, its states, texts and places on the screen. Needs the
# system's python3 with python3-pyatspi, an accessibility bus in the session and
# QT_LINUX_ACCESSIBILITY_ALWAYS_ON=1 for the program.
import os

import pyatspi


def children(node):
    try:
        return [node.getChildAtIndex(i) for i in range(node.childCount)]
    except Exception:
        return []


def walk(node, depth=0):
    """The node and everything below it, depth first; nodes that vanish while
    the tree is read are passed over."""
    if node is None or depth > 40:
        return
    yield node
    for child in children(node):
        yield from walk(child, depth + 1)


def states(node):
    try:
        return node.getState()
    except Exception:
        return None


def has_state(node, state):
    s = states(node)
    return bool(s and s.contains(state))


def showing(node):
    return has_state(node, pyatspi.STATE_SHOWING)


def role(node):
    try:
        return node.getRoleName()
    except Exception:
        return ""


def text_of(node, fallback_to_name=True):
    """The text of a text widget; else its name (or "" when asked not to)."""
    try:
        text = node.queryText()
        return text.getText(0, text.characterCount)
    except Exception:
        return (node.name or "") if fallback_to_name else ""


def find_app(name):
    for app in children(pyatspi.Registry.getDesktop(0)):
        if app is not None and app.name == name:
            return app
    return None


def scale():
    """Qt reports extents in its logical pixels; QT_SCALE_FACTOR makes the
    display's pixels that many times larger."""
    try:
        return float(os.environ.get("QT_SCALE_FACTOR", "1") or 1)
    except ValueError:
        return 1.0


def centre(node):
    """The centre of the node on the screen, in the display's pixels."""
    box = node.queryComponent().getExtents(pyatspi.DESKTOP_COORDS)
    factor = scale()
    return (round((box.x + box.width / 2) * factor), round((box.y + box.height / 2) * factor))
