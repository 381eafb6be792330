#!/usr/bin/env python3
"""The library's own file stores through the C interface, as a host uses them:
initialize_mls_with_file_stores over two directories and a key, stop,
close_file_stores, and a new object over the same directories; the refusals
a host sees for a wrong key, a second opener, a bad key or root and a start
after closing. (run_storage_conformance is driven by host_test.py.)

Usage: file_stores_host_test.py <path to libbrenvik_ffi.so> <path to interface/>
"""

import ctypes
import os
import struct
import sys
import tempfile
import unittest

import host_test
from host_test import ByteBuffer, CallStatus, Device, ExpectedError, Host, Reader

INVALID_CONFIG, INVALID_STATE, INVALID_ARGUMENT = 3, 8, 20


def enc_bytes(data):
    return struct.pack(">i", len(data)) + data


class FileStoresHostTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.host = Host(host_test.LIB_PATH)
        L, S, U, B = cls.host.lib, ctypes.POINTER(CallStatus), ctypes.c_uint64, ByteBuffer
        for name, res, args in (
                ("initialize_mls_with_file_stores", None, [U, B, B, B, S]),
                ("close_file_stores", None, [U, S]),
                ("stop", None, [U, S]),
                ("local_address", B, [U, S]),
                ("block_user", None, [U, B, S]),
                ("is_user_blocked", ctypes.c_int8, [U, B, S])):
            fn = getattr(L, "brenvik_ffi_fn_method_brenvikprotocol_" + name)
            fn.restype, fn.argtypes = res, args

    def setUp(self):
        self.dir = tempfile.TemporaryDirectory()
        self.mls_root = os.path.join(self.dir.name, "mls")
        self.state_root = os.path.join(self.dir.name, "state")
        self.key = bytes(range(1, 33))
        self.devices = []

    def tearDown(self):
        for dev in self.devices:
            dev.free()
        self.dir.cleanup()

    def device(self):
        dev = Device(self.host, "carol")
        self.devices.append(dev)
        return dev

    def m(self, dev, name, *args):
        fn = getattr(self.host.lib, "brenvik_ffi_fn_method_brenvikprotocol_" + name)
        return self.host.call(fn, dev.ref(), *args)

    def open_stores(self, dev, key=None, mls_root=None, state_root=None):
        h = self.host
        self.m(dev, "initialize_mls_with_file_stores",
               h.buffer((mls_root or self.mls_root).encode()),
               h.buffer((state_root or self.state_root).encode()),
               h.buffer(enc_bytes(self.key if key is None else key)))

    def local_address(self, dev):
        r = Reader(self.host.take(self.m(dev, "local_address")))
        return r.string() if r.u8() == 1 else None

    def refusal(self, call):
        with self.assertRaises(ExpectedError) as cm:
            call()
        return cm.exception.number, cm.exception.text

    def test_identity_survives_closing_and_a_new_object(self):
        first = self.device()
        self.open_stores(first)
        address = self.local_address(first)
        self.assertIsNotNone(address)
        first.method("start")
        number, text = self.refusal(lambda: self.m(first, "close_file_stores"))
        self.assertEqual(number, INVALID_STATE)
        self.assertIn("close_file_stores must be called after stop(): the protocol is Running", text)
        self.m(first, "stop")
        self.m(first, "close_file_stores")
        self.m(first, "close_file_stores")  # the second call does nothing
        self.assertEqual(
            self.refusal(lambda: first.method("start")),
            (INVALID_STATE, "Invalid state: start was called after close_file_stores(): this "
                            "instance gave up its stores and cannot run again, create a new one"))

        again = self.device()
        self.m(again, "close_file_stores")  # never opened: nothing to do, no refusal
        self.open_stores(again)
        self.assertEqual(self.local_address(again), address)
        # Once initialised, a repeat over the same directories (however they
        # are spelled) succeeds at once; one naming other directories is
        # refused like initialize_mls over another storage, and changes nothing.
        self.open_stores(again, mls_root=self.mls_root + "/", state_root=self.state_root)
        other = os.path.join(self.dir.name, "elsewhere")
        self.assertEqual(
            self.refusal(lambda: self.open_stores(again, mls_root=other)),
            (INVALID_STATE, "Invalid state: initialize_mls_with_file_stores was called again "
                            "with a different storage: this instance is bound to the storage of "
                            "its first initialisation; create a new instance to use another"))
        self.assertFalse(os.path.exists(other))
        self.assertEqual(self.local_address(again), address)

    def test_refusals_a_host_reads(self):
        first = self.device()
        self.open_stores(first)
        ns_dir = next(p for p in os.listdir(self.mls_root) if p.startswith("account-"))
        mls_dir = os.path.join(self.mls_root, ns_dir)

        second = self.device()
        number, text = self.refusal(lambda: self.open_stores(second))
        self.assertEqual(number, INVALID_STATE)
        self.assertIn("is already open elsewhere", text)
        self.assertIn(mls_dir, text)

        self.m(first, "close_file_stores")
        wrong = self.device()
        number, text = self.refusal(lambda: self.open_stores(wrong, key=bytes(range(2, 34))))
        self.assertEqual(number, INVALID_CONFIG)
        self.assertIn("the store key does not open the store at " + mls_dir + "; nothing was changed",
                      text)

        for key, detail in ((self.key[:31], "a store key is 32 bytes, got 31"),
                            (bytes(32), "an all-zero store key is an unset buffer, not a key")):
            self.assertEqual(self.refusal(lambda: self.open_stores(self.device(), key=key)),
                             (INVALID_ARGUMENT, "Invalid argument: store_key: " + detail))
        self.assertEqual(
            self.refusal(lambda: self.open_stores(self.device(), mls_root="   ")),
            (INVALID_ARGUMENT, "Invalid argument: mls_root must name a directory"))
        for state_root in (self.mls_root, os.path.join(self.mls_root, "inner")):
            number, text = self.refusal(
                lambda: self.open_stores(self.device(), state_root=state_root))
            self.assertEqual(number, INVALID_ARGUMENT)
            self.assertIn("mls_root and state_root must be different directories", text)

    def test_a_restart_over_the_same_stores_loses_nothing_and_sends_nothing_twice(self):
        h = self.host
        first = self.device()
        self.open_stores(first)
        address = self.local_address(first)
        first.id = address  # the frames' recipient is the derived address
        bob = Device(h, "bob")
        self.devices.append(bob)
        for d in (first, bob):
            d.method("start")
        first.discover("bob")
        bob.discover(address)

        # A frame from bob arrives before the restart and is kept as seen.
        bob.send(address, "before the restart")
        seen_frames = []
        while True:
            f = bob.next_fragment()
            if f is None:
                break
            if f[0] == address:
                seen_frames.append(f[1])
                first.receive_fragment("bob", f[1])
        self.assertTrue(seen_frames)
        host_test.settle(first, bob)
        self.assertEqual([e["content"] for e in first.take_events("message_received")],
                         ["before the restart"])
        # Two messages leave but their frames are lost: both wait in the
        # outbox for an acknowledgement that never comes.
        waiting = [first.send("bob", "one"), first.send("bob", "two")]
        host_test.settle(first, bob, deliver=False)
        self.assertEqual(bob.take_events("message_received"), [])
        self.m(first, "block_user", h.buffer(b"mallory"))
        self.m(first, "stop")
        self.m(first, "close_file_stores")
        first.free()
        self.devices.remove(first)

        again = self.device()
        self.open_stores(again)
        self.assertEqual(self.local_address(again), address)
        again.id = address
        again.method("start")
        again.discover("bob")
        host_test.settle(again, bob)
        received = bob.take_events("message_received")
        self.assertEqual(sorted(e["content"] for e in received), ["one", "two"])
        self.assertEqual(sorted(e["message_id"] for e in received), sorted(waiting))
        delivered = again.take_events("message_delivered")
        self.assertEqual(sorted(e["message_id"] for e in delivered), sorted(waiting))
        # Settled: further ticks send nothing more.
        again.method("process")
        host_test.settle(again, bob)
        self.assertEqual(bob.take_events("message_received"), [])
        self.assertEqual(again.method("get_pending_ack_count"), 0)
        # The block holds, and the frame seen before the restart is a
        # duplicate now: no second delivery.
        self.assertEqual(self.m(again, "is_user_blocked", h.buffer(b"mallory")), 1)
        for frame in seen_frames:
            again.receive_fragment("bob", frame)
        self.assertEqual(again.take_events("message_received"), [])


if __name__ == "__main__":
    host_test.LIB_PATH, host_test.IFACE_DIR = sys.argv[1], sys.argv[2]
    unittest.main(argv=[sys.argv[0], "-v"])
