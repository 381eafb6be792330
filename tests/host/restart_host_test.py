#!/usr/bin/env python3
"""A device that restarts with promises outstanding, through the C interface
with ctypes, as a phone app recreates its protocol object: A runs with
encryption required over the library's sealed file stores; before it stops it
holds outbox entries (a frame lost in flight, a message deferred with no
carrier, one the internet relay pushed), messages waiting for a session whose
Welcome never arrived, a ciphertext that came before its session's Welcome, a
half-sent file, a confirmed and a pending session, a blocked user and a seen
set. `stop`, `close_file_stores`, free, and a new object over the same
directories: after `start` everything comes back and leaves once. The host
moves BLE fragments between the devices; no step waits on wall time.

Usage: restart_host_test.py <path to libbrenvik_ffi.so> <path to interface/>
"""

import base64
import ctypes
import os
import shutil
import struct
import sys
import tempfile
import unittest
from types import SimpleNamespace

import host_test
from host_test import (ByteBuffer, CallStatus, Device, ExpectedError, Host, HostStorage, Reader,
                       enc_str)

U, S, B = ctypes.c_uint64, ctypes.POINTER(CallStatus), ByteBuffer
PLAIN_CONFIG = host_test.plain_config
# Enums travel 1-based as a big-endian i32.
INTERNET = 1
FILE = 7
SESSION_PENDING, SESSION_CONFIRMED = 3, 4

SIGNATURES = {
    "initialize_mls": (None, [U, U, U, S]),
    "initialize_mls_with_file_stores": (None, [U, B, B, B, S]),
    "close_file_stores": (None, [U, S]),
    "stop": (None, [U, S]),
    "local_address": (B, [U, S]),
    "get_establishment_state": (B, [U, B, S]),
    "internet_status_changed": (None, [U, ctypes.c_int8, S]),
    "internet_get_next_message": (B, [U, S]),
    "internet_send_failed_with_reason": (None, [U, B, B, S]),
    "force_transport": (None, [U, B, S]),
    "release_transport_lock": (None, [U, S]),
    "ble_status_changed": (None, [U, ctypes.c_int8, S]),
    "block_user": (None, [U, B, S]),
    "is_user_blocked": (ctypes.c_int8, [U, B, S]),
    "send_media_rich": (B, [U, B, B, B, B, B, S]),
    "mls_generate_key_package": (B, [U, S]),
    "mls_mark_key_package_synced": (None, [U, B, S]),
    "mls_import_key_package": (None, [U, B, B, S]),
    "mls_create_session": (B, [U, B, S]),
    "mls_process_welcome": (B, [U, B, S]),
    "mls_encrypt_for_user": (B, [U, B, B, S]),
    "mls_decrypt": (B, [U, B, S]),
}


def secure_config(user_id, offer_key_packages=True):
    """plain_config with every encryption switch on (key-package offers
    optional) and the internet relay beside BLE."""
    b = bytearray(PLAIN_CONFIG(user_id, encryption=True))
    at = len(enc_str("demo.chat") + enc_str(user_id))
    b[at + 2] = 1  # enable_internet
    b[at + 8] = offer_key_packages
    return bytes(b)


class RestartHostTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.host = Host(host_test.LIB_PATH)
        cls.storage = HostStorage(cls.host)
        cls.host.declare("brenvik_ffi_fn_method_brenvikprotocol_", SIGNATURES)

    def setUp(self):
        tmp = tempfile.TemporaryDirectory()
        self.addCleanup(tmp.cleanup)
        self.root = tmp.name
        self.key = bytes(range(3, 35))
        self.devices = {}  # id -> Device, the devices that run
        self.dropped = set()  # (from id, to id): links whose fragments are lost

    # ------------------------------------------------------------- devices

    def m(self, dev, name, *args):
        fn = getattr(self.host.lib, "brenvik_ffi_fn_method_brenvikprotocol_" + name)
        return self.host.call(fn, dev.ref(), *args)

    def s(self, text):
        return self.host.buffer(text.encode())

    def open(self, name, stores=None, offers=True):
        """A new object with its address as id, not started: over the sealed
        file stores of `stores` (default `name`), or over host storage in
        memory when `stores` is False (the peers: no files to sync)."""
        host_test.plain_config = lambda uid, encryption=False: secure_config(uid, offers)
        try:
            dev = Device(self.host, name)
        finally:
            host_test.plain_config = PLAIN_CONFIG
        if stores is False:
            self.m(dev, "initialize_mls", self.storage.new(), self.storage.new())
        else:
            base = os.path.join(self.root, stores or name)
            self.m(dev, "initialize_mls_with_file_stores", self.s(os.path.join(base, "mls")),
                   self.s(os.path.join(base, "state")),
                   self.host.buffer(struct.pack(">i", len(self.key)) + self.key))
        r = Reader(self.host.take(self.m(dev, "local_address")))
        self.assertEqual(r.u8(), 1)
        dev.id = r.string()
        return dev

    def run_device(self, name, stores=None, offers=True):
        dev = self.open(name, stores, offers)
        self.addCleanup(self.free, dev)
        dev.method("start")
        self.devices[dev.id] = dev
        return dev

    def free(self, dev):
        if dev.handle is not None:
            dev.free()
            dev.handle = None

    def shut_down(self, dev):
        """What a host does when the app closes: stop, give up the stores,
        free the object."""
        if self.devices.get(dev.id) is dev:
            del self.devices[dev.id]
        self.m(dev, "stop")
        self.m(dev, "close_file_stores")
        self.free(dev)

    def link(self, x, y):
        x.discover(y.id)
        y.discover(x.id)

    def carry(self, keep_from=None, kept=None):
        """Moves fragments to the running device they name until none moves;
        a fragment on a dropped link is lost. Every fragment delivered from
        `keep_from` is also appended to `kept`, for the host to hand on
        again later."""
        for _ in range(64):
            moved = 0
            for src in list(self.devices.values()):
                while True:
                    f = src.next_fragment()
                    if f is None:
                        break
                    dst = self.devices.get(f[0])
                    if dst is None or (src.id, dst.id) in self.dropped:
                        continue
                    if src is keep_from:
                        kept.append(f[1])
                    moved += 1
                    dst.receive_fragment(src.id, f[1])
            if moved == 0:
                return
        self.fail("the radios never went quiet")

    def tick(self, rounds=3):
        for _ in range(rounds):
            for d in list(self.devices.values()):
                d.method("process")
            self.carry()

    def establishment(self, dev, peer):
        return Reader(self.host.take(self.m(dev, "get_establishment_state", self.s(peer.id)))).i32()

    def received(self, dev):
        return [(e["message_id"], e["content"]) for e in dev.take_events("message_received")]

    def resend_file(self, dev, recipient, data, name, file_id):
        # RichMediaOptions: media_metadata, caption, reply_to_msg,
        # reply_context, forward_info absent; file_id set; app_id absent.
        options = b"\x00" * 5 + b"\x01" + enc_str(file_id) + b"\x00"
        out = self.m(dev, "send_media_rich", self.s(recipient.id),
                     self.host.buffer(struct.pack(">i", len(data)) + data), self.s(name),
                     self.host.buffer(struct.pack(">i", FILE)), self.host.buffer(options))
        return self.host.take(out).decode()

    # ------------------------------------------------------------ scenario

    def published_key_package(self):
        """A's address and a key package of A published for others to fetch
        (marked synced: the library never pushes it itself), made before A
        first runs."""
        first = self.open("a")
        r = Reader(self.host.take(self.m(first, "mls_generate_key_package")))
        package_id, _user = r.string(), r.string()
        data = r.bytes_()
        self.m(first, "mls_mark_key_package_synced", self.s(package_id))
        self.m(first, "close_file_stores")
        self.free(first)
        return first.id, data

    def ciphertext_before_its_welcome(self, a_id, package, dave):
        """Dave starts a session from A's published key package and its first
        sealed text reaches A before the Welcome does. A package the host
        fetched itself starts a session by the manual road, and the host
        carries the Welcome. Dave seals text only once the session is
        confirmed, so a twin of A (the same identity over a copy of A's
        stores, taken before A ran) joins and confirms it; the host keeps the
        Welcome for A. Returns the text's id, its fragments and the Welcome."""
        shutil.copytree(os.path.join(self.root, "a"), os.path.join(self.root, "a-copy"))
        # The twin offers no key package of its own: dave's session stays
        # the one made from the published package.
        twin = self.run_device("a", stores="a-copy", offers=False)
        self.assertEqual(twin.id, a_id)
        self.link(twin, dave)
        self.carry()
        self.m(dave, "mls_import_key_package", self.s(a_id),
               self.host.buffer(struct.pack(">i", len(package)) + package))
        welcome = self.host.take(self.m(dave, "mls_create_session", self.s(a_id)))
        self.host.take(self.m(twin, "mls_process_welcome", self.host.buffer(welcome)))
        joined = b"joined"
        confirm = self.host.take(self.m(twin, "mls_encrypt_for_user", self.s(dave.id),
                                        self.host.buffer(struct.pack(">i", len(joined)) + joined)))
        self.host.take(self.m(dave, "mls_decrypt", self.host.buffer(confirm)))
        self.carry()
        self.assertEqual(self.establishment(dave, twin), SESSION_CONFIRMED)
        text_id = dave.send(a_id, "sealed before the Welcome reached A")
        sealed = []
        while True:
            f = dave.next_fragment()
            if f is None:
                break
            self.assertEqual(f[0], a_id)
            sealed.append(f[1])
        self.assertTrue(sealed)
        self.shut_down(twin)
        return text_id, sealed, welcome

    def first_run(self):
        """A runs until it holds one of each promise, then the host shuts it
        down. Returns the devices and the ids to follow."""
        h = self.host
        a_id, package = self.published_key_package()
        dave = self.run_device("dave", stores=False, offers=False)
        text_from_dave, sealed_text, welcome = self.ciphertext_before_its_welcome(
            a_id, package, dave)
        a = self.run_device("a")
        bob, carol = self.run_device("bob", stores=False), self.run_device("carol", stores=False)
        # The sealed text reaches A; it waits for its session.
        for f in sealed_text:
            a.receive_fragment(dave.id, f)
        self.assertEqual(self.received(a), [])
        # Discovery swaps key packages and confirms A's session with bob.
        self.link(a, bob)
        self.carry()
        self.assertEqual(self.establishment(a, bob), SESSION_CONFIRMED)

        # A frame from bob arrives and is kept as seen.
        seen = []
        bob.send(a.id, "before the restart")
        self.carry(keep_from=bob, kept=seen)
        self.assertTrue(seen)
        self.assertEqual([c for _, c in self.received(a)], ["before the restart"])

        # Carol's key package reaches A but nothing of A reaches carol: the
        # session A starts for its messages stays pending.
        self.dropped.add((a.id, carol.id))
        self.link(a, carol)
        self.carry()
        for_carol = [a.send(carol.id, "carol one"), a.send(carol.id, "carol two")]
        self.carry()
        self.assertEqual(self.establishment(a, carol), SESSION_PENDING)

        # Two files whose first chunks reach bob, then nothing of A does:
        # both stay half-sent and the next message is lost in flight.
        files = {}
        for name, size in (("half.bin", 20000), ("other.bin", 9000)):
            data = bytes((i * 131 + (i >> 8) + len(name)) & 0xFF for i in range(size))
            files[a.send_file(bob.id, data, name)] = (name, data)
        self.carry()
        self.dropped.add((a.id, bob.id))
        self.tick(1)
        self.assertEqual({e["file_id"] for e in bob.take_events("file_progress")}, set(files))
        self.assertEqual(bob.take_events("file_received"), [])
        lost = a.send(bob.id, "lost in flight")
        self.carry()

        # The relay takes a message for bob to push it later.
        self.m(a, "internet_status_changed", 1)
        self.m(a, "force_transport", h.buffer(struct.pack(">i", INTERNET)))
        pushed = a.send(bob.id, "pushed by the relay")
        r = Reader(h.take(self.m(a, "internet_get_next_message")))
        self.assertEqual(r.u8(), 1)
        self.assertEqual((r.string(), r.string()), (pushed, bob.id))
        self.m(a, "internet_send_failed_with_reason", self.s(pushed),
               h.buffer(b"\x01" + enc_str("relay_pushed")))
        self.m(a, "release_transport_lock")
        # No carrier at all: the next message is deferred.
        self.m(a, "internet_status_changed", 0)
        self.m(a, "ble_status_changed", 0)
        deferred = a.send(bob.id, "deferred without a carrier")
        deferrals = [(e["message_id"], e["reason"]) for e in a.take_events("message_deferred")]
        # Only the message no carrier took is deferred; the sends that wait
        # for carol's session raise nothing (her state says SessionPending).
        self.assertEqual([i for i, _ in deferrals], [deferred])

        self.m(a, "block_user", self.s("mallory"))
        self.assertEqual(self.received(bob), [])
        for d in (bob, carol, dave):
            d.poll()
            d.events = []
        self.shut_down(a)
        # What waits is on disk, sealed: no text of it in the clear.
        for top, _dirs, names in os.walk(os.path.join(self.root, "a")):
            for name in names:
                with open(os.path.join(top, name), "rb") as f:
                    content = f.read()
                for text in (b"carol one", b"pushed by the relay", b"deferred without"):
                    self.assertNotIn(text, content, name)
        return SimpleNamespace(a=a, bob=bob, carol=carol, dave=dave, seen=seen,
                               text_from_dave=text_from_dave, welcome=welcome,
                               for_carol=for_carol, files=files, lost=lost,
                               pushed=pushed, deferred=deferred)

    def test_a_restart_brings_back_what_the_device_promised_and_sends_it_once(self):
        run = self.first_run()
        a, bob, carol, dave = run.a, run.bob, run.carol, run.dave
        seen, welcome, files = run.seen, run.welcome, run.files
        text_from_dave, for_carol = run.text_from_dave, run.for_carol
        lost, pushed, deferred = run.lost, run.pushed, run.deferred
        # The app starts again: a new object over the same directories, and
        # the links heal.
        self.dropped.clear()
        again = self.open("a")
        self.assertEqual(again.id, a.id)
        self.assertEqual(self.establishment(again, bob), SESSION_CONFIRMED)
        self.assertEqual(self.establishment(again, carol), SESSION_PENDING)
        self.assertEqual(self.m(again, "is_user_blocked", self.s("mallory")), 1)
        self.addCleanup(self.free, again)
        again.method("start")
        self.devices[again.id] = again
        # One resend request per half-sent file.
        self.assertEqual(sorted((e["file_id"], e["file_name"], e["file_size"])
                                for e in again.take_events("media_resend_required")),
                         sorted((i, n, len(d)) for i, (n, d) in files.items()))

        # Dave comes into reach and the host hands over its Welcome at last:
        # the ciphertext kept across the restart opens, once.
        self.link(again, dave)
        self.host.take(self.m(again, "mls_process_welcome", self.host.buffer(welcome)))
        got = again.take_events("message_received")
        self.assertEqual([(e["message_id"], e["content"], e["encrypted"], e["transport"])
                          for e in got],
                         [(text_from_dave, "sealed before the Welcome reached A", True,
                           "delayed")])

        for peer in (bob, carol):
            self.link(again, peer)
        self.carry()
        self.tick()
        # Every outbox entry reaches bob once and is delivered once.
        self.assertEqual(sorted(self.received(bob)),
                         sorted([(lost, "lost in flight"), (pushed, "pushed by the relay"),
                                 (deferred, "deferred without a carrier")]))
        # Carol's messages leave once the session is confirmed.
        self.assertEqual(self.establishment(again, carol), SESSION_CONFIRMED)
        self.assertEqual(self.received(carol),
                         [(for_carol[0], "carol one"), (for_carol[1], "carol two")])
        # (Handshake and control messages are delivered beside them.)
        promised = [lost, pushed, deferred] + for_carol
        delivered = [e["message_id"] for e in again.take_events("message_delivered")]
        self.assertEqual(sorted(i for i in delivered if i in promised), sorted(promised))
        # Dave hears that its text arrived.
        self.assertEqual([e["message_id"] for e in dave.take_events("message_delivered")
                          if e["message_id"] == text_from_dave], [text_from_dave])

        # The files again, each under its id: other bytes are refused, its
        # own bytes accepted.
        for file_id, (name, data) in files.items():
            other = data[:-1] + bytes([data[-1] ^ 1])
            with self.assertRaises(ExpectedError) as refused:
                self.resend_file(again, bob, other, name, file_id)
            self.assertIn("resend bytes do not match the interrupted transfer's checksum",
                          refused.exception.text)
            self.assertEqual(self.resend_file(again, bob, data, name, file_id), file_id)
        self.tick(6)
        got_files = bob.take_events("file_received")
        self.assertEqual(sorted((e["file_id"], e["file_name"], base64.b64decode(e["file_data"]))
                                for e in got_files),
                         sorted((i, n, d) for i, (n, d) in files.items()))

        # Settled: more ticks bring nothing twice.
        self.tick()
        for d in (bob, carol):
            self.assertEqual(self.received(d), [])
        self.assertEqual(self.received(again), [])
        self.assertEqual([e for e in again.take_events("message_delivered")
                          if e["message_id"] in promised], [])
        self.assertEqual(again.take_events("media_resend_required"), [])
        self.assertEqual(bob.take_events("file_received"), [])
        self.assertEqual(again.method("get_pending_ack_count"), 0)
        # Nothing was given up on the way.
        for kind in ("message_failed", "message_decryption_failed", "convergence_diag"):
            lost_ones = [e for e in again.take_events(kind)
                         if kind != "convergence_diag" or e["stage"] == "pending_state_lost"]
            self.assertEqual(lost_ones, [], kind)

        # The block holds, and bob's frame from before the restart is a
        # duplicate: acknowledged again, no second event on either side.
        self.assertEqual(self.m(again, "is_user_blocked", self.s("mallory")), 1)
        bob.poll()
        bob.events = []
        for f in seen:
            again.receive_fragment(bob.id, f)
        self.assertEqual(self.received(again), [])
        self.assertEqual(again.take_events("message_decryption_failed"), [])
        acks = []
        while True:
            f = again.next_fragment()
            if f is None:
                break
            if f[0] == bob.id:
                acks.append(f[1])
                bob.receive_fragment(again.id, f[1])
        self.assertTrue(acks)
        self.assertEqual(bob.take_events("message_delivered"), [])

        # A third launch finds nothing left to do: every record of what was
        # settled is gone, and both sessions are confirmed now.
        self.shut_down(again)
        third = self.open("a")
        self.addCleanup(self.free, third)
        for peer in (bob, carol, dave):
            self.assertEqual(self.establishment(third, peer), SESSION_CONFIRMED)
        third.method("start")
        self.devices[third.id] = third
        for peer in (bob, carol, dave):
            self.link(third, peer)
        self.tick()
        for d in (bob, carol, dave):
            self.assertEqual(self.received(d), [])
            self.assertEqual(d.take_events("file_received"), [])
        self.assertEqual(self.received(third), [])
        self.assertEqual(third.take_events("media_resend_required"), [])
        self.assertEqual(third.method("get_pending_ack_count"), 0)

    def test_an_object_freed_without_stop_leaves_its_seen_set_and_outbox(self):
        """An app killed before it could stop: the host only frees the
        object, and the release writes what a stop would have written."""
        a = self.run_device("a")
        bob = self.run_device("bob", stores=False)
        self.link(a, bob)
        self.carry()
        seen = []
        sent = bob.send(a.id, "seen before the kill")
        self.carry(keep_from=bob, kept=seen)
        self.assertEqual(self.received(a), [(sent, "seen before the kill")])
        self.dropped.add((a.id, bob.id))
        lost = a.send(bob.id, "lost before the kill")
        self.carry()
        del self.devices[a.id]
        self.free(a)

        again = self.open("a")
        self.addCleanup(self.free, again)
        again.method("start")
        for f in seen:
            again.receive_fragment(bob.id, f)
        # Refused as seen, not opened again: a sealed copy that reached the
        # session would fail to decrypt (its key is spent) and say so.
        self.assertEqual(self.received(again), [])
        self.assertEqual(again.take_events("message_decryption_failed"), [])
        self.devices[again.id] = again
        self.dropped.clear()
        self.link(again, bob)
        self.tick()
        self.assertEqual(self.received(bob), [(lost, "lost before the kill")])
        self.assertEqual([e["message_id"] for e in again.take_events("message_delivered")
                          if e["message_id"] == lost], [lost])


if __name__ == "__main__":
    host_test.LIB_PATH, host_test.IFACE_DIR = sys.argv[1], sys.argv[2]
    unittest.main(argv=[sys.argv[0], "-v"])
