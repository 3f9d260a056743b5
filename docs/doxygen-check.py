#!/usr/bin/env python3
"""Reads Doxygen's warnings file: fails on a public class without
documentation and on any warning about the documentation itself (a bad
command, a broken reference). Members without a comment of their own are
counted, not failed: many take their contract from the class comment.
"""
import re
import sys

with open(sys.argv[1]) as f:
    warnings = [w for w in f.read().splitlines() if "warning:" in w]
members = [w for w in warnings if re.search(r"warning: Member .* is not documented", w)]
errors = [w for w in warnings if w not in members]
for w in errors:
    print(w)
print(f"doxygen: {len(errors)} warnings about classes or documentation, "
      f"{len(members)} members without a comment of their own")
sys.exit(1 if errors else 0)
