#!/usr/bin/env python3
"""Lets Doxygen read the headers' plain // comments as documentation.

The headers are written for people: each class and operation opens with a
// comment. This filter hands Doxygen the same text as /// comments: the
comment block at the top of a file becomes the file's description, a
block above a declaration documents it, and a comment after a member on
its line documents that member. Characters that Doxygen would take as
commands or markup are escaped, so the text shows as written.
"""
import os
import re
import sys

ESCAPE = re.compile(r"([\\@<>&#$%]|::)")
CLASS = re.compile(r"^(?:template\s*<.*>\s*)?(?:class|struct)\s+(\w+)\b[^;]*$")
TRAILING = re.compile(r"^(\s*[^/\s].*?[;,{]\s*)//(?!/)\s?(.*)$")


def text(comment):
    return ESCAPE.sub(r"\\\1", comment)


def doc_line(indent, body, state):
    """One comment line as Doxygen text. An indented block after a blank
    comment line (a table, a layout, an example) keeps its lines: it
    becomes a Markdown code block. state carries (prev_blank, in_block)."""
    prev_blank, in_block = state
    if body.startswith("  ") and (prev_blank or in_block):
        line = indent + "///     " + body + "\n"
        in_block = True
    else:
        line = indent + "/// " + text(body) + "\n"
        in_block = False
    state[:] = [body.strip() == "", in_block]
    return line


def header_comment(lines):
    """The text of the comment block that opens the file, if any."""
    block = []
    for line in lines:
        stripped = line.strip()
        if not stripped.startswith("//"):
            break
        body = stripped[2:].rstrip()
        block.append(body[1:] if body.startswith(" ") else body)
    return block


def convert(lines, unit):
    out = []
    header = header_comment(lines)
    header_words = set(re.findall(r"\w+", " ".join(header))) | {unit}
    seen_code = False
    in_header = False
    state = [False, False]
    for line in lines:
        stripped = line.lstrip()
        indent = line[: len(line) - len(stripped)]
        if stripped.startswith("//") and not stripped.startswith("///"):
            body = stripped[2:].rstrip("\n")
            if body.startswith(" "):
                body = body[1:]
            if not seen_code and not in_header:
                in_header = True
                out.append(indent + "/// \\file\n")
            out.append(doc_line(indent, body, state))
            continue
        state = [False, False]
        # A class without a comment of its own that the file's opening
        # comment describes, or that gives the file its name (the usual
        # layout of a header of one class), takes that description.
        m = CLASS.match(line)
        if m and m.group(1) in header_words and out and not out[-1].lstrip().startswith("///"):
            hstate = [False, False]
            out.extend(doc_line(indent, h, hstate) for h in header)
        if stripped.strip():
            seen_code = True
            in_header = False
        m = TRAILING.match(line.rstrip("\n"))
        if m and not m.group(1).lstrip().startswith(("}", "#", "case ", "default")):
            out.append(m.group(1) + "///< " + text(m.group(2)) + "\n")
            continue
        out.append(line)
    return out


with open(sys.argv[1], encoding="utf-8", errors="replace") as f:
    sys.stdout.write("".join(convert(f.readlines(), os.path.basename(sys.argv[1]).split(".")[0])))
