"""Reads an application's accessibility tree with pyatspi, the way an assistive technology
would, and prints it as one JSON object: the element records that the operator's tree query
answers, for the application of process PID down to LIMIT levels (clamped to 1..12).
  walk.py PID LIMIT
"""
import json
import sys

import pyatspi


def label_name(acc):
    for relation in acc.getRelationSet():
        if relation.getRelationType() == pyatspi.RELATION_LABELLED_BY and relation.getNTargets() > 0:
            return relation.getTarget(0).name or ""
    return ""


def text_of(acc):
    try:
        text = acc.queryText()
    except NotImplementedError:
        return ""
    return text.getText(0, text.characterCount)


def read(acc, path, depth, limit):
    states = acc.getState()
    try:
        x, y, w, h = acc.queryComponent().getExtents(pyatspi.DESKTOP_COORDS)
        bounds = [x, y, w, h]
    except NotImplementedError:
        bounds = None
    try:
        action = acc.queryAction()
        actions = [action.getName(i) for i in range(action.nActions)]
    except NotImplementedError:
        actions = []
    children = []
    if depth < limit and not states.contains(pyatspi.STATE_MANAGES_DESCENDANTS):
        for i in range(acc.childCount):
            child = acc.getChildAtIndex(i)
            if child is not None:
                children.append(read(child, path + [i], depth + 1, limit))
    return {
        "role": acc.getRoleName(),
        "title": acc.name or label_name(acc),
        "value": text_of(acc),
        "description": acc.description or "",
        "enabled": states.contains(pyatspi.STATE_SENSITIVE),
        "focused": states.contains(pyatspi.STATE_FOCUSED),
        "bounds": bounds,
        "actions": actions,
        "path": path,
        "children": children,
    }


def main():
    pid, limit = int(sys.argv[1]), max(1, min(12, int(sys.argv[2])))
    desktop = pyatspi.Registry.getDesktop(0)
    for app in desktop:
        if app is not None and app.get_process_id() == pid:
            print(json.dumps(read(app, [], 0, limit)))
            return
    sys.exit(f"no accessible application of process {pid}")


if __name__ == "__main__":
    main()
