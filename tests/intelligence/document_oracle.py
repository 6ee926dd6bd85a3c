#!/usr/bin/python3
"""Reads a generated document as other programs would: a CSV with Python's csv module, a
page with html5lib (the HTML5 parsing algorithm of browsers). Prints JSON on stdout."""
import csv
import json
import sys

import html5lib


def read_csv(path):
    with open(path, newline="", encoding="utf-8") as f:
        return {"rows": list(csv.reader(f))}


def read_page(path):
    with open(path, "rb") as f:
        doc = html5lib.parse(f, treebuilder="etree", namespaceHTMLElements=False)
    scripts = doc.findall(".//script")
    handlers = [name for el in doc.iter() for name in el.attrib if name.lower().startswith("on")]
    csp = [m.get("content") for m in doc.findall(".//meta") if (m.get("http-equiv") or "").lower() == "content-security-policy"]
    body = doc.find("body")
    text = "".join(body.itertext()) if body is not None else ""
    return {"scripts": len(scripts), "handlers": handlers, "csp": csp, "title": "".join(doc.find(".//title").itertext()), "text": text}


if __name__ == "__main__":
    path = sys.argv[1]
    print(json.dumps(read_csv(path) if path.endswith(".csv") else read_page(path)))
