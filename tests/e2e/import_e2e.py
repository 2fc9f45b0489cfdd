#!/usr/bin/python3
"""Imports a PKCS #12 file into a virtual token through the manager's dialogs, as
a user does: the window is read through the accessibility tree (AT-SPI), pointer
and keys are real X input (xdotool). The Import button must be showing
(KX_SHOW_IMPORT=1) and the certificate page open.

usage: import_e2e.py P12FILE PASSWORD PIN SHOT_COMMAND...
SHOT_COMMAND is run with a picture name added at each step worth a picture.
Prints the texts of the page's new cells; exits 1 with a reason on failure.
"""
import subprocess
import sys
import time

sys.dont_write_bytecode = True  # nothing written beside the scripts
from atspi_tree import centre, find_app, role, showing, walk


def fail(why):
    print("FAIL: " + why)
    sys.exit(1)


def manager():
    return find_app("kxmanager")


def matches(acc, roles, name):
    return role(acc) in roles and (name is None or acc.name == name) and showing(acc)


def find(roles, name=None, within=None, timeout=20.0):
    """The first showing element with one of the roles (and the name); waits up to
    `timeout` seconds (a hang guard, not a measure)."""
    end = time.time() + timeout
    while time.time() < end:
        root = within or manager()
        if root is not None:
            for acc in walk(root):
                if matches(acc, roles, name):
                    return acc
        time.sleep(0.2)
    fail(f"no {roles} {name!r} on screen")


def click(acc):
    x, y = centre(acc)
    subprocess.run(["xdotool", "mousemove", "--sync", str(x), str(y), "click", "1"], check=True)
    time.sleep(0.3)


def type_text(text):
    subprocess.run(["xdotool", "type", "--delay", "30", text], check=True)
    time.sleep(0.2)


def cells():
    root = manager()
    return [acc.name for acc in walk(root) if matches(acc, ["table cell"], None)] if root else []


def main():
    p12, password, pin = sys.argv[1:4]
    shot = sys.argv[4:]
    before = cells()

    click(find(["push button"], "Import"))
    dialog = find(["dialog"], "Cert Import")
    click(find(["text"], "Select File", within=dialog))
    type_text(p12)
    click(find(["password text", "text"], "Pin", within=dialog))
    type_text(password)
    subprocess.run(shot + ["import-dialog"], check=False)
    click(find(["push button"], "OK", within=dialog))

    prompt = find(["dialog"], "Verify pin")
    click(find(["password text", "text"], None, within=prompt))
    type_text(pin)
    subprocess.run(shot + ["pin-prompt"], check=False)
    click(find(["push button"], "OK", within=prompt))

    end = time.time() + 20
    after = cells()
    while time.time() < end and len(after) <= len(before):
        time.sleep(0.3)
        after = cells()
    if len(after) <= len(before):
        fail(f"the page shows no new row (before {before}, after {after})")
    time.sleep(2.5)  # the success message stays two seconds
    subprocess.run(shot + ["after-import"], check=False)
    print("\n".join(after[len(before):]))


if __name__ == "__main__":
    main()
