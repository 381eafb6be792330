#!/usr/bin/env python3
"""Fails when a file under src/ includes a header of an area it does not use.

Every `#include "area/..."` under src/ is checked against what the area's
line in CMakeLists.txt lets it use (see below); inside src/kesu/ the folders
are checked against KESU_LEVELS, and inside src/protocol/ its levels
(records, events, configuration and common pieces < components < roads <
the core), where only the core's own files include the core's header. Anything else is a layering fault: the lower
area would know of the higher one, and the two could no longer be built,
tested or reasoned about apart. The build enforces the same with its include
roots; this check needs no build and names every fault at once.

Usage: check_layering.py [SRC_DIR]   (default: the src/ beside scripts/)
Exits 0 when clean, 1 with one line per fault otherwise, 2 when the tree
changed under every reading (see stable_scan).
"""

import os
import re
import sys

# The areas of src/ and what each may use are declared once, by the
# brenvik_area() lines of CMakeLists.txt (read by areas_from_cmake below):
# a folder may include its own area, the areas its target names in DEPS (or
# every area declared before it, with ALL_BELOW) and in target_link_libraries,
# and, through them, theirs; inside one area of several folders, a folder may
# include the folders listed before it. A folder with a CMakeLists.txt of its
# own (src/bindings/) is an area over the targets it links.


# Folders of src/kesu/, lowest first: the columnar codecs know nothing of the
# engine; common/ holds ids, values, versions and their compact forms; the
# B-tree and its arena; the delta ropes and the tracker over them; rich text;
# and the document encoding on top, which reads every structure below it;
# above the state, the diff calculator and the document that uses it.
KESU_LEVELS = [
    ["slot_arena", "columnar", "kv_store"],
    ["common"],
    ["btree"],
    ["delta", "tracker"],
    ["richtext"],
    ["block_columns"],
    ["shared_arena"],
    ["change"],
    ["change_store"],
    ["encoding"],
    ["dag"],
    ["oplog"],
    ["state"],
    ["diff"],
    ["doc"],
]
KESU_ALLOWED_SAME_LEVEL = set()

# Headers outside src/ that only some areas may include: the public C header
# of the shared library belongs to the exported interface.
PUBLIC_HEADERS = {"brenvik_ffi.h": "bindings"}

INCLUDE = re.compile(r'^\s*#\s*include\s*"([^"]+)"')
SOURCE_SUFFIXES = (".h", ".hpp", ".cpp", ".cc", ".c", ".inc")


def level_map(levels):
    return {name: i for i, names in enumerate(levels) for name in names}


CALL = re.compile(r"^\s*(brenvik_area|target_link_libraries)\(([^)]*)\)", re.M | re.S)


def areas_from_cmake(root, src):
    """Folder -> the set of folders it may include, from the build's area lines."""
    with open(os.path.join(root, "CMakeLists.txt"), encoding="utf-8") as f:
        texts = [f.read()]
    own = {}  # folder with a CMakeLists.txt of its own -> its text
    for d in sorted(os.listdir(src)):
        path = os.path.join(src, d, "CMakeLists.txt")
        if os.path.isfile(path):
            with open(path, encoding="utf-8") as f:
                own[d] = f.read()
    dirs, deps, order = {}, {}, []  # target -> folders, target -> targets
    private = {}  # target -> targets it links privately: seen by it, not by its dependents
    for text in texts:
        for kind, args in CALL.findall(re.sub(r"#[^\n]*", "", text)):
            words = args.split()
            if kind == "brenvik_area":
                target, mode, folders, uses = words[0], None, [], []
                for w in words[1:]:
                    if w in ("DIRS", "DEPS"):
                        mode = w
                    elif w == "ALL_BELOW":
                        uses.extend(order)
                    elif mode == "DIRS":
                        folders.append(w)
                    elif mode == "DEPS":
                        uses.append(w)
                dirs[target] = folders
                deps[target] = uses
                private[target] = []
                order.append(target)
            elif words and words[0] in deps:
                scope = "PUBLIC"
                for w in words[1:]:
                    if w in ("PRIVATE", "PUBLIC", "INTERFACE"):
                        scope = w
                    else:
                        (private[words[0]] if scope == "PRIVATE" else deps[words[0]]).append(w)
    for folder, text in own.items():
        target = "folder:" + folder
        dirs[target] = [folder]
        deps[target] = [w for _, args in CALL.findall(text) for w in args.split()[1:] if w in dirs]
        private[target] = []

    def closure(target, seen):
        for t in deps.get(target, []):
            if t in dirs and t not in seen:
                seen.add(t)
                closure(t, seen)
        return seen

    allowed = {}
    for target, folders in dirs.items():
        seen = closure(target, set())
        for t in private[target]:
            if t in dirs:
                seen |= closure(t, {t})
        below = {f for t in seen for f in dirs[t]}
        for i, folder in enumerate(folders):
            allowed[folder] = below | set(folders[: i + 1])
    return allowed


def check_acyclic(edges, what):
    graph = {}
    for a, b in edges:
        graph.setdefault(a, set()).add(b)
    seen, stack = set(), set()

    def visit(n):
        if n in stack:
            sys.exit(f"check_layering: the allowed {what} edges form a cycle through {n}")
        if n in seen:
            return
        stack.add(n)
        for m in graph.get(n, ()):
            visit(m)
        stack.discard(n)
        seen.add(n)

    for n in list(graph):
        visit(n)


def judge_area(frm, to, areas):
    """The fault text of an include from area `frm` of area `to`, or None."""
    if frm == to:
        return None
    if frm not in areas:
        return f"area '{frm}' is built by no brenvik_area() line of CMakeLists.txt"
    if to not in areas:
        return f"includes area '{to}' that no brenvik_area() line of CMakeLists.txt builds"
    if to in areas[frm]:
        return None
    if frm in areas[to]:
        return f"{frm} includes {to}, which is built on {frm}"
    return f"{frm} includes {to}, which its area does not use (DEPS in CMakeLists.txt)"


def judge(frm, to, levels, allowed, scope):
    """Returns the fault text of an include from `frm` to `to`, or None."""
    if frm == to:
        return None
    if frm not in levels:
        return f"{scope}area '{frm}' has no place in the layer order (add it to check_layering.py)"
    if to not in levels:
        return f"includes {scope}area '{to}' that has no place in the layer order"
    lf, lt = levels[frm], levels[to]
    if lt < lf or (frm, to) in allowed:
        return None
    if lt == lf:
        return (f"{scope}{frm} includes {scope}{to}: areas on the same level do not include "
                f"each other")
    return f"{scope}{frm} (level {lf}) includes higher {scope}{to} (level {lt})"


# Levels of src/protocol/, lowest first; a folder (or a file directly in
# src/protocol/, named without its suffix) belongs to one level. Folders of one
# level may include each other: the records and events describe one another,
# components are built from one another (the custodian from the outbox); the
# roads call down into the carriage, in the order judged below (road_rank). A
# lower level never includes a higher one.
PROTOCOL_LEVELS = [
    # Records, events, configuration and the pieces every level shares.
    ["common", "config", "events", "helpers", "records", "reserved_markers"],
    # Components: each owns its state and is built from what it needs.
    ["addresses", "control", "custody", "data", "decrypt_queue", "delivery", "emit", "forwarding",
     "gateway", "groups", "key_packages", "lamport", "media", "mesh", "metrics", "mls_state",
     "nostr", "outbox", "persist", "retry", "services", "session_pending", "sessions", "stats",
     "telemetry", "transport_manager"],
    # Roads: the paths a message takes, over the components.
    ["carriage", "media_road", "receive", "secure", "send"],
    # The coordinator: lifecycle, tick, the operations of the interface, and the
    # adapters that wire components to one another.
    ["core"],
]

# A file's level is its folder's: a type the levels below read (a route's
# kind, a dispatch outcome, the MLS call, a session's release) lives in the
# folder of that lower level, never beside the road that returns or reads it.

# The core's headers (the facade and the core behind it); only files of the
# core include them.
PROTOCOL_CORE_HEADERS = {"protocol/core/protocol_core.h", "protocol/core/core_impl.h"}

# A source of a road that still defines members of ProtocolCore is a slice of
# the core until its road becomes a class of its own: it may include the core.
# Its headers may not, and components never may.
CORE_MEMBER = re.compile(r"\b(?:ProtocolCore|CoreImpl)::~?\w+\s*\(")

# Outside the core, nothing takes the core by reference or pointer (a class
# member, a parameter, a return): components and roads are handed their
# collaborators, or a pure-virtual env that an adapter in core/ implements.
CORE_REFERENCE = re.compile(r"\b(?:ProtocolCore|CoreImpl)\s*(?:const\s*)?[&*]")
LINE_COMMENT = re.compile(r"//[^\n]*")


def takes_core(text):
    """Whether code (comments aside) takes ProtocolCore by reference or pointer."""
    return CORE_REFERENCE.search(LINE_COMMENT.sub("", text)) is not None


def protocol_unit(rel):
    """The level name of a path relative to src/protocol/ (folder or file stem)."""
    return rel[0] if len(rel) > 1 else os.path.splitext(rel[0])[0]


def protocol_level(rel, levels):
    """The level of a path relative to src/protocol/, or None when it has no place."""
    return levels.get(protocol_unit(rel))


# Inside the roads, calls go down, in the order the core builds them: the
# carriage (carriage/, the door every frame leaves through), then the
# encrypted road (secure/), the media road (media_road/), the receive road
# (receive/) and last the host's send road (send/). A road file may include
# and name the roads before it, never one after it: what a lower road learns
# for a higher one it returns (a plan, a release), and the caller acts on it.
ROAD_ORDER = ["carriage", "secure", "media_road", "receive", "send"]
# The class each road is, by rank; a file naming a road after its own (a
# declaration and a pointer reach a road as surely as an include) calls up.
ROAD_CLASSES = {"Carriage": 0, "SecureSessions": 1, "MediaRoad": 2, "ReceiveRoad": 3,
                "SendRoad": 4}
ROAD_NAMES = re.compile(r"\b(Carriage|SendRoad|SecureSessions|MediaRoad|ReceiveRoad)\b")


def road_rank(rel, text=None):
    """(rank, road) of a road file, in ROAD_ORDER."""
    return ROAD_ORDER.index(rel[0]), rel[0]


# A road declares no env of its own, a grab-bag named after the caller that
# an adapter answers one line at a time: what it asks of another road or of
# the core it asks through interfaces named after the question, each
# answered by the part that owns the answer. A forward declaration (a
# component's env the road is handed) is no such declaration.
ROAD_ENV = re.compile(r"^\s*(?:class|struct)\s+(\w+Env)\b(?!\s*;)", re.M)


def road_env_declared(text):
    """The env a road file declares, comments aside, or None."""
    m = ROAD_ENV.search(LINE_COMMENT.sub("", text))
    return m.group(1) if m else None


def judge_road_call(rel, target, text):
    """Fault text of an include of a road file from a road file, or None."""
    frm, frm_road = road_rank(rel, text)
    to, to_road = road_rank(target)
    if to > frm:
        return (f"protocol/{'/'.join(rel)} calls up into the {to_road} road (a road returns "
                f"what the road above it needs, and never includes it)")
    return None


def names_road_above(rel, text):
    """The road after its own that a road file names and may not call, or None."""
    rank, _ = road_rank(rel, text)
    for m in ROAD_NAMES.finditer(LINE_COMMENT.sub("", text)):
        if ROAD_CLASSES[m.group(1)] > rank:
            return m.group(1)
    return None


# Below the roads nothing names a road or the carriage, comments aside (a
# forward declaration and a reference reach it as surely as an include): a
# component that sends asks through a narrow interface named after what it
# asks (a control frame, an acknowledgement, a relay frame ...), which the
# carriage answers through an adapter in core/.
COMPONENT_FORBIDDEN = re.compile(r"\b(Carriage|SendRoad|SecureSessions|MediaRoad|ReceiveRoad)\b")


def names_road_from_below(rel, text, levels):
    """The road or carriage a file below the roads names, or None."""
    level = protocol_level(rel, levels)
    if level is None or level >= levels["send"]:
        return None
    m = COMPONENT_FORBIDDEN.search(LINE_COMMENT.sub("", text))
    return m.group(1) if m else None


# The encrypted road is the first road above the carriage: what it opens and
# what its confirmations release it returns, and the receive road routes and
# replays it. So nothing under secure/ names a type of the receive road, of
# the media road and its transfers, or of the data layer, and it includes
# none of their headers.
SECURE_FORBIDDEN_FOLDERS = ("receive", "media_road", "media", "data")
SECURE_FORBIDDEN_TYPES = re.compile(
    r"\b(ReceiveRoad|ReceiveRoadParts|ReceiveHandOns|MediaRoad|MediaTransfers|FileTransferManager"
    r"|DataComponent|DataSync|AttachmentSync|DataLayer)\b")


def secure_reaches_above(rel, target, levels):
    """Fault text of an include of protocol/`target` from a file under secure/, or None."""
    if rel[0] != "secure" or target[0] not in SECURE_FORBIDDEN_FOLDERS:
        return None
    return (f"protocol/{'/'.join(rel)} includes protocol/{target[0]} (the encrypted road returns "
            f"what those layers need and names none of them)")


def secure_names_above(rel, text):
    """The receive, media or data type a file under secure/ names, or None."""
    if rel[0] != "secure":
        return None
    m = SECURE_FORBIDDEN_TYPES.search(LINE_COMMENT.sub("", text))
    return m.group(1) if m else None


def judge_protocol(rel, target, text, levels):
    """Fault text of an include of protocol/`target` from src/protocol/`rel`, or None.

    `text` is the including file's content; `rel` and `target` are split paths.
    """
    path = "/".join(rel)
    frm, to = protocol_level(rel, levels), protocol_level(target, levels)
    if frm is None:
        return f"protocol/{protocol_unit(rel)} has no place in the protocol levels"
    if to is None:
        return f"includes protocol/{protocol_unit(target)} that has no place in the protocol levels"
    core_slice = (rel[0] in PROTOCOL_LEVELS[2] and path.endswith(".cpp")
                  and CORE_MEMBER.search(text) is not None)
    if core_slice:
        frm = levels["core"]
    if "protocol/" + "/".join(target) in PROTOCOL_CORE_HEADERS and rel[0] != "core":
        if frm != levels["core"]:
            return "only the core includes the core's header (components and roads are handed " \
                   "their collaborators)"
        if path.endswith(".h"):
            return "a header outside the core includes the core's header"
    if to > frm:
        return (f"protocol/{protocol_unit(rel)} (level {frm}) includes higher "
                f"protocol/{protocol_unit(target)} (level {to})")
    if frm == to == levels["send"] and not core_slice:
        return judge_road_call(rel, target, text)
    return None


def scan(src):
    """One reading of the tree: (faults, number of files checked).

    Raises FileNotFoundError when a file listed is gone before it is read.
    """
    areas = areas_from_cmake(os.path.dirname(src), src)
    kesu = level_map(KESU_LEVELS)
    protocol = level_map(PROTOCOL_LEVELS)
    check_acyclic(KESU_ALLOWED_SAME_LEVEL, "kesu")

    faults = []
    files = 0
    for root, dirs, names in os.walk(src):
        dirs.sort()
        for name in sorted(names):
            if not name.endswith(SOURCE_SUFFIXES):
                continue
            path = os.path.join(root, name)
            rel = os.path.relpath(path, src).split(os.sep)
            if len(rel) < 2:
                continue  # a file directly in src/ belongs to no area
            files += 1
            area = rel[0]
            with open(path, encoding="utf-8", errors="replace") as f:
                text = f.read()
            in_protocol = area == "protocol"
            for lineno, line in enumerate(text.splitlines(), 1):
                m = INCLUDE.match(line)
                if not m:
                    continue
                target = m.group(1)
                parts = target.split("/")
                where = f"src/{'/'.join(rel)}:{lineno}: #include \"{target}\": "
                if len(parts) == 1:
                    owner = PUBLIC_HEADERS.get(target)
                    if owner is not None and owner not in areas.get(area, {area}):
                        faults.append(where + f"{area} includes the public header of {owner}")
                    continue  # a header beside the file, or a public one
                fault = judge_area(area, parts[0], areas)
                if fault is None and area == "kesu" == parts[0] and len(rel) > 2 and len(parts) > 2:
                    fault = judge(rel[1], parts[1], kesu, KESU_ALLOWED_SAME_LEVEL, "kesu/")
                if fault is None and in_protocol and parts[0] == "protocol" and len(rel) > 1:
                    fault = judge_protocol(rel[1:], parts[1:], text, protocol)
                if fault is None and in_protocol and parts[0] == "protocol" and len(rel) > 1:
                    fault = secure_reaches_above(rel[1:], parts[1:], protocol)
                if fault is not None:
                    faults.append(where + fault)

            if (in_protocol and protocol_level(rel[1:], protocol) == protocol["send"]
                    and CORE_MEMBER.search(text) is None):
                named = names_road_above(rel[1:], text)
                if named is not None:
                    faults.append(f"src/{'/'.join(rel)}: names {named}, a road it may not call "
                                  f"(calls go down, or through a narrow interface)")
            if in_protocol and protocol_level(rel[1:], protocol) == protocol["send"]:
                env = road_env_declared(text)
                if env is not None:
                    faults.append(f"src/{'/'.join(rel)}: declares {env}, an env named after its "
                                  f"road (ask through interfaces named after the question)")
            if in_protocol:
                named = names_road_from_below(rel[1:], text, protocol)
                if named is not None:
                    faults.append(f"src/{'/'.join(rel)}: names {named} below the roads (a component "
                                  f"asks through a narrow interface)")
            if in_protocol and len(rel) > 1:
                named = secure_names_above(rel[1:], text)
                if named is not None:
                    faults.append(f"src/{'/'.join(rel)}: names {named} (the encrypted road names "
                                  f"no receive, media or data type)")
            if in_protocol and rel[1] != "core" and takes_core(text):
                faults.append(f"src/{'/'.join(rel)}: takes ProtocolCore by reference outside the "
                              f"core (hand it its collaborators or an env)")
    return faults, files


# The check reads the working tree, which may change while it reads: `make
# test` runs it minutes after the build started, while a checkout, a merge or
# an editor may be rewriting src/. A file listed and removed before it is
# opened, or one read half-written, would make one reading fail or differ from
# the tree a moment later. The verdict is the one two readings in a row agree
# on; a tree that never holds still for two readings is an error of its own.
READINGS = 5


def stable_scan(src):
    """(faults, files) of two consecutive readings that agree, or None."""
    last = None
    for _ in range(READINGS):
        try:
            result = scan(src)
        except FileNotFoundError:
            result = None
        if result is not None and result == last:
            return result
        last = result
    return None


def main():
    here = os.path.dirname(os.path.abspath(__file__))
    src = os.path.abspath(sys.argv[1] if len(sys.argv) > 1 else os.path.join(here, "..", "src"))
    result = stable_scan(src)
    if result is None:
        print(f"check_layering: {src} changed during each of {READINGS} readings; run it again "
              "once the tree holds still")
        return 2
    faults, files = result
    for fault in faults:
        print(fault)
    if faults:
        print(f"check_layering: {len(faults)} fault(s) in {files} files")
        return 1
    print(f"check_layering: {files} files, no upward include")
    return 0


if __name__ == "__main__":
    sys.exit(main())
