#!/usr/bin/env python3
"""Reference reader for the exchange journal files (written from the format text alone).

Usage: python3 journal_reference.py FOLDER...
Prints, a line for each folder, {"shown": [...ids, newest first], "keep": [...file names]}.
"""
import hashlib
import json
import os
import re
import sys

STR_KEYS = {"id", "command", "server", "lab", "text", "level", "updatedAt", "batchId",
            "protocolNumber", "equipmentName", "subject"}
INT_KEYS = {"protocolId", "externalId", "equipmentId", "progress"}
BOOL_KEYS = {"uncertain", "notStarted", "legacyAck", "fgisRequested"}
INT64 = (-2**63, 2**63 - 1)
INT32 = (-2**31, 2**31 - 1)
NO_DIGEST = None
MISSING, UNREADABLE = "missing", "unreadable"


def _reject_constant(name):
    raise ValueError("non-finite constant " + name)


def parse(raw):
    """Strict JSON parse of bytes; returns (True, value) or (False, None)."""
    try:
        text = raw.decode("utf-8", errors="surrogateescape")
        return True, json.loads(text, strict=True, parse_constant=_reject_constant)
    except (ValueError, RecursionError):
        return False, None


def valid_entry(v):
    """An entry the page can address: an object with a non-empty text "id"."""
    if not isinstance(v, dict):
        return False
    if not isinstance(v.get("id"), str) or v["id"] == "":
        return False
    for key, val in v.items():
        if val is None:
            continue
        if key in STR_KEYS:
            ok = isinstance(val, str)
        elif key in INT_KEYS:
            lo, hi = INT32 if key == "progress" else INT64
            ok = isinstance(val, int) and not isinstance(val, bool) and lo <= val <= hi
        elif key in BOOL_KEYS:
            ok = isinstance(val, bool)
        elif key == "staffIssues":
            ok = isinstance(val, list)
        elif key == "technical":
            ok = isinstance(val, dict)
        else:
            ok = True
        if not ok:
            return False
    return True


def entry_id(e):
    i = e.get("id")
    return "" if i is None else i


def read_bytes(path):
    """Returns bytes, MISSING or UNREADABLE."""
    try:
        st = os.stat(path)
    except FileNotFoundError:
        return MISSING
    except OSError:
        return UNREADABLE
    if not os.path.isfile(path):  # directory, fifo, device ...
        return UNREADABLE
    try:
        with open(path, "rb") as f:
            return f.read()
    except FileNotFoundError:
        return MISSING
    except OSError:
        return UNREADABLE


def read_j(data):
    """Returns (entries, keep, digest)."""
    if data is MISSING:
        return [], False, hashlib.sha256(b"").hexdigest()
    if data is UNREADABLE:
        return [], True, NO_DIGEST
    digest = hashlib.sha256(data).hexdigest()
    ok, v = parse(data)
    if ok and isinstance(v, list) and all(valid_entry(e) for e in v):
        return v, False, digest
    return objects(data), True, digest


ELEMENT_LIMIT = 1 << 20


def balanced_end(data, start):
    """The end of the object at start (strings and escapes heeded), within ELEMENT_LIMIT bytes; None if none."""
    depth, in_string, escaped = 0, False, False
    for i in range(start, min(len(data), start + ELEMENT_LIMIT)):
        c = data[i]
        if in_string:
            if escaped:
                escaped = False
            elif c == 0x5C:
                escaped = True
            elif c == 0x22:
                in_string = False
        elif c == 0x22:
            in_string = True
        elif c in (0x7B, 0x5B):
            depth += 1
        elif c in (0x7D, 0x5D):
            depth -= 1
            if depth == 0:
                return i + 1
    return None


def objects(data):
    """Every whole entry object of a damaged array, whatever the layout: an object
    that begins the file or a line, or follows "[" or ","; after one that is no
    entry the search goes on from the byte after its "{"."""
    entries, pos, prev, line_start = [], 0, None, True
    while pos < len(data):
        c = data[pos]
        if c == 0x7B and (line_start or prev in (None, 0x5B, 0x2C)):
            end = balanced_end(data, pos)
            if end is not None:
                ok, v = parse(data[pos:end])
                if ok and valid_entry(v):
                    entries.append(v)
                    pos, prev, line_start = end, 0x7D, False
                    continue
            pos, prev, line_start = pos + 1, 0x7B, False
            continue
        if c == 0x0A:
            line_start = True
        elif c not in (0x20, 0x09, 0x0D):
            prev, line_start = c, False
        pos += 1
    return entries


def whole_record(line):
    """Returns (adds, drops) for a whole record line (without its "\\n"), else None."""
    if len(line) < 17 or line[16:17] != b" ":
        return None
    body = line[17:]
    if line[:16] != hashlib.sha256(body).hexdigest()[:16].encode():
        return None
    ok, v = parse(body)
    if not ok or not isinstance(v, dict):
        return None
    adds = v.get("add")
    drops = v.get("drop")
    adds = [] if adds is None else adds
    drops = [] if drops is None else drops
    if not isinstance(adds, list) or not all(valid_entry(e) for e in adds):
        return None
    if not isinstance(drops, list) or not all(isinstance(d, str) for d in drops):
        return None
    return adds, drops


def folded_matches(m, log_bytes, j_digest):
    if j_digest is NO_DIGEST or not isinstance(m, bytes):
        return False
    pat = (rb"VLFOLDED1 " + hashlib.sha256(log_bytes).hexdigest().encode() + rb" "
           + j_digest.encode() + rb"( [0-9a-f]{64})?\n")
    return re.fullmatch(pat, m) is not None


def read_l(data, m, j_digest):
    """Returns (log entries oldest first, dropped ids, keep)."""
    if data is MISSING or data == b"":
        return [], set(), False
    if data is UNREADABLE:
        return [], set(), True
    # A carriage return ending a line (CRLF) is no part of it.
    parts = [p[:-1] if p.endswith(b"\r") else p for p in data.split(b"\n")]
    first = parts[0]
    record_lines = parts[1:-1]
    # The tail after the last line feed: torn by a crash and ignored, unless
    # it is a whole record all but its line feed.
    if len(parts) > 1 and parts[-1] and whole_record(parts[-1]) is not None:
        record_lines.append(parts[-1])
    intact = len(parts) > 1 and re.fullmatch(rb"VLJOURNAL1 [0-9a-f]{64}", first) is not None
    # A first line that is no header but a whole record counts as one.
    if not intact and whole_record(first) is not None:
        record_lines.insert(0, first)
    continues = intact and j_digest is not NO_DIGEST and first[11:] == j_digest.encode()
    if not continues:
        held = (intact and not record_lines) or folded_matches(m, data, j_digest)
        if held:
            return [], set(), False
    adds, drops, all_whole = [], set(), True
    for line in record_lines:
        rec = whole_record(line)
        if rec is None:
            all_whole = False
            continue
        adds.extend(rec[0])
        drops.update(rec[1])
    keep = (not all_whole) or (not intact) or (not continues and bool(record_lines))
    return adds, drops, keep


def once(entries):
    seen, out = set(), []
    for e in entries:
        if entry_id(e) not in seen:
            seen.add(entry_id(e))
            out.append(e)
    return out


def main(folder):
    j = read_bytes(os.path.join(folder, "journal.json"))
    l = read_bytes(os.path.join(folder, "journal.log"))
    m = read_bytes(os.path.join(folder, "journal.log.folded"))
    j_entries, keep_j, j_digest = read_j(j)
    log_adds, dropped, keep_l = read_l(l, m, j_digest)
    # Each entry once: the newest of an id in the log, the first in J.
    log_newest_first = once(reversed(log_adds))
    log_ids = {entry_id(e) for e in log_newest_first}
    shown = [entry_id(e) for e in log_newest_first if entry_id(e) not in dropped]
    shown += [entry_id(e) for e in once(j_entries)
              if entry_id(e) not in dropped and entry_id(e) not in log_ids]
    keep = [name for name, k in (("journal.json", keep_j), ("journal.log", keep_l)) if k]
    print(json.dumps({"shown": shown, "keep": keep}))


if __name__ == "__main__":
    if len(sys.argv) < 2:
        sys.exit("usage: journal_reference.py FOLDER...")
    for folder in sys.argv[1:]:
        main(folder)
