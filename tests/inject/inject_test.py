#!/usr/bin/env python3
"""Fault injection: the n-th call of each system call unres makes fails, and the outcome is held
against the failure rules.

For each scenario (archives, a mask, files already in the working directory) the driver runs unres
once without faults as the reference, then once per injection point: the n-th call of one system
call fails with one error (strace -e inject, which reaches the calls made inside the C library
too), or the n-th read or write moves only half its bytes, or the n-th malloc returns null (a
preloaded interposer, preload.cpp). From the call that was actually hit (the line strace marks
(INJECTED), or the interposer's log) it derives what the run must show: which report line in which
place, which scope ends (entry, archive, run), the exit status, the files in the working directory.
Every run must also end by itself (no hang), never by a signal, and leave everything outside the
working directory as it was: the archives byte for byte, a sentinel sibling directory, the case
directory itself.

Exit status: 0 when every case passes, 1 when one fails, 77 when strace cannot run here.
"""

import argparse
import collections
import concurrent.futures
import copy
import difflib
import itertools
import os
import re
import shutil
import signal
import struct
import subprocess
import sys
import time

SKIP = 77
RUN_TIMEOUT = 30  # seconds; a run that takes longer is a hang
OLD_TIME_NS = 978307200 * 10**9  # 2001-01-01, the time of the files already in place

# The rows of the table: a call, the system calls that make it (those the reference run makes are
# swept), and the errors it can really return. EINTR is injected where a call can be interrupted.
SYSCALL_ROWS = [
    ("open", ["openat", "open"], ["EACCES", "EMFILE", "ENOMEM", "ENOSPC", "EINTR"]),
    ("mkdirat", ["mkdirat", "mkdir"], ["EACCES", "ENOSPC", "ENOMEM"]),
    ("read", ["pread64", "read", "preadv", "preadv2"], ["EIO", "EINTR"]),
    ("write", ["write", "pwrite64", "writev"], ["EIO", "ENOSPC", "EINTR"]),
    ("close", ["close"], ["EIO", "EINTR"]),
    ("fstat", ["newfstatat", "fstat", "statx"], ["EIO", "ENOMEM"]),
    ("ftruncate", ["ftruncate"], ["EIO", "EINTR"]),
    ("utimensat", ["utimensat"], ["EPERM", "EACCES"]),
    ("getcwd", ["getcwd"], ["EACCES", "ENOENT"]),
    ("getdents", ["getdents64", "getdents"], ["EIO", "ENOENT"]),
    ("memory", ["mmap"], ["ENOMEM"]),
]
# The faults the interposer makes: (row, mode, error shown in the table).
INTERPOSED_ROWS = [
    ("read", "short-read", "short"),
    ("write", "short-write", "short"),
    ("memory", "malloc", "malloc"),
]
# Errors after which a retry that succeeds is as right as reporting the failure.
TRANSIENT = {"EINTR", "EMFILE", "ENOMEM"}
MARKER = '"/unres-inject: main"'

CREATION = "    file creation error"
WRITE_ERROR = "    file write error"
READ_ERROR = "    file read error"
DECOMPRESSION = "    decompression error"
NOT_ACCESSIBLE = "  not accessible"
DIRECTORY_READ = "directory read error"
DIRECTORY_MEMORY = "  not enough memory to allocate directory"


def memory_line(size):
    return "    not enough memory to allocate %d bytes" % size


class Scenario:
    def __init__(self, name, source, mask, expected, existing=None, in_dirs=()):
        self.name = name
        self.source = source  # the maker's subdirectory holding its archives
        self.mask = mask  # as given on the command line, run from work/
        self.expected = expected  # the reference report
        self.existing = existing or {}  # files in work/ before the run
        self.in_dirs = in_dirs  # directories beside the archives


SCENARIOS = [
    # Two archives matched by one mask (a third archive and a directory match it not or are not
    # files); stored and zlib entries, nested directories, an existing file replaced, a bad
    # zlib entry in the middle.
    Scenario(
        "two", "two", "../in/a*.res",
        ["../in/a1.res", "  top.txt", "  sub\\deep\\z.txt", "  sub/s.bin", "  bad.z",
         DECOMPRESSION, "  after.txt", "../in/a2.res", "  x.txt", "  y\\y.txt"],
        existing={"top.txt": b"an older top.txt, longer than the one the archive holds\n" * 3},
        in_dirs=["a3.res"]),
    # Entries large enough for their buffers to be mapped, and to be read and written in parts.
    Scenario(
        "big", "big", "../in/big.res",
        ["../in/big.res", "  big\\inflated.bin", "  big\\stored.bin", "  tail.txt"]),
]


# ---- Archives ------------------------------------------------------------------------------------

class Entry:
    def __init__(self, name, compression, offset, size, packed):
        self.name = name
        self.path = os.path.normpath(name.replace("\\", "/"))  # below work/
        self.compression = compression
        self.offset = offset
        self.size = size
        self.packed = packed
        self.lines = []  # the reference lines under its name
        self.accept = ("ref",)  # the states its file may end in

    def memory_sizes(self):
        return {0, self.packed} | ({self.size} if self.compression == 2 else set())


class Archive:
    def __init__(self, rel, path_line, data):
        self.rel = rel  # below the case directory
        self.path_line = path_line
        self.dir_offset = struct.unpack_from("<i", data, 86)[0]
        self.entries = []
        position = self.dir_offset
        for _ in range(struct.unpack_from("<i", data, 82)[0]):
            end = position
            while data[end:end + 2] != b"\0\0":
                end += 2
            name = data[position:end].decode("utf-16-le")
            fields = struct.unpack_from("<Qiiiii", data, end + 2)
            position = end + 2 + 28
            self.entries.append(Entry(name, fields[1], fields[2], fields[3], fields[4]))
        self.line = None  # an archive-level line that replaces its entries
        self.dropped = False  # not yielded by the search
        self.end = None  # (entry index, line) where its loop ended


class Model:
    """What a run must show: the archives in search order and what each of them reports."""

    def __init__(self, mask, archives):
        self.mask = mask
        self.archives = archives
        self.last_resort = None  # ("archive", k) | ("anywhere",) | ("stdout", a, b)

    def lines(self):
        """The report as (text, archive index, entry index or None) triples."""
        out = []
        for k, archive in enumerate(self.archives):
            if archive.dropped:
                continue
            out.append((archive.path_line, k, None))
            if archive.line is not None:
                out.append((archive.line, k, None))
                continue
            for i, entry in enumerate(archive.entries):
                out.append(("  " + entry.name, k, i))
                if archive.end is not None and archive.end[0] == i:
                    out.append((archive.end[1], k, i))
                    break
                out.extend((line, k, i) for line in entry.lines)
        if not out:
            out.append(('No matches for "%s"' % self.mask, None, None))
        return out

    def reached(self):
        """(archive index, entry index, entry) of every entry the run gets to."""
        for k, archive in enumerate(self.archives):
            if archive.dropped or archive.line is not None:
                continue
            for i, entry in enumerate(archive.entries):
                if archive.end is not None and archive.end[0] < i:
                    break
                yield k, i, entry

    def creating(self):
        """The entries reached that get as far as creating their file."""
        return [(k, i, e) for k, i, e in self.reached()
                if not e.lines and (self.archives[k].end is None or self.archives[k].end[0] > i)]


def text_of(lines):
    return "".join(line + "\n" for line, _, _ in lines)


# ---- Changes the rules make to the reference, one per kind of failure ---------------------------

def ok(model):
    return model


def entry_fails(k, i, line, accept):
    def change(model):
        entry = model.archives[k].entries[i]
        entry.lines = [line]
        entry.accept = accept
        return model
    return change


def entry_untimed(k, i):
    def change(model):
        model.archives[k].entries[i].accept = ("untimed",)
        return model
    return change


def loop_ends(k, i, line, accept=("untouched",)):
    def change(model):
        archive = model.archives[k]
        if archive.end is None or archive.end[0] > i:
            archive.end = (i, line)
            archive.entries[i].accept = accept
        return model
    return change


def archive_fails(k, line):
    def change(model):
        model.archives[k].line = line
        return model
    return change


def dropped(ks):
    def change(model):
        for k in ks:
            model.archives[k].dropped = True
        return model
    return change


def all_creation_errors(model):
    for k, i, entry in model.creating():
        entry.lines = [CREATION]
        entry.accept = ("untouched",)
    return model


def last_resort(*how):
    def change(model):
        if model.last_resort is None:
            model.last_resort = how
        return model
    return change


# ---- Traces --------------------------------------------------------------------------------------

OPENERS = {"(": ")", "[": "]", "{": "}", "<": ">"}


def split_call(text):
    """'name(a, b) = r' -> (name, [a, b], r); None when it is not a call."""
    m = re.match(r"(\w+)\(", text)
    if not m:
        return None
    args, current, stack, i, quoted = [], "", [], m.end(), False
    while i < len(text):
        c = text[i]
        if quoted:
            current += c
            if c == "\\":
                current += text[i + 1]
                i += 1
            elif c == '"':
                quoted = False
        elif c == '"':
            quoted = True
            current += c
        elif c in OPENERS:
            stack.append(OPENERS[c])
            current += c
        elif stack and c == stack[-1]:
            stack.pop()
            current += c
        elif c == ")" and not stack:
            args.append(current.strip())
            return m.group(1), [a for a in args if a], text[i + 1:].strip()
        elif c == "," and not stack:
            args.append(current.strip())
            current = ""
        else:
            current += c
        i += 1
    return None


class Call:
    def __init__(self, pid, name, args, result):
        self.pid = pid
        self.name = name
        self.args = args
        self.result = result
        self.injected = result.endswith("(INJECTED)")
        m = re.match(r"= -1 (E\w+)", result)
        self.error = m.group(1) if m else None

    def text(self):
        return "%s(%s) %s" % (self.name, ", ".join(self.args), self.result)


def parse_trace(text):
    """The calls of an strace -f log, in order, unfinished and resumed halves joined."""
    calls, pending = [], {}
    for raw in text.splitlines():
        m = re.match(r"(?:\[pid\s+)?(\d+)\]?\s+(.*)$", raw)
        pid, rest = (int(m.group(1)), m.group(2)) if m else (0, raw)
        if rest.startswith(("+++", "---")):
            continue
        if rest.endswith("<unfinished ...>"):
            pending[pid] = rest[: -len("<unfinished ...>")].rstrip()
            continue
        resumed = re.match(r"<\.\.\. (\w+) resumed>(.*)$", rest)
        if resumed:
            head = pending.pop(pid, resumed.group(1) + "(")
            rest = head + ("" if head.endswith("(") else ", ") + resumed.group(2).lstrip(", ")
        parts = split_call(rest)
        if parts:
            calls.append(Call(pid, *parts))
    return calls


def fd_path(arg):
    m = re.match(r"(-?\d+|AT_FDCWD)<(.*)>$", arg)
    return (m.group(1), m.group(2)) if m else (arg, None)


def string_arg(arg):
    m = re.match(r'"(.*)"(\.\.\.)?$', arg)
    if not m:
        return None
    unescape = {"n": "\n", "t": "\t"}
    return re.sub(r"\\(.)", lambda e: unescape.get(e.group(1), e.group(1)), m.group(1))


def call_counts(calls):
    """Per system call: (calls before main on the main thread, most calls of one thread after)."""
    marker = next((n for n, c in enumerate(calls) if c.name == "faccessat" and MARKER in c.args),
                  None)
    if marker is None:
        raise RuntimeError("the preloaded library's marker is missing from the trace")
    main_pid = calls[marker].pid
    before, after = collections.Counter(), collections.Counter()
    for n, c in enumerate(calls):
        if n < marker and c.pid == main_pid:
            before[c.name] += 1
        elif n > marker:
            after[(c.pid, c.name)] += 1
    most = collections.Counter()
    for (pid, name), count in after.items():
        most[name] = max(most[name], count)
    return before, most, main_pid, marker


# ---- What a hit call is --------------------------------------------------------------------------

class Target:
    """What an injected call worked on: its kind, the archive, entry or directory concerned, and
    a description for the report."""

    def __init__(self, kind, archive=None, entry=None, directory=None, what=""):
        self.kind = kind
        self.archive = archive
        self.entry = entry
        self.directory = directory
        self.what = kind + (" " + what if what else "")


def classify_path(path, case, model):
    if path is None:
        return Target("unknown")
    work = os.path.join(case, "work")
    if path == work:
        return Target("root")
    if path.startswith(work + "/"):
        rel = path[len(work) + 1:]
        for k, i, entry in model.reached():
            if entry.path == rel:
                return Target("output file", entry=(k, i), what=rel)
        return Target("output directory", directory=rel, what=rel + "/")
    if path == os.path.join(case, "in"):
        return Target("search directory")
    for k, archive in enumerate(model.archives):
        if path == os.path.join(case, archive.rel):
            return Target("archive", archive=k, what=archive.rel)
    if os.path.dirname(path) == os.path.join(case, "in"):
        return Target("other", what="(a name the search does not yield)")
    if path.startswith(("/usr/share/zoneinfo", "/etc/localtime")):
        return Target("time zone")
    return Target("other", what=path)


class Hit:
    def __init__(self, call, error, target, text, **details):
        self.call = call
        self.error = error
        self.target = target
        self.text = text
        self.details = details


def classify_traced(call, case, model):
    """The Hit of an (INJECTED) strace line."""
    name, args = call.name, call.args
    details = {}
    if name in ("openat", "mkdirat", "newfstatat", "utimensat", "statx") and len(args) >= 2:
        fd, base = fd_path(args[0])
        relative = string_arg(args[1])
        if relative == "" and base is not None:
            path = base
        elif relative is not None and base is not None:
            path = os.path.normpath(os.path.join(base, relative))
        else:
            path = None
        details["by_name"] = relative not in ("", None)
        target = classify_path(path, case, model)
    elif name in ("open", "mkdir") and args:
        target = classify_path(os.path.normpath(os.path.join(case, "work", string_arg(args[0]))),
                               case, model)
    elif name == "getcwd":
        target = Target("root")
    elif name == "mmap":
        fd, path = fd_path(args[4]) if len(args) > 4 else ("-1", None)
        details["length"] = int(args[1]) if args[1].isdigit() else 0
        target = Target("memory") if fd == "-1" else classify_path(path, case, model)
    else:
        fd, path = fd_path(args[0]) if args else (None, None)
        if fd == "1":
            target = Target("standard output")
        elif fd == "2":
            target = Target("standard error")
        else:
            target = classify_path(path, case, model)
        if name in ("pread64", "preadv", "preadv2") and len(args) >= 4:
            details["offset"] = int(args[3]) if args[3].isdigit() else -1
        if name in ("write", "pread64", "read") and len(args) >= 3 and args[2].isdigit():
            details["count"] = int(args[2])
    return Hit(name, call.error, target, call.text(), **details)


def classify_logged(line, case, model):
    """The Hit of a line of the interposer's log."""
    kind, _, rest = line.partition(" ")
    fields = dict(item.split("=", 1) for item in rest.split(" ") if "=" in item)
    if kind == "malloc":
        return Hit("malloc", "ENOMEM", Target("memory"), line, size=int(fields["size"]),
                   caller=fields.get("caller", "?"))
    if kind.endswith("-none"):
        return None  # too few bytes to move half of them: nothing was injected
    fd = fields["fd"]
    if fd == "1":
        target = Target("standard output")
    elif fd == "2":
        target = Target("standard error")
    else:
        target = classify_path(fields.get("path"), case, model)
    call = "pread64" if kind == "short-read" and fields["offset"] != "-1" else kind.split("-")[1]
    return Hit(call, "short", target, line, offset=int(fields["offset"]),
               count=int(fields["count"]), done=int(fields["done"]))


# ---- What each hit must lead to ----------------------------------------------------------------

def variants(hit, model, stdout_len, program):
    """The outcomes the rules allow for one hit, the strictest first: (description, change)."""
    t, error, call = hit.target, hit.error, hit.call
    transient = error in TRANSIENT
    retry = [("retried", ok)] if transient else []
    if call == "close" or t.kind in ("time zone", "standard error", "other", "unknown"):
        return [("no effect", ok)]
    if t.kind == "standard output":
        if call != "write" or error == "EINTR":
            return [("no effect", ok)]
        a = stdout_len - hit.details.get("done", 0)
        end = last_resort("stdout", a, a + hit.details.get("count", 0))
        if error == "short":
            return [("continued", ok), ("last resort at the short write", end)]
        return [("last resort: standard output cannot be written", end)]
    if t.kind == "search directory":
        if call.startswith("getdents"):
            count = len(model.archives)
            subsets = itertools.chain.from_iterable(
                itertools.combinations(range(count), n) for n in range(count, -1, -1))
            return [("fewer matches", dropped(s)) for s in subsets]
        return [("No matches", dropped(range(len(model.archives))))] + retry
    if t.kind == "archive":
        k = t.archive
        archive = model.archives[k]
        if call in ("openat", "open"):
            return [("archive not accessible", archive_fails(k, NOT_ACCESSIBLE))] + retry
        if call in ("newfstatat", "statx", "fstat"):
            if hit.details.get("by_name"):  # the search's check of a match
                return [("match skipped", dropped([k])),
                        ("archive not accessible", archive_fails(k, NOT_ACCESSIBLE)),
                        ("match kept", ok)]
            return [("archive not accessible", archive_fails(k, NOT_ACCESSIBLE)),
                    ("not needed", ok)]
        if call in ("pread64", "read", "preadv", "preadv2"):
            if error in ("EINTR", "short"):
                return [("continued", ok)]
            offset = hit.details.get("offset", -1)
            if offset == 0:
                return [("last resort: header cannot be read", last_resort("archive", k))]
            if offset == archive.dir_offset:
                return [("directory read error", archive_fails(k, DIRECTORY_READ))]
            for i, entry in enumerate(archive.entries):
                if entry.offset <= offset < entry.offset + max(entry.packed, 1):
                    return [("entry read error ends the archive", loop_ends(k, i, READ_ERROR))]
            if offset > archive.dir_offset:
                return [("directory read error", archive_fails(k, DIRECTORY_READ)),
                        ("read past the directory", ok)]
        return [("no effect", ok)]
    if t.kind == "root":
        return [("every entry: file creation error", all_creation_errors)] + retry
    if t.kind == "output directory":
        below = [(k, i) for k, i, e in model.creating() if e.path.startswith(t.directory + "/")]
        out = [("creation error for %s" % model.archives[k].entries[i].name,
                entry_fails(k, i, CREATION, ("untouched",))) for k, i in below]
        if call not in ("mkdirat", "mkdir"):  # a walk: the next walk may find the directory
            out.append(("walked again", ok))
            out += [("time not applied to %s" % model.archives[k].entries[i].name,
                     entry_untimed(k, i)) for k, i in below]
        return out + retry
    if t.kind == "output file":
        k, i = t.entry
        if call == "write":
            if error == "EINTR":
                return [("continued", ok)]
            fails = ("file write error", entry_fails(k, i, WRITE_ERROR, ("short",)))
            return [("continued", ok), fails] if error == "short" else [fails]
        if call == "utimensat":
            return [("time not applied", entry_untimed(k, i))]
        if call in ("openat", "open", "newfstatat", "fstat", "statx", "ftruncate"):
            return [("file creation error", entry_fails(k, i, CREATION, ("untouched",)))] + retry
        return [("no effect", ok)]
    if t.kind == "memory":
        return memory_variants(model, hit, program)
    return [("no effect", ok)]


def kept_storage(model, k, i, n):
    """True when entry i's input buffer of n bytes is sized while the other buffer still holds
    the storage of an earlier zlib entry of the same archive, storage the entry does not need."""
    entry = model.archives[k].entries[i]
    return n == entry.packed and any(
        e.compression == 2 and e.size > 0 for e in model.archives[k].entries[:i])


def memory_variants(model, hit, program):
    """A failed allocation. One the C library makes for its own call fails that call (the
    directory search, or the working directory's name). An entry's buffer, known by its size,
    ends that entry's archive with the out-of-memory line, or is retried, and must be retried
    where storage kept from an earlier entry can be given back. Any other may end an entry's
    archive, a directory's, or the run."""
    size = hit.details.get("size", hit.details.get("length", 0))
    caller = hit.details.get("caller", "")
    failed = ("untouched", "partial")
    last = ("last resort: out of memory", last_resort("anywhere"))
    library = [("the search fails: No matches", dropped(range(len(model.archives)))),
               ("the working directory's name is not known: file creation errors",
                all_creation_errors),
               ("not needed", ok), last]
    if caller.startswith("libc."):
        return library
    if "size" in hit.details:  # malloc: the size asked for
        fits = lambda n: n == size and (size >= 65536 or caller == program)
    else:  # a mapping: the request and malloc's header, rounded up to pages
        fits = lambda n: n >= 65536 and n <= size <= n + 8192
    buffers = [(k, i, n) for k, i, e in model.reached()
               for n in (e.packed,) + ((e.size,) if e.compression == 2 else ()) if fits(n)]
    if buffers and all(kept_storage(model, k, i, n) for k, i, n in buffers):
        return [("kept storage given back and the allocation retried", ok)]
    if buffers:
        return [("out of memory at %s" % model.archives[k].entries[i].name,
                 loop_ends(k, i, memory_line(n), failed)) for k, i, n in buffers] + [
                     ("retried", ok)]
    out = [("out of memory for a directory", archive_fails(k, DIRECTORY_MEMORY))
           for k in range(len(model.archives))]
    out += [("out of memory at %s" % e.name, loop_ends(k, i, memory_line(n), failed))
            for k, i, e in model.reached() for n in sorted(e.memory_sizes())]
    out += [("retried or not needed", ok), last]
    return out if "size" in hit.details else out + library[:2]


# ---- Files -------------------------------------------------------------------------------------

def snapshot(root, skip=None):
    """Every path below root: ('dir',) or ('file', bytes, mtime_ns) or ('link', target)."""
    tree = {}
    for base, dirs, files in os.walk(root):
        rel_base = os.path.relpath(base, root)
        if skip is not None and rel_base == skip:
            dirs[:] = []
            continue
        for name in dirs + files:
            path = os.path.join(base, name)
            rel = os.path.normpath(os.path.join(rel_base, name))
            if skip is not None and rel == skip:
                continue
            info = os.lstat(path)
            if os.path.islink(path):
                tree[rel] = ("link", os.readlink(path))
            elif os.path.isdir(path):
                tree[rel] = ("dir",)
            else:
                with open(path, "rb") as f:
                    tree[rel] = ("file", f.read(), info.st_mtime_ns)
    return tree


def state_matches(state, seen, before, reference):
    if state == "ref":
        return seen == reference
    if state == "untouched":
        return seen == before
    if seen is None or seen[0] != "file" or reference is None:
        return False
    if state == "untimed":
        return seen[1] == reference[1]
    if state == "short":  # written in part, closed and timed
        return reference[1].startswith(seen[1]) and seen[2] == reference[2]
    if state == "partial":
        return reference[1].startswith(seen[1])
    raise ValueError(state)


def describe_file(seen, reference):
    if seen is None:
        return "absent"
    if seen[0] != "file":
        return seen[0]
    what = "%d bytes" % len(seen[1])
    if reference is not None and reference[0] == "file":
        if seen[1] == reference[1]:
            what = "the archive's content"
        elif reference[1].startswith(seen[1]):
            what = "%d of its %d bytes" % (len(seen[1]), len(reference[1]))
        what += ", timed" if seen[2] == reference[2] else ", not timed"
    return what


# ---- Checking one run against one allowed outcome -------------------------------------------

def check(model, result, before, reference, after):
    """The differences between a run and a model of what it must show (empty: it matches)."""
    problems = []
    lines = model.lines()
    expected_text = text_of(lines)
    stdout = result["stdout"]
    accept = {}  # entry path -> states its file may be in
    for k, i, entry in model.reached():
        accept[entry.path] = entry.accept
    how = model.last_resort
    if how is None:
        if result["status"] != 0:
            problems.append("exit status %s, expected 0" % result["status"])
        if result["stderr"]:
            problems.append("standard error %r, expected nothing" % result["stderr"][:200])
        if stdout != expected_text:
            diff = difflib.unified_diff(expected_text.splitlines(), stdout.splitlines(),
                                        "expected", "seen", n=1, lineterm="")
            problems.append("report differs:\n      " + "\n      ".join(list(diff)[2:]))
    else:
        if result["status"] != 1:
            problems.append("exit status %s, expected 1 (last resort)" % result["status"])
        if not re.fullmatch(r"unres: [^\n]+\n", result["stderr"]):
            problems.append("standard error %r, expected one line 'unres: ...'" % result["stderr"])
        accept = last_resort_files(model, lines, stdout, how, problems)
    paths = set(accept) | {p for p, s in after.items() if s[0] != "dir"} | {
        p for p, s in before.items() if s[0] != "dir"}
    for path in sorted(paths):
        states = accept.get(path, ("untouched",))
        seen, ref = after.get(path), reference.get(path)
        if not any(state_matches(s, seen, before.get(path), ref) for s in states):
            problems.append("%s: %s, expected %s"
                            % (path, describe_file(seen, ref), " or ".join(states)))
    for path, s in after.items():
        if s[0] == "dir" and reference.get(path) != s and before.get(path) != s:
            problems.append("%s/: a directory the reference run does not make" % path)
    return problems


def last_resort_files(model, lines, stdout, how, problems):
    """For a run that ended at a last resort: checks its report and returns the file states."""
    text = text_of(lines)
    starts = list(itertools.accumulate([0] + [len(line) + 1 for line, _, _ in lines]))
    if how[0] == "archive":
        shown = next(n for n, (_, k, i) in enumerate(lines) if k == how[1]) + 1
        if stdout != text_of(lines[:shown]):
            problems.append("report %r, expected everything up to the archive's path line %r"
                            % (stdout[-300:], text_of(lines[:shown])[-300:]))
    elif how[0] == "anywhere":
        shown = next((n for n in range(len(lines) + 1) if text_of(lines[:n]) == stdout), None)
        if shown is None:
            problems.append("report %r is not a run of whole lines of the expected one %r"
                            % (stdout[-300:], text[-300:]))
            shown = 0
    else:  # a failed write of standard output, of the bytes [a, b) of the report
        a, b = how[1], how[2]
        if not text.startswith(stdout) or len(stdout) < a:
            problems.append("report %r is not what was written before the failed write %r"
                            % (stdout[-300:], text[:a][-300:]))
        path_lines = [n for n, (_, k, i) in enumerate(lines) if i is None and k is not None]
        opened = {lines[n][1] for n in path_lines if starts[n + 1] <= a}
        complete = b >= len(text) or any(a <= starts[n] < b for n in path_lines)
        last = max(opened, default=None)
        accept = {}
        for k, i, entry in model.reached():
            if k in opened:
                lenient = k == last and not complete
                accept[entry.path] = entry.accept + (("untouched",) if lenient else ())
        return accept
    named = [(k, i) for _, k, i in lines[:shown] if i is not None]
    accept = {}
    for k, i, entry in model.reached():
        if (k, i) in named:
            in_progress = (k, i) == named[-1]
            accept[entry.path] = entry.accept + (("untouched", "partial") if in_progress else ())
    return accept


# ---- Running -------------------------------------------------------------------------------------

def start_as_a_shell_does():
    """Every signal at its default disposition and an empty mask, inherited by every run."""
    for number in signal.valid_signals():
        if number in (signal.SIGKILL, signal.SIGSTOP):
            continue
        try:
            signal.signal(number, signal.SIG_DFL)
        except (OSError, ValueError):
            pass
    signal.pthread_sigmask(signal.SIG_SETMASK, [])


def run(command, cwd, env):
    process = subprocess.Popen(command, cwd=cwd, env=env, stdin=subprocess.DEVNULL,
                               stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                               start_new_session=True)
    hung = False
    try:
        out, err = process.communicate(timeout=RUN_TIMEOUT)
    except subprocess.TimeoutExpired:
        hung = True
        os.killpg(process.pid, signal.SIGKILL)
        out, err = process.communicate()
    return {"status": process.returncode, "stdout": out.decode("utf-8", "replace"),
            "stderr": err.decode("utf-8", "replace"), "hung": hung}


class Driver:
    def __init__(self, options):
        self.options = options
        self.unres = os.path.realpath(options.unres)
        self.preload = os.path.realpath(options.preload)
        self.scratch = os.path.realpath(options.scratch)
        self.env = {k: v for k, v in os.environ.items() if not k.startswith(("LD_", "UNRES_"))}
        self.env["TZ"] = "UTC0"
        if options.sanitized:  # the leak check cannot run under a tracer
            self.env["ASAN_OPTIONS"] = ":".join(
                filter(None, [os.environ.get("ASAN_OPTIONS", ""), "detect_leaks=0"]))
        self.archives = os.path.join(self.scratch, "archives")
        self.counter = itertools.count()

    def make_case(self, scenario):
        case = os.path.join(self.scratch, "%s-%06d" % (scenario.name, next(self.counter)))
        os.makedirs(os.path.join(case, "work"))
        shutil.copytree(os.path.join(self.archives, scenario.source), os.path.join(case, "in"))
        for name in scenario.in_dirs:
            os.makedirs(os.path.join(case, "in", name))
        os.makedirs(os.path.join(case, "sentinel"))
        for rel, data in list(scenario.existing.items()) + [("../sentinel/keep.txt", b"keep\n")]:
            path = os.path.join(case, "work", rel)
            with open(path, "wb") as f:
                f.write(data)
            os.utime(path, ns=(OLD_TIME_NS, OLD_TIME_NS))
        return case

    def command(self, scenario, cpus, trace=None, syscalls=None, inject=None, **interposer):
        """unres under strace (trace given) or under the interposer alone; the preloaded library
        and its settings reach unres only, never taskset or strace."""
        command = ["taskset", "-c", "0"] if cpus == "one" else []
        if trace is not None:
            command += ["strace", "-f", "-y", "-qq", "-s", "64", "-o", trace,
                        "-E", "LD_PRELOAD=" + self.preload,
                        "-e", "trace=" + ",".join("?" + s for s in syscalls + ["faccessat"])]
            if inject:
                command += ["-e", "inject=" + inject]
        else:
            command += ["env", "LD_PRELOAD=" + self.preload] + [
                "UNRES_INJECT_%s=%s" % (k.upper(), v) for k, v in interposer.items()]
        return command + [self.unres, scenario.mask]

    def reference(self, scenario, cpus):
        """The clean run: the model, the trees before and after, and the counts of every call."""
        case = self.make_case(scenario)
        before = snapshot(os.path.join(case, "work"))
        trace = os.path.join(case, "trace")
        syscalls = sorted({s for _, names, _ in SYSCALL_ROWS for s in names})
        result = run(self.command(scenario, cpus, trace, syscalls), os.path.join(case, "work"),
                     self.env)
        expected = "".join(line + "\n" for line in scenario.expected)
        if result["status"] != 0 or result["stdout"] != expected or result["stderr"]:
            raise RuntimeError("the reference run of %s went wrong: status %s, report %r, "
                               "standard error %r" % (scenario.name, result["status"],
                                                      result["stdout"], result["stderr"]))
        with open(trace) as f:
            before_main, most, _, _ = call_counts(parse_trace(f.read()))
        reference = snapshot(os.path.join(case, "work"))
        log = os.path.join(case, "log")
        counted = run(self.command(scenario, cpus, mode="count", log=log),
                      os.path.join(case, "work"), self.env)
        with open(log) as f:
            counts = dict(item.split("=") for item in f.read().split()[1:])
        if counted["stdout"] != expected:
            raise RuntimeError("the counting run of %s reported %r"
                               % (scenario.name, counted["stdout"]))
        model = self.model(scenario, case)
        shutil.rmtree(case)
        counted_as = {"short-read": "read", "short-write": "write", "malloc": "malloc"}
        return {"model": model, "before": before, "reference": reference,
                "before_main": before_main, "most": most,
                "interposed": {m: int(counts[counted_as[m]]) for _, m, _ in INTERPOSED_ROWS}}

    def model(self, scenario, case):
        """The reference report as a model: archives, entries, the lines under each."""
        archives = []
        current = None
        for line in scenario.expected:
            if not line.startswith(" "):
                rel = os.path.normpath(os.path.join("work", line))
                with open(os.path.join(case, rel), "rb") as f:
                    current = Archive(rel, line, f.read())
                archives.append(current)
                position = -1
            elif line.startswith("    "):
                current.entries[position].lines.append(line)
            else:
                position += 1
                assert current.entries[position].name == line[2:], line
        for archive in archives:
            for entry in archive.entries:
                if entry.lines:
                    entry.accept = ("untouched",)
        return Model(scenario.mask, archives)

    def cases(self, scenario, cpus, ref):
        """Every injection point: (row, mechanism, error, n, how)."""
        cap = self.options.cap
        for row, names, errors in SYSCALL_ROWS:
            if row == "memory" and self.options.sanitized:
                continue
            # A sanitizer's runtime probes memory through a pipe of its own (each new thread's, and
            # UBSan's dynamic type checks of the shared directory handles), with a write that must
            # not fail: the write row runs unsanitized builds only.
            if row == "write" and self.options.sanitized:
                continue
            for name in names:
                for n in range(1, min(ref["most"][name], cap) + 1):
                    for error in errors:
                        when = ref["before_main"][name] + n
                        if when <= 65535:
                            yield row, name, error, n, ("%s:error=%s:when=%d" % (name, error, when))
        for row, mode, error in INTERPOSED_ROWS:
            if self.options.sanitized:
                break
            for n in range(1, min(ref["interposed"][mode], cap) + 1):
                yield row, mode, error, n, None

    def run_case(self, scenario, cpus, ref, row, name, error, n, inject):
        case = self.make_case(scenario)
        work = os.path.join(case, "work")
        outside_before = snapshot(case, skip="work")
        trace = os.path.join(case, "trace")
        log = os.path.join(case, "log")
        if inject:
            command = self.command(scenario, cpus, trace, [name], inject)
        else:
            command = self.command(scenario, cpus, mode=name, n=n, log=log)
        result = run(command, work, self.env)
        model = ref["model"]
        hits = []
        premain = False
        if inject:
            with open(trace) as f:
                calls = parse_trace(f.read())
            marker = next((i for i, c in enumerate(calls)
                           if c.name == "faccessat" and MARKER in c.args), len(calls))
            for i, c in enumerate(calls):
                if c.injected:
                    if i < marker:
                        premain = True
                    else:
                        hits.append(classify_traced(c, case, model))
        elif os.path.exists(log):
            with open(log) as f:
                for line in f.read().splitlines():
                    hit = classify_logged(line, case, model)
                    if hit is not None:
                        hits.append(hit)
        outcome = {"scenario": scenario.name, "cpus": cpus, "row": row, "call": name,
                   "error": error, "n": n, "hits": hits, "premain": premain, "case": case}
        problems = []
        if result["hung"]:
            problems.append("hung: killed after %d s" % RUN_TIMEOUT)
        elif result["status"] is not None and result["status"] < 0:
            problems.append("killed by signal %s" % signal.Signals(-result["status"]).name)
        outside_after = snapshot(case, skip="work")
        for path in sorted(set(outside_before) | set(outside_after)):
            if path in ("trace", "log"):
                continue
            if outside_before.get(path) != outside_after.get(path):
                problems.append("outside the working directory: %s changed" % path)
        after = snapshot(work)
        if premain and not hits:
            outcome["verdict"] = "skipped"
        else:
            allowed = self.allowed(model, hits, len(result["stdout"]))
            found = None
            closest = None
            for description, expected in allowed:
                differences = check(expected, result, ref["before"], ref["reference"], after)
                if closest is None or len(differences) < len(closest[1]):
                    closest = (description, differences)
                if not differences:
                    found = description
                    break
            if found is None or problems:
                outcome["verdict"] = "fail"
                outcome["expected"] = closest[0]
                outcome["problems"] = problems + ([] if found else closest[1])
                outcome["allowed"] = [d for d, _ in allowed]
                outcome["seen"] = result
            else:
                outcome["verdict"] = "pass" if hits else "not hit"
                outcome["matched"] = found
        if outcome["verdict"] != "fail" or not self.options.keep:
            shutil.rmtree(case)
        return outcome

    def allowed(self, model, hits, stdout_len):
        """Every model the rules allow after all the hits of a run, strictest first."""
        program = os.path.basename(self.unres)
        choices = [variants(hit, model, stdout_len, program) for hit in hits] or [
            [("no effect", ok)]]
        out = []
        for combination in itertools.islice(itertools.product(*choices), 4096):
            changed = copy.deepcopy(model)
            for _, change in combination:
                changed = change(changed)
            out.append((" + ".join(d for d, _ in combination), changed))
        return out


def report(outcomes, elapsed, verbose):
    table = collections.OrderedDict()
    for o in outcomes:
        key = (o["row"], o["call"], o["error"])
        counts = table.setdefault(key, collections.Counter())
        counts["runs"] += 1
        counts[o["verdict"]] += 1
    print("%-10s %-12s %-8s %6s %6s %6s %8s %8s" % ("call", "as", "error", "runs", "pass", "fail",
                                                     "not hit", "pre-main"))
    for (row, call, error), c in table.items():
        print("%-10s %-12s %-8s %6d %6d %6d %8d %8d" % (row, call, error, c["runs"], c["pass"],
                                                         c["fail"], c["not hit"], c["skipped"]))
    if verbose:
        for o in outcomes:
            print("%-4s %s/%s %s %s n=%d: %s -> %s" % (
                o["verdict"], o["scenario"], o["cpus"], o["call"], o["error"], o["n"],
                "; ".join("%s [%s]" % (h.target.what, h.text[:90]) for h in o["hits"]) or "-",
                o.get("matched", "")))
    failures = [o for o in outcomes if o["verdict"] == "fail"]
    for o in failures:
        print("\nFAIL %s (cpus: %s) %s %s n=%d"
              % (o["scenario"], o["cpus"], o["call"], o["error"], o["n"]))
        for hit in o["hits"]:
            print("  hit: %s\n       -> %s" % (hit.text, hit.target.what))
        print("  expected (the closest allowed outcome): %s" % o["expected"])
        others = [a for a in o["allowed"] if a != o["expected"]]
        if others:
            print("  (also allowed: %s%s)"
                  % ("; ".join(others[:4]), "; ..." if len(others) > 4 else ""))
        for problem in o["problems"]:
            print("  - " + problem)
        seen = o["seen"]
        print("  seen: exit status %s, standard error %r" % (seen["status"], seen["stderr"][:200]))
        if o.get("case") and os.path.exists(o["case"]):
            print("  kept: " + o["case"])
    total = collections.Counter(o["verdict"] for o in outcomes)
    print("\n%d runs in %.0f s: %d passed, %d failed, %d not hit, %d hit only before main"
          % (len(outcomes), elapsed, total["pass"], total["fail"], total["not hit"],
             total["skipped"]))
    return 1 if failures else 0


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    parser.add_argument("--unres", required=True)
    parser.add_argument("--maker", required=True, help="the program that writes the archives")
    parser.add_argument("--preload", required=True, help="the interposer library")
    parser.add_argument("--scratch", required=True, help="a directory for the cases")
    parser.add_argument("--cap", type=int, default=150, help="highest n per call")
    parser.add_argument("--jobs", type=int, default=min(4, os.cpu_count() or 1))
    parser.add_argument("--cpus", default="all,one",
                        help="all: the CPUs the process may use; one: taskset -c 0")
    parser.add_argument("--only", default="", help="rows to run, comma-separated")
    parser.add_argument("--scenario", default="", help="scenarios to run, comma-separated")
    parser.add_argument("--keep", action="store_true", help="keep the directories of failed cases")
    parser.add_argument("--verbose", action="store_true", help="one line per case")
    parser.add_argument("--sanitized", action="store_true",
                        help="unres is built with a sanitizer: no memory faults, no leak check")
    options = parser.parse_args()

    if shutil.which("strace") is None:
        print("SKIP: strace is not installed (Debian package strace)")
        return SKIP
    probe = subprocess.run(["strace", "-f", "-qq", "-o", "/dev/null",
                            "-e", "inject=getpid:error=EIO", "true"], capture_output=True)
    if probe.returncode != 0:
        print("SKIP: strace cannot trace here: %s" % probe.stderr.decode(errors="replace").strip())
        return SKIP
    modes = [m for m in options.cpus.split(",") if m]
    if "one" in modes and shutil.which("taskset") is None:
        print("note: taskset is missing; the one-CPU runs are left out")
        modes.remove("one")

    start_as_a_shell_does()
    driver = Driver(options)
    shutil.rmtree(driver.scratch, ignore_errors=True)
    os.makedirs(driver.scratch)
    subprocess.run([options.maker, driver.archives], check=True)
    rows = set(filter(None, options.only.split(",")))
    names = set(filter(None, options.scenario.split(",")))
    started = time.monotonic()
    jobs = []
    with concurrent.futures.ThreadPoolExecutor(options.jobs) as pool:
        for scenario in SCENARIOS:
            if names and scenario.name not in names:
                continue
            for cpus in modes:
                ref = driver.reference(scenario, cpus)
                for row, name, error, n, inject in driver.cases(scenario, cpus, ref):
                    if rows and row not in rows:
                        continue
                    jobs.append(pool.submit(driver.run_case, scenario, cpus, ref, row, name,
                                            error, n, inject))
        outcomes = [job.result() for job in jobs]
    status = report(outcomes, time.monotonic() - started, options.verbose)
    if status == 0:
        shutil.rmtree(driver.scratch, ignore_errors=True)
    return status


if __name__ == "__main__":
    sys.exit(main())
