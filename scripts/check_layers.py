#!/usr/bin/env python3
"""Checks that the #include lines of src/ keep the layers of the source tree.

- The trader (src/trader) and the market-data gateway (src/marketdata) meet only through
  channels: neither includes a file of the other.
- What lies below both gateways (src/core, src/frame, src/platform) includes neither of them,
  so that nothing reaches across through a lower floor.
- The back-test (src/backtest) lies above both gateways: it may include either of them and
  everything below, and no file outside src/backtest includes it.
- Inside src/trader the folders form one order, lowest first (TRADER_LAYERS); a file includes
  only files of its own folder or of a folder below it. The components are ordered among
  themselves too: accounting < positions < orders < trades. A folder of src/trader missing
  from the order is an error, so a new folder is placed on purpose.

Prints each include that breaks a rule and exits 1; prints a one-line summary and exits 0 when
there is none. Reads files only; standard library only.
"""
from __future__ import annotations

import argparse
import re
import sys
from pathlib import Path

# src/trader's folders, lowest first.
TRADER_LAYERS = [
    "common",      # what every component uses: context, books, instruments, marks, ids
    "accounting",  # account, rates, margins, fees
    "positions",   # positions, details, combinations, the quote engine
    "orders",      # order book, order entry, lookups
    "trades",      # trade book and trade bookkeeping
    "frames",      # snapshot files of the books, position records from copies of them
    "session",     # the owner: construction, threads, the request road
    "responses",   # the owner's callbacks and the response dispatcher
]
GATEWAYS = ("trader", "marketdata")
ABOVE_GATEWAYS = ("backtest",)
BELOW_GATEWAYS = ("core", "frame", "platform")
SOURCE_SUFFIXES = {".hpp", ".h", ".cpp", ".cc", ".ipp", ".inl"}
INCLUDE = re.compile(r'^\s*#\s*include\s*"([^"]+)"')


def resolve(src: Path, including: Path, name: str) -> Path | None:
    """The file an include names: beside the including file first, then below src/."""
    for base in (including.parent, src):
        candidate = (base / name).resolve()
        if candidate.is_file():
            return candidate
    return None


def place(src: Path, path: Path) -> tuple[str, ...]:
    """(top folder,) or ("trader", folder) of a file below src/; () for one outside it."""
    try:
        parts = path.relative_to(src).parts
    except ValueError:
        return ()
    if len(parts) < 2:
        return (".",)
    if parts[0] == "trader":
        return ("trader", parts[1] if len(parts) > 2 else ".")
    return (parts[0],)


def breach(frm: tuple[str, ...], to: tuple[str, ...]) -> str | None:
    """Why an include from place `frm` into place `to` breaks a rule; None when it does not."""
    if not frm or not to:
        return None
    a, b = frm[0], to[0]
    if b in ABOVE_GATEWAYS and a != b:
        return f"src/{a} includes src/{b}, which lies above every other folder"
    if a in GATEWAYS and b in GATEWAYS and a != b:
        return f"src/{a} includes src/{b}: the two gateways meet only through channels"
    if a in BELOW_GATEWAYS and b in GATEWAYS:
        return f"src/{a} lies below both gateways and includes src/{b}"
    if a == "trader" and b == "trader" and frm[1] != to[1]:
        fa, fb = frm[1], to[1]
        for f in (fa, fb):
            if f not in TRADER_LAYERS:
                return f"trader/{f} has no place in the trader's layer order"
        if TRADER_LAYERS.index(fb) > TRADER_LAYERS.index(fa):
            return f"trader/{fa} includes trader/{fb}, which lies above it"
    return None


def check(src: Path) -> tuple[list[str], int, int]:
    problems: list[str] = []
    files = includes = 0
    for path in sorted(src.rglob("*")):
        if path.suffix not in SOURCE_SUFFIXES or not path.is_file():
            continue
        files += 1
        shown = path.relative_to(src.parent)
        here = place(src, path.resolve())
        if here and here[0] == "trader" and here[1] not in TRADER_LAYERS:
            problems.append(f"{shown}: trader/{here[1]} has no place in the trader's layer order")
        for number, line in enumerate(path.read_text(encoding="utf-8", errors="replace").splitlines(), 1):
            m = INCLUDE.match(line)
            if not m:
                continue
            includes += 1
            target = resolve(src, path, m.group(1))
            if target is None:
                continue  # a header outside src/ (a dependency's, or generated)
            why = breach(here, place(src, target))
            if why:
                problems.append(f"{shown}:{number}: #include \"{m.group(1)}\": {why}")
    return problems, files, includes


def main() -> int:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--src", default=Path(__file__).resolve().parent.parent / "src", type=Path,
                        help="the source folder to read (default: src/ of this checkout)")
    args = parser.parse_args()
    src = args.src.resolve()
    if not src.is_dir():
        print(f"check_layers: no folder {src}", file=sys.stderr)
        return 2
    problems, files, includes = check(src)
    for p in problems:
        print(p)
    order = " < ".join(TRADER_LAYERS)
    if problems:
        print(f"check_layers: {len(problems)} break(s) of the layers ({files} files, {includes} includes; "
              f"trader: {order})")
        return 1
    print(f"check_layers: layers kept ({files} files, {includes} includes; trader: {order})")
    return 0


if __name__ == "__main__":
    sys.exit(main())
