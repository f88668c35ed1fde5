#!/usr/bin/env python3
# SPDX-License-Identifier: Apache-2.0
# Copyright the libkivc authors

"""Writes a man page from a markdown frame and sections of a README.

usage: readme_man.py FRAME README OUTPUT SOURCE

OUTPUT is named NAME.SECTION (kivd-scenario.5). Each frame line
"@section HEADING" becomes the README's section under "## HEADING", up to
the next heading of that level or above, one level up: its "##" heading is
the page's .SH (in capitals), a "###" one a .SS. lowdown ($LOWDOWN, else
the one on the path) renders the result; SOURCE ("libkivc 0.2.0") goes into
the page's footer.

A heading the README no longer has fails the build, so that a renamed
section is noticed instead of missing from the page.
"""

import os
import re
import subprocess
import sys

FENCE = re.compile(r"^( *)(```+|~~~+)")
HEADING = re.compile(r"^(#{1,6}) +(.*?) *#* *$")
LIST_ITEM = re.compile(r"^( {0,3}(?:[-*+]|\d{1,9}[.)]) {1,4})\S")
# lowdown keeps the backslash of a "|" escaped inside a table cell; the
# placeholder passes through it untouched and becomes "|" again in troff.
PIPE_PLACEHOLDER = "KIVCESCAPEDPIPE"
# The header's title of each section, which lowdown leaves empty once the
# footer names a source.
VOLUMES = {"1": "General Commands Manual", "5": "File Formats Manual",
           "7": "Miscellaneous Information Manual"}


def fail(message):
    sys.exit(f"readme_man.py: {message}")


def closes(line, marker):
    """Whether `line` closes the fenced block opened by `marker`."""
    text = line.strip()
    return text.startswith(marker) and text.strip(marker[0]) == ""


def outside_fences(lines):
    """(line, True when it is markdown rather than inside a fenced block)."""
    fence = None
    for line in lines:
        match = FENCE.match(line)
        if fence is None and match:
            fence = match.group(2)[0] * len(match.group(2))
            yield line, False
        elif fence is not None:
            if closes(line, fence):
                fence = None
            yield line, False
        else:
            yield line, True


def section(readme_lines, heading, readme):
    """The README's "## heading" section, its headings one level up."""
    found = []
    inside = False
    for line, markdown in outside_fences(readme_lines):
        match = HEADING.match(line) if markdown else None
        if match:
            level = len(match.group(1))
            if level == 2 and match.group(2) == heading:
                if found:
                    fail(f"{readme} has two sections '## {heading}'")
                inside = True
                found.append(f"# {heading.upper()}")
                continue
            if level <= 2:
                inside = False
            elif inside:
                line = f"{'#' * (level - 1)} {match.group(2)}"
        if inside:
            found.append(line)
    if not found:
        fail(f"{readme} has no section '## {heading}', which the frame asks for")
    return found


def code_out_of_lists(lines):
    """Moves every code block that sits in a list item out to the top level.

    lowdown runs an indented code block inside a list item into the item's
    text, and loses the indentation of a fenced one there; at the top level
    it renders both as examples. The block then ends the list, and what
    follows it in the item continues as a paragraph of its own."""
    out = []
    content = None  # the current list item's text indentation
    fence = None  # the open fence moved out: its marker and indentation
    previous_blank = True
    i = 0
    while i < len(lines):
        line = lines[i]
        if fence is not None:
            marker, indent = fence
            out.append(line[indent:] if line[:indent].strip() == "" else line.lstrip())
            if closes(line, marker):
                fence = None
            i += 1
            continue
        blank = line.strip() == ""
        indent = len(line) - len(line.lstrip(" "))
        item = LIST_ITEM.match(line)
        fenced = FENCE.match(line)
        if item:
            content = len(item.group(1))
        elif fenced and content is not None and indent > 0:
            fence = (fenced.group(2)[0] * len(fenced.group(2)), indent)
            content = None
            out.append(line[indent:])
            i += 1
            previous_blank = False
            continue
        elif content is not None and not blank and previous_blank and indent >= content + 4:
            block = []
            while i < len(lines) and (lines[i].strip() == "" or
                                      len(lines[i]) - len(lines[i].lstrip(" ")) >= content + 4):
                block.append(lines[i][content + 4:])
                i += 1
            trailing = 0
            while block and block[-1].strip() == "":
                block.pop()
                trailing += 1
            out += ["```"] + block + ["```"] + [""] * trailing
            content = None
            previous_blank = trailing > 0
            continue
        elif not blank and (HEADING.match(line) or (content is not None and indent < content
                                                     and previous_blank)):
            content = None
        out.append(line)
        previous_blank = blank
        i += 1
    return out


def tail(path):
    """The file's name with its directory's, as the page's comment names it."""
    return os.path.join(os.path.basename(os.path.dirname(os.path.abspath(path))),
                        os.path.basename(path))


def markdown_of(frame, readme):
    with open(readme, encoding="utf-8") as f:
        readme_lines = f.read().splitlines()
    with open(frame, encoding="utf-8") as f:
        frame_lines = f.read().splitlines()
    lines = []
    for line, markdown in outside_fences(frame_lines):
        match = re.fullmatch(r"@section (.+)", line) if markdown else None
        if match:
            body = code_out_of_lists(section(readme_lines, match.group(1).strip(), readme))
            lines += [l.replace("\\|", PIPE_PLACEHOLDER) for l in body]
        else:
            lines.append(line)
    return "\n".join(lines) + "\n"


def main():
    if len(sys.argv) != 5:
        fail("usage: readme_man.py FRAME README OUTPUT SOURCE")
    frame, readme, output, source = sys.argv[1:]
    name, _, man_section = os.path.basename(output).rpartition(".")
    if not name or not man_section:
        fail(f"{output}: the page's file name must be NAME.SECTION")
    volume = VOLUMES.get(man_section)
    page = subprocess.run(
        [os.environ.get("LOWDOWN", "lowdown"), "-s", "-Tman", "--out-no-smarty", "-M", f"title={name.upper()}",
         "-M", f"section={man_section}", "-M", f"source={source}"] +
        (["-M", f"volume={volume}"] if volume else []),
        input=markdown_of(frame, readme), capture_output=True, text=True, check=False)
    if page.returncode != 0:
        fail(f"lowdown failed: {page.stderr.strip()}")
    troff = page.stdout.replace(PIPE_PLACEHOLDER, "|")
    # tbl's "expand" stretches a table to the line and pads its cells' text
    # on the left: the natural widths read better.
    troff = re.sub(r"^tab\(\|\) expand ", "tab(|) ", troff, flags=re.M)
    # and a table is followed by a blank line, as it is preceded by one.
    troff = re.sub(r"^\.TE$", ".TE\n.sp", troff, flags=re.M)
    # Examples indented from the text, as man pages have them.
    troff = re.sub(r"^\.EX$", ".RS\n.EX", troff, flags=re.M)
    troff = re.sub(r"^\.EE$", ".EE\n.RE", troff, flags=re.M)
    origin = (f'.\\" Made from {tail(frame)} and the sections of {tail(readme)} it names '
              '(scripts/readme_man.py): edit those.\n')
    first, _, rest = troff.partition("\n")
    with open(output + ".tmp", "w", encoding="utf-8") as f:
        f.write(first + "\n" + origin + rest)
    os.replace(output + ".tmp", output)


if __name__ == "__main__":
    main()
