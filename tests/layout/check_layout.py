#!/usr/bin/env python3
"""Checks two rules of the source tree under src/:

1. Layers: a folder includes headers of its own folder and of the folders
   below it only (core <- spectral, extinction <- model, input <- optimizer
   <- output <- run <- main.cpp).
2. Function length: no function body is longer than MAX_LINES lines, counted
   from the first line of its declaration to its closing brace.

Usage: check_layout.py SRC_DIR    (exit status 0 when both rules hold)
"""
import pathlib
import re
import sys

MAX_LINES = 120

# The floors, lowest first; folders on one floor do not include each other.
FLOORS = [["core"], ["spectral", "extinction"], ["model", "input"], ["optimizer"],
          ["output"], ["run"]]
RANK = {folder: k for k, floor in enumerate(FLOORS) for folder in floor}
MAIN_RANK = len(FLOORS)

INCLUDE = re.compile(r'^\s*#\s*include\s*"([^"]+)"', re.M)


def layer_problems(src):
    problems = []
    for path in sorted(src.rglob("*.[ch]pp")):
        rel = path.relative_to(src)
        folder = rel.parts[0] if len(rel.parts) > 1 else None
        if folder is None:
            rank = MAIN_RANK
        elif folder in RANK:
            rank = RANK[folder]
        else:
            problems.append(f"{rel}: folder {folder} has no place in the layers")
            continue
        for target in INCLUDE.findall(path.read_text()):
            to = target.split("/")[0]
            if to == folder:
                continue
            if to not in RANK:
                problems.append(f"{rel}: includes {target}, outside the layers")
            elif RANK[to] >= rank:
                problems.append(f"{rel}: includes {target}, which is not below {folder or 'main'}")
    return problems


def code_only(text):
    """The text with comments, string and character literals blanked out
    (newlines kept, so that line numbers stay)."""
    out = []
    i, n = 0, len(text)
    while i < n:
        c = text[i]
        if text.startswith("//", i):
            j = text.find("\n", i)
            j = n if j < 0 else j
            out.append(" " * (j - i))
            i = j
        elif text.startswith("/*", i):
            j = text.find("*/", i + 2)
            j = n if j < 0 else j + 2
            out.append(re.sub(r"[^\n]", " ", text[i:j]))
            i = j
        elif c == '"' or c == "'":
            if c == '"' and i > 0 and text[i - 1] == "R":  # raw string R"d(...)d"
                k = text.index("(", i)
                delim = ")" + text[i + 1:k] + '"'
                j = text.index(delim, k) + len(delim)
            else:
                j = i + 1
                while j < n and text[j] != c:
                    j += 2 if text[j] == "\\" else 1
                j += 1
            out.append(c + re.sub(r"[^\n]", " ", text[i + 1:j - 1]) + c)
            i = j
        else:
            out.append(c)
            i += 1
    return "".join(out)


# What precedes the opening brace of a function body: a closing parenthesis,
# then qualifiers or a trailing return type.
SIGNATURE_END = re.compile(r"\)\s*(?:(?:const|noexcept|override|final|&&|&)\s*)*(?:->[^;{}()]*)?$")


def functions(text):
    """(name, first line, last line) of every function body outside other
    function bodies."""
    code = code_only(text)
    found = []
    stack = []  # one entry per open brace: "function", "block" or "other"
    head_start = 0  # offset where the text before the next brace began
    line_of = lambda pos: code.count("\n", 0, pos) + 1
    for pos, c in enumerate(code):
        if c == "{":
            head = code[head_start:pos]
            if "function" in stack:
                stack.append("block")
            elif SIGNATURE_END.search(head.rstrip()) and not re.search(r"=\s*$", head):
                first = head_start + len(head) - len(head.lstrip())
                name = re.search(r"([~\w:]+)\s*\(", head)
                stack.append("function")
                found.append([name.group(1) if name else "?", line_of(first), None, len(stack)])
            else:
                stack.append("other")
            head_start = pos + 1
        elif c == "}":
            if stack and stack[-1] == "function":
                for f in reversed(found):
                    if f[2] is None and f[3] == len(stack):
                        f[2] = line_of(pos)
                        break
            if stack:
                stack.pop()
            head_start = pos + 1
        elif c == ";" or (c == ":" and not code.startswith("::", pos) and
                          (pos == 0 or code[pos - 1] != ":") and
                          re.search(r"\b(public|private|protected)\s*$", code[head_start:pos])):
            head_start = pos + 1
    return [(name, a, b) for name, a, b, _ in found if b is not None]


def length_problems(src):
    problems = []
    for path in sorted(src.rglob("*.[ch]pp")):
        for name, first, last in functions(path.read_text()):
            n = last - first + 1
            if n > MAX_LINES:
                problems.append(f"{path.relative_to(src)}:{first}: {name} has {n} lines "
                                f"(at most {MAX_LINES})")
    return problems


def main(argv):
    if len(argv) != 2:
        print(__doc__)
        return 2
    src = pathlib.Path(argv[1])
    problems = layer_problems(src) + length_problems(src)
    for p in problems:
        print(p)
    if not problems:
        print(f"layers and function lengths hold in {src}")
    return 1 if problems else 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
