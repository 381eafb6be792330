#!/usr/bin/env python3
"""A host enables, replaces and disables telemetry through the C interface:
configuration refusals name their field, enabling twice leaves one worker
thread (with a system name the kernel can hold), the calls without a pipe
answer at once, and the install id appears only once MLS initialisation has
put the per-install secret in place. Nothing here uploads: the pipes never
hold a batch, so no request leaves the machine.

Usage: telemetry_host_test.py <path to libbrenvik_ffi.so> <path to interface/>
"""

import ctypes
import glob
import os
import tempfile
import re
import struct
import sys
import unittest

sys.path.insert(0, __import__("os").path.dirname(__file__))
import host_test  # noqa: E402
from host_test import (ByteBuffer, CallStatus, Device, ExpectedError, Host,  # noqa: E402
                       HostStorage, Reader)

LINUX = 3  # TelemetryOs wire value
FOREGROUND = 1  # AppState wire value


def enc_str(text):
    data = text.encode("utf-8")
    return struct.pack(">i", len(data)) + data


def opt(value, fmt):
    if value is None:
        return b"\x00"
    if fmt == "str":
        return b"\x01" + enc_str(value)
    return b"\x01" + struct.pack(fmt, value)


def telemetry_config(api_key="key", app_id="demo.chat", os_value=LINUX, os_major=6,
                     app_version=None, flush_interval_ms=None, max_batch_bytes=None,
                     max_buffered_records=None):
    """A TelemetryConfig record in declared order; the optional fields not
    named here are absent."""
    b = enc_str(api_key) + enc_str(app_id) + struct.pack(">i", os_value) + struct.pack(">H", os_major)
    b += opt(app_version, "str")
    b += b"\x00"                               # debug_logging
    b += opt(flush_interval_ms, ">Q")
    b += opt(max_batch_bytes, ">Q")
    b += opt(max_buffered_records, ">I")
    b += b"\x00" * 6                           # the six later optional fields absent
    return b


def telemetry_threads():
    """System names of this process's threads that belong to a telemetry
    worker (the long name cut to what the kernel keeps)."""
    names = []
    for path in glob.glob("/proc/self/task/*/comm"):
        try:
            with open(path, "rb") as f:
                name = f.read().rstrip(b"\n")
        except OSError:
            continue  # the thread ended meanwhile
        if name.startswith(b"brenvik-telem"):
            names.append(name)
    return names


class TelemetryHostTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.host = Host(host_test.LIB_PATH)
        cls.storage = HostStorage(cls.host)
        L, S, U, B = cls.host.lib, ctypes.POINTER(CallStatus), ctypes.c_uint64, ByteBuffer
        sig = {
            "enable_telemetry": (None, [U, B, B, S]),
            "disable_telemetry": (None, [U, S]),
            "flush_telemetry": (None, [U, S]),
            "flush_telemetry_blocking": (ctypes.c_int8, [U, U, S]),
            "end_telemetry_session": (None, [U, S]),
            "notify_app_state": (None, [U, B, S]),
            "set_telemetry_enabled": (None, [U, ctypes.c_int8, S]),
            "telemetry_stats": (B, [U, S]),
            "telemetry_install_id": (B, [U, S]),
            "initialize_mls": (None, [U, U, U, S]),
            "initialize_mls_with_file_stores": (None, [U, B, B, B, S]),
            "close_file_stores": (None, [U, S]),
        }
        cls.host.declare("brenvik_ffi_fn_method_brenvikprotocol_", sig)

    def setUp(self):
        self.dev = Device(self.host, "alice")

    def tearDown(self):
        self.m("disable_telemetry")
        self.dev.free()

    def m(self, name, *args):
        fn = getattr(self.host.lib, "brenvik_ffi_fn_method_brenvikprotocol_" + name)
        return self.host.call(fn, self.dev.ref(), *args)

    def enable(self, config):
        self.m("enable_telemetry", self.host.buffer(config),
               self.host.buffer(struct.pack(">i", FOREGROUND)))

    def install_id(self):
        r = Reader(self.host.take(self.m("telemetry_install_id")))
        return r.string() if r.u8() == 1 else None

    def stats(self):
        data = self.host.take(self.m("telemetry_stats"))
        r = Reader(data)
        if r.u8() == 0:
            self.assertEqual(data, b"\x00")
            return None
        out = {"buffered": r.u64(), "sent": r.u64(), "accepted": r.u64(), "dropped": r.u64(),
               "session_id": r.string()}
        out["last_error"] = r.string() if r.u8() == 1 else None
        out["last_upload_ms"] = r.u64() if r.u8() == 1 else None
        self.assertEqual(r.pos, len(data))
        return out

    def test_each_invalid_field_is_named(self):
        # Each refusal is the prefix and the field's name alone.
        cases = [
            ({"api_key": ""}, "api_key"),
            ({"api_key": "tab\there"}, "api_key"),
            ({"api_key": "caf\u00e9"}, "api_key"),
            ({"app_id": ""}, "app_id"),
            ({"app_version": ""}, "app_version"),
            ({"max_batch_bytes": 0}, "max_batch_bytes"),
            ({"max_batch_bytes": 1048577}, "max_batch_bytes"),
            ({"max_buffered_records": 0}, "max_buffered_records"),
            ({"flush_interval_ms": 999}, "flush_interval_ms"),
            # Two faults: the first rule in order names its field.
            ({"app_id": "", "flush_interval_ms": 5}, "app_id"),
        ]
        for fields, name in cases:
            with self.subTest(fields=fields):
                with self.assertRaises(ExpectedError) as cm:
                    self.enable(telemetry_config(**fields))
                self.assertEqual(cm.exception.text, "telemetry config invalid: " + name)
                self.assertIsNone(self.stats())
        # The edges that pass.
        self.enable(telemetry_config(api_key="   ", flush_interval_ms=1000,
                                     max_batch_bytes=1048576, max_buffered_records=1))
        self.assertIsNotNone(self.stats())
        # An out-of-range enum fails the lifting.
        with self.assertRaises(Exception) as cm:
            self.enable(telemetry_config(os_value=7))
        self.assertIn("Invalid TelemetryOs enum value: 7", str(cm.exception))

    def test_lifecycle_and_the_calls_without_a_pipe(self):
        before = len(telemetry_threads())
        # Telemetry off: every call answers at once.
        self.m("disable_telemetry")
        self.assertEqual(self.m("flush_telemetry_blocking", 50), 0)
        self.assertIsNone(self.stats())
        self.m("flush_telemetry")
        self.m("end_telemetry_session")
        self.m("set_telemetry_enabled", 0)
        self.m("notify_app_state", self.host.buffer(struct.pack(">i", 2)))

        self.enable(telemetry_config())
        first = self.stats()["session_id"]
        self.enable(telemetry_config())
        names = telemetry_threads()
        self.assertEqual(len(names), before + 1, names)
        for name in names:
            self.assertLessEqual(len(name), 15)
        stats = self.stats()
        self.assertRegex(stats["session_id"],
                         r"^[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}$")
        self.assertNotEqual(stats["session_id"], first)  # a new pipe, a new session
        self.assertEqual((stats["sent"], stats["dropped"], stats["last_upload_ms"]), (0, 0, None))
        self.assertEqual(self.m("flush_telemetry_blocking", 5000), 1)

        self.m("disable_telemetry")
        self.assertIsNone(self.stats())
        self.assertEqual(self.m("flush_telemetry_blocking", 50), 0)
        self.assertEqual(len(telemetry_threads()), before)
        self.m("disable_telemetry")  # off already: still succeeds

    def test_install_id_appears_with_the_per_install_secret(self):
        self.enable(telemetry_config())
        self.assertIsNone(self.install_id())
        mls, state = self.storage.new(), self.storage.new()
        self.m("initialize_mls", mls, state)
        first = self.install_id()
        self.assertIsNotNone(first)
        self.assertRegex(first, r"^[0-9a-f]{32}$")
        # It is derived, not stored, and stays with the secret.
        self.assertEqual(self.install_id(), first)
        self.assertFalse(any(first in k or first.encode() in v
                             for k, v in ((k[0] + k[1], v)
                                          for k, v in self.storage.stores[mls].items())))

    def test_closing_the_file_stores_stops_telemetry_for_good(self):
        before = len(telemetry_threads())
        with tempfile.TemporaryDirectory() as root:
            h = self.host
            key = bytes(range(1, 33))
            self.m("initialize_mls_with_file_stores", h.buffer(os.path.join(root, "m").encode()),
                   h.buffer(os.path.join(root, "s").encode()),
                   h.buffer(struct.pack(">i", len(key)) + key))
            self.enable(telemetry_config())
            self.assertRegex(self.install_id(), r"^[0-9a-f]{32}$")
            self.assertEqual(len(telemetry_threads()), before + 1)
            self.m("close_file_stores")
            self.assertIsNone(self.stats())
            self.assertEqual(len(telemetry_threads()), before)
            with self.assertRaises(ExpectedError) as cm:
                self.enable(telemetry_config())
            self.assertIn("enable_telemetry was called after close_file_stores()",
                          cm.exception.text)
            self.assertIsNone(self.stats())


if __name__ == "__main__":
    host_test.LIB_PATH, host_test.IFACE_DIR = sys.argv[1], sys.argv[2]
    unittest.main(argv=[sys.argv[0], "-v"])
