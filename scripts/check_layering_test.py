#!/usr/bin/env python3
"""Plants includes in a small src/ tree and runs check_layering.py over it.

Each case writes one file beside a clean tree and names whether the check
must pass or fail; the clean tree alone must pass. The tree may also change
while the check reads it: the verdict is that of the tree once it holds still.
"""

import contextlib
import io
import os
import shutil
import sys
import tempfile
import unittest
from unittest import mock

sys.dont_write_bytecode = True
HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
import check_layering  # noqa: E402

CORE = '#include "protocol/core/protocol_core.h"\n'

# A tree with one file per protocol level, each including the level below.
CLEAN = {
    "protocol/records/record.h": '#include "protocol/events/event.h"\n',
    "protocol/events/event.h": '#include "protocol/records/other.h"\n',
    "protocol/records/other.h": "",
    "protocol/outbox/outbox.h": '#include "protocol/records/record.h"\n',
    "protocol/custody/custodian.h": '#include "protocol/outbox/outbox.h"\n',
    "protocol/send/send.cpp": CORE + "void ProtocolCore::send_message() {}\n",
    "protocol/core/protocol_core.h": '#include "protocol/send/send_road.h"\n',
    "protocol/send/send_road.h": '#include "protocol/custody/custodian.h"\n',
    "protocol/core/adapter.cpp": CORE + "class Adapter { ProtocolCore& core_; };\n",
    "protocol/nostr/resolver.cpp": '#include "protocol/nostr/resolver_env.h"\n',
    "protocol/nostr/resolver_env.h": "// Implemented over the ProtocolCore& in core/.\n",
    "protocol/carriage/carriage.h": '#include "protocol/outbox/outbox.h"\n',
    "protocol/carriage/carriage.cpp": ('#include "protocol/carriage/carriage.h"\n'
                                       "void Carriage::carry() {}\n"),
    "protocol/secure/secure_sessions.h": '#include "protocol/carriage/carriage.h"\n',
    "protocol/send/send_entry.cpp": ('#include "protocol/secure/secure_sessions.h"\n'
                                     '#include "protocol/send/send_road.h"\n'
                                     "void SendRoad::send_message(SecureSessions& s) {}\n"),
}

CARRIAGE_SOURCE = "void Carriage::carry() {}\n"

# (name, path, content, fails)
CASES = [
    ("component includes the core's header", "protocol/outbox/outbox.cpp", CORE, True),
    ("component includes a road", "protocol/outbox/outbox.cpp",
     '#include "protocol/send/send_road.h"\n', True),
    ("records include a component", "protocol/records/more.h",
     '#include "protocol/outbox/outbox.h"\n', True),
    ("road header includes the core's header", "protocol/send/send_road2.h",
     CORE + "void ProtocolCore::f();\n", True),
    ("road source that defines no core member includes the core", "protocol/send/helper.cpp",
     CORE + "void helper(ProtocolCore& core) {}\n", True),
    ("road source that defines a core member", "protocol/receive/receive.cpp",
     CORE + "void ProtocolCore::receive() {}\n", False),
    ("component source defining a core member stays a component", "protocol/outbox/slice.cpp",
     CORE + "void ProtocolCore::outbox_slice() {}\n", True),
    ("components include one another", "protocol/outbox/uses_custody.cpp",
     '#include "protocol/custody/custodian.h"\n', False),
    ("header judged below its folder includes its road", "protocol/records/internal_kinds.h",
     '#include "protocol/receive/receive_road.h"\n', True),
    ("folder with no level", "protocol/newfolder/x.h", '#include "protocol/records/record.h"\n',
     True),
    ("file at the top with no level", "protocol/loose.h", '#include "protocol/records/record.h"\n',
     True),
    ("transport manager at the top is a component", "protocol/transport_manager.cpp",
     '#include "protocol/outbox/outbox.h"\n', False),
    ("component holds the core without including it", "protocol/nostr/claim.h",
     "class ProtocolCore;\nclass Claim { ProtocolCore& core_; };\n", True),
    ("component takes the core as a parameter", "protocol/data/data.cpp",
     "void store(const ProtocolCore &core);\n", True),
    ("component keeps a pointer to the core", "protocol/groups/link.h",
     "struct Link { ProtocolCore* core = nullptr; };\n", True),
    ("road slice helper takes the core", "protocol/secure/inbound.cpp",
     CORE + "void helper(ProtocolCore& core) {}\nvoid ProtocolCore::handle() {}\n", True),
    ("component includes the core behind the facade", "protocol/outbox/outbox.cpp",
     '#include "protocol/core/core_impl.h"\n', True),
    ("component holds the core behind the facade", "protocol/mesh/gate.h",
     "class CoreImpl;\nclass Gate { CoreImpl& core_; };\n", True),
    ("road slice defining a member of the core behind the facade", "protocol/send/stage.cpp",
     '#include "protocol/core/core_impl.h"\nvoid CoreImpl::send_stage() {}\n', False),
    ("component names the core only in a comment", "protocol/mesh/role.h",
     "// The tick decides it (ProtocolCore::relay_gate, ProtocolCore& in core/).\n", False),
    ("carriage includes the send road", "protocol/carriage/transport_stage.cpp",
     '#include "protocol/send/send_road.h"\n' + CARRIAGE_SOURCE, True),
    ("carriage includes a road that uses it", "protocol/carriage/hand_off.cpp",
     '#include "protocol/secure/secure_sessions.h"\n' + CARRIAGE_SOURCE, True),
    ("carriage names a road without including it", "protocol/carriage/delivery_ack.cpp",
     "class MediaRoad;\n" + CARRIAGE_SOURCE + "MediaRoad* media = nullptr;\n", True),
    ("a user of the carriage includes the send road", "protocol/media_road/media_send.cpp",
     '#include "protocol/send/send_road.h"\n', True),
    ("a user of the carriage names the send road", "protocol/receive/acks.h",
     "class SendRoad;\nstruct Acks { SendRoad& send; };\n", True),
    ("a road includes a road built after it", "protocol/secure/replay.cpp",
     '#include "protocol/receive/receive_road.h"\n', True),
    ("a road names a road built after it", "protocol/media_road/intake.h",
     "class ReceiveRoad;\nstruct Intake { ReceiveRoad& receive; };\n", True),
    ("a road includes a road built before it", "protocol/receive/dispatch.cpp",
     '#include "protocol/secure/secure_sessions.h"\n', False),
    ("a user of the carriage includes it", "protocol/receive/acks.cpp",
     '#include "protocol/carriage/carriage.h"\nvoid ack(Carriage& c) {}\n', False),
    ("a user names a road above it only in a comment", "protocol/media_road/pump.cpp",
     "// The send road (SendRoad) never sees chunks.\n", False),
    ("the send road names the carriage", "protocol/send/verdicts.cpp",
     "class Carriage;\nvoid park(Carriage& carriage);\n", False),
    ("the carriage names the encrypted road", "protocol/carriage/reseal.cpp",
     "class SecureSessions;\nvoid reseal(SecureSessions& secure);\n", True),
    ("a component holds the carriage", "protocol/groups/sender.h",
     "class Carriage;\nstruct Sender { Carriage& carriage; };\n", True),
    ("a component names a road it would call", "protocol/sessions/probe.cpp",
     "class SecureSessions;\nvoid probe(SecureSessions& secure);\n", True),
    ("a road holds the road below it as a plain reference", "protocol/media_road/parts.h",
     "class SecureSessions;\nstruct Parts { SecureSessions& secure; };\n", False),
    ("a road takes a function of the road below it per call", "protocol/receive/acks.h",
     '#include "protocol/carriage/carriage.h"\n'
     "class MediaRoad;\nvoid ack(Carriage& c, const MediaRoad& media);\n", False),
    ("the send road hands the carriage the media road's function", "protocol/send/flush.cpp",
     '#include "protocol/media_road/media_road.h"\n'
     "void flush(Carriage& c, MediaRoad& m) { c.flush(m.chunk_ends()); }\n", False),
    ("the media road hands a release to the receive road by name", "protocol/media_road/in.cpp",
     "class ReceiveRoad;\nvoid in(ReceiveRoad& r);\n", True),
    ("the carriage holds the media road", "protocol/carriage/chunks.h",
     "class MediaRoad;\nstruct Chunks { MediaRoad& media; };\n", True),
    ("a component includes a header that sits beside a road", "protocol/sessions/probe.h",
     '#include "protocol/secure/opened_frame.h"\n', True),
    ("a component includes a header of its own level", "protocol/sessions/probe.h",
     '#include "protocol/decrypt_queue/session_release.h"\n', False),
    ("the encrypted road includes the data layer", "protocol/secure/frames.cpp",
     '#include "protocol/data/data_sync.h"\n', True),
    ("the encrypted road includes the media transfers", "protocol/secure/chunks.h",
     '#include "protocol/media/media_transfers.h"\n', True),
    ("the encrypted road names a data type without including it", "protocol/secure/frames.h",
     "class DataComponent;\nstruct Frames { DataComponent& data; };\n", True),
    ("the encrypted road names the media road", "protocol/secure/chunks.cpp",
     "class MediaRoad;\nvoid hand_on(MediaRoad& media);\n", True),
    ("the encrypted road includes a record the receive road reads", "protocol/secure/open.cpp",
     '#include "protocol/records/dispatch_outcome.h"\n', False),
    ("the encrypted road includes a header beside the receive road", "protocol/secure/open.cpp",
     '#include "protocol/receive/received_message.h"\n', True),
    ("the encrypted road names the data layer only in a comment", "protocol/secure/notes.h",
     "// Data sync (DataSync) takes the frames it opens.\n", False),
    ("the receive road includes the data layer", "protocol/receive/route.cpp",
     '#include "protocol/data/data_sync.h"\n', False),
    ("a road declares an env named after itself", "protocol/media_road/media_road_env.h",
     "class MediaRoadEnv {\n public:\n  virtual void warn() = 0;\n};\n", True),
    ("a road source declares an env struct", "protocol/receive/receive.cpp",
     "struct ReceiveEnv : Base {};\n", True),
    ("a road is handed a component's env", "protocol/secure/parts.h",
     "class SessionEnv;\nstruct Parts { SessionEnv& session_env; };\n", False),
    ("a road names an env only in a comment", "protocol/media_road/notes.h",
     "// A class MediaRoadEnv { here would be refused.\n", False),
    ("a component asks through a narrow interface", "protocol/services/sends.h",
     '#include "protocol/outbox/outbox.h"\n'
     "// The core answers it over its Carriage.\nstruct ControlSender { virtual void send() = 0; };\n",
     False),
]


def run_check(files, opener=None):
    """Runs the check over a tree of `files`. `opener`, when given, opens every
    file the check reads under src/: opener(real_open, path relative to src/,
    path, open's other arguments)."""
    with tempfile.TemporaryDirectory() as root:
        # The areas come from the build's own area lines beside src/.
        shutil.copy(os.path.join(HERE, "..", "CMakeLists.txt"), root)
        src = os.path.join(root, "src")
        for rel, text in files.items():
            path = os.path.join(src, rel)
            os.makedirs(os.path.dirname(path), exist_ok=True)
            with open(path, "w", encoding="utf-8") as f:
                f.write(text)
        saved_argv = sys.argv
        sys.argv = ["check_layering.py", src]
        out = io.StringIO()
        real_open = open

        def opening(path, *args, **kwargs):
            if opener is not None and str(path).startswith(src + os.sep):
                return opener(real_open, os.path.relpath(path, src), path, *args, **kwargs)
            return real_open(path, *args, **kwargs)

        try:
            with contextlib.redirect_stdout(out), \
                 mock.patch.object(check_layering, "open", opening, create=True):
                rc = check_layering.main()
        finally:
            sys.argv = saved_argv
        return rc, out.getvalue()


class ProtocolLevels(unittest.TestCase):
    def test_clean_tree_passes(self):
        rc, out = run_check(CLEAN)
        self.assertEqual(rc, 0, out)

    def test_planted_includes(self):
        for name, path, text, fails in CASES:
            with self.subTest(name):
                rc, out = run_check({**CLEAN, path: text})
                self.assertEqual(rc, 1 if fails else 0, out)
                if fails:
                    self.assertIn(path, out)


UPWARD = '#include "protocol/send/send_road.h"\n'  # from a component


def vanishes_once(name):
    """The file is removed after the listing, before its first opening (a checkout)."""
    def opener(real_open, rel, path, *args, **kwargs):
        if rel == name and os.path.exists(path):
            os.remove(path)
        return real_open(path, *args, **kwargs)
    return opener


def reads_once_as(name, text):
    """The first reading of the file catches it as `text` (an editor mid-save)."""
    seen = set()

    def opener(real_open, rel, path, *args, **kwargs):
        if rel == name and rel not in seen:
            seen.add(rel)
            return io.StringIO(text)
        return real_open(path, *args, **kwargs)
    return opener


def never_still(name):
    """Readings of the file find an upward include and clean text by turns."""
    count = [0]

    def opener(real_open, rel, path, *args, **kwargs):
        if rel == name:
            count[0] += 1
            return io.StringIO(UPWARD if count[0] % 2 else "")
        return real_open(path, *args, **kwargs)
    return opener


class TreeChangingWhileRead(unittest.TestCase):
    """The check runs while other work may rewrite src/ (make test runs it
    minutes after it started): its verdict is that of the tree once it holds
    still, never a traceback or a fault the tree does not hold."""

    def test_verdict_of_the_tree_that_holds_still(self):
        gone = "protocol/outbox/gone.h"
        saved = "protocol/outbox/saved.h"
        # (name, extra files, opener, expected exit code, text expected in the output)
        cases = [
            ("a file removed between listing and reading", {gone: UPWARD},
             vanishes_once(gone), 0, "no upward include"),
            ("a clean file read once with an upward include", {saved: ""},
             reads_once_as(saved, UPWARD), 0, "no upward include"),
            ("an upward include read once as clean text", {saved: UPWARD},
             reads_once_as(saved, ""), 1, saved),
            ("a tree that never holds still", {saved: ""}, never_still(saved), 2,
             "changed during each"),
        ]
        for name, extra, opener, rc_expected, text in cases:
            with self.subTest(name):
                rc, out = run_check({**CLEAN, **extra}, opener)
                self.assertEqual(rc, rc_expected, out)
                self.assertIn(text, out)


if __name__ == "__main__":
    unittest.main()
