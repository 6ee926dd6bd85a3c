#!/usr/bin/python3
# The titles and links python3-feedparser reads from a feed file, as JSON lines of
# {"title", "link"} in document order.
import json
import sys

import feedparser

for entry in feedparser.parse(sys.argv[1]).entries:
    print(json.dumps({"title": entry.get("title", ""), "link": entry.get("link", "")}))
