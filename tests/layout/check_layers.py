#!/usr/bin/env python3
"""Fails when a source folder includes a header from a folder it may not use.

Each folder under src/ is one library; it may use only the folders below it (the table mirrors the
target_link_libraries of each folder and docs/architecture.md). A folder missing from the table is an
error too, so a new subsystem has to say where it sits.
"""
import pathlib
import re
import sys

BASE = {"core"}
ALLOWED = {
    "core": BASE,
    "platform": BASE | {"platform"},
    "matrix/core": BASE | {"matrix/core"},
    "matrix/http": BASE | {"matrix/core", "matrix/http"},
    "matrix/store": BASE | {"matrix/core", "matrix/store"},
    "matrix/crypto": BASE | {"matrix/core", "matrix/crypto"},
    "matrix/client": BASE | {"matrix/core", "matrix/http", "matrix/store", "matrix/crypto", "matrix/client"},
    "search": BASE | {"platform", "search"},
    "shell": BASE | {"platform", "shell"},
    "folders": BASE | {"folders"},
    "roles": BASE | {"roles"},
    "packs": BASE | {"packs"},
    "content": BASE | {"matrix", "shell", "content"},
    "media": BASE | {"platform", "matrix", "content", "media"},
    "security": BASE | {"platform", "matrix", "security"},
    "updater": BASE | {"platform", "updater"},
    # A refused recovery key at sign-in reads as the security dialog says it.
    "session": BASE | {"platform", "matrix", "search", "shell", "security", "session"},
    "indexing": BASE | {"platform", "matrix", "search", "content", "session", "indexing"},
    "backend": BASE | {"platform", "matrix", "search", "indexing", "shell", "folders", "roles", "packs",
                       "content", "media", "security", "session", "backend"},
}
INCLUDE = re.compile(r'^\s*#\s*include\s+"([^"]+)"', re.M)


def folder_of(rel: pathlib.PurePosixPath) -> str:
    parts = rel.parts
    if parts[0] == "matrix" and len(parts) > 2:
        return "matrix/" + parts[1]
    if parts[0] == "ui":
        return "ui"
    return parts[0] if len(parts) > 1 else ""


def allowed(folder: str, header: str) -> bool:
    if folder in ("", "ui"):  # the program and the views sit on top of everything
        return True
    target = header.split("/")
    if len(target) < 2:
        return True  # a header beside the file
    uses = ALLOWED[folder]
    if target[0] == "matrix" and len(target) > 2:
        return "matrix" in uses or "matrix/" + target[1] in uses
    return target[0] in uses


def main() -> int:
    src = pathlib.Path(sys.argv[1])
    problems = []
    for path in sorted(src.rglob("*")):
        if path.suffix not in (".h", ".cpp"):
            continue
        rel = pathlib.PurePosixPath(path.relative_to(src).as_posix())
        folder = folder_of(rel)
        if folder not in ("", "ui") and folder not in ALLOWED:
            problems.append(f"{rel}: folder {folder}/ is not in the layer table")
            continue
        for header in INCLUDE.findall(path.read_text(encoding="utf-8", errors="replace")):
            if not allowed(folder, header):
                problems.append(f"{rel}: {folder}/ may not include {header}")
    for p in problems:
        print(p)
    print(f"{len(problems)} layering problem(s)")
    return 1 if problems else 0


if __name__ == "__main__":
    sys.exit(main())
