#!/usr/bin/python3
# Joins the per-script web subsets of one font face into a single TrueType file, which every Qt
# platform can register (Qt does not load WOFF on Windows, and subsets sharing one family name
# would hide each other's characters). Latin goes first: later subsets reuse its glyph names.
# usage: merge_subsets.py OUT.ttf IN.woff...
import os
import sys

# fontforge reports every table it skips on stderr; none of that matters here.
real_stderr = os.fdopen(os.dup(2), "w")
os.dup2(os.open(os.devnull, os.O_WRONLY), 2)

import fontforge  # noqa: E402

out, first, rest = sys.argv[1], sys.argv[2], sys.argv[3:]
try:
    font = fontforge.open(first)
    for path in rest:
        font.mergeFonts(path)
    font.generate(out)
except Exception as e:  # noqa: BLE001
    print(f"merge_subsets: {out}: {e}", file=real_stderr)
    sys.exit(1)
