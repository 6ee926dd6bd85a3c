#!/usr/bin/python3
# The titles, links and summaries python3-feedparser reads from a feed file, as JSON lines of
# {"title", "link", "summary"} in document order; the summary's white space collapsed to
# single spaces, as the radar collapses it.
import json
import sys

import feedparser

for entry in feedparser.parse(sys.argv[1]).entries:
    summary = " ".join(entry.get("summary", "").split())
    print(json.dumps({"title": entry.get("title", ""), "link": entry.get("link", ""), "summary": summary}))
