#!/usr/bin/env python3
"""The replicated document store through the C interface, as a host uses it:
a device with the data layer on and MLS initialised on host storage creates
a document, edits its map, list, text and counter with JSON values, flushes
it (data_changed), reads it back, removes it (data_doc_removed by "local")
and wipes everything; moved onto a host storage with with_storage, the
document survives a new protocol object byte for byte; a malformed value is
refused at once even while another thread holds the protocol's lock.

Usage: datastore_host_test.py <path to libbrenvik_ffi.so> <path to interface/>
"""

import ctypes
import json
import struct
import sys
import threading
import unittest

import host_test
from host_test import (ByteBuffer, CallStatus, Device, ExpectedError, Host, HostStorage, Reader,
                       enc_str, plain_config)

INVALID_ARGUMENT, DATA_LAYER_DISABLED = 20, 21

S, U, B = ctypes.POINTER(CallStatus), ctypes.c_uint64, ByteBuffer
METHODS = {
    "create_doc": (None, [U, B, B, S]),
    "remove_doc": (None, [U, B, B, S]),
    "list_spaces": (B, [U, S]),
    "list_docs": (B, [U, B, S]),
    "flush": (None, [U, B, B, S]),
    "flush_all": (None, [U, S]),
    "wipe_all": (None, [U, S]),
    "export_raw": (B, [U, B, B, S]),
    "doc_json": (B, [U, B, B, S]),
    "map_set": (None, [U, B, B, B, B, B, S]),
    "map_get_json": (B, [U, B, B, B, B, S]),
    "list_push": (None, [U, B, B, B, B, S]),
    "list_len": (ctypes.c_uint32, [U, B, B, B, S]),
    "text_insert": (None, [U, B, B, B, ctypes.c_uint32, B, S]),
    "text_value": (B, [U, B, B, B, S]),
    "counter_increment": (None, [U, B, B, B, ctypes.c_double, S]),
    "counter_value": (ctypes.c_double, [U, B, B, B, S]),
}


class GatedStorage(HostStorage):
    """Host storage whose next store can be made to wait (`gate`: a pair of
    events, set when the store is entered, awaited before it goes on)."""

    gate = None

    def store(self, handle, key_type, key, value, out, status):
        gate, self.gate = self.gate, None
        if gate:
            gate[0].set()
            gate[1].wait(10)
        return super().store(handle, key_type, key, value, out, status)


class DataStoreHostTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.host = Host(host_test.LIB_PATH)
        cls.storage = GatedStorage(cls.host)
        L = cls.host.lib
        for name, res, args in (
                ("method_brenvikprotocol_initialize_mls", None, [U, U, U, S]),
                ("method_brenvikprotocol_stop", None, [U, S]),
                ("constructor_datastore_new", U, [U, S]),
                ("constructor_datastore_with_storage", U, [U, U, S]),
                ("clone_datastore", U, [U, S]),
                ("free_datastore", None, [U, S])):
            fn = getattr(L, "brenvik_ffi_fn_" + name)
            fn.restype, fn.argtypes = res, args
        cls.host.declare("brenvik_ffi_fn_method_datastore_", METHODS)

    def device(self, name, mls=None, state=None, data_layer=True):
        """A started device with the data layer on (or off), MLS initialised
        on the given host storages, and a DataStore object."""
        h = self.host
        dev = Device.__new__(Device)
        Device.__init__(dev, h, name)
        h.call(dev.fns["free_brenvikprotocol"], dev.handle)
        config = plain_config(name)[:-2] + bytes([1 if data_layer else 0, 0])
        dev.handle = h.call(dev.fns["constructor_brenvikprotocol_new"], h.buffer(config))
        self.addCleanup(dev.free)
        dev.mls = mls or self.storage.new()
        dev.state = state or self.storage.new()
        h.call(h.lib.brenvik_ffi_fn_method_brenvikprotocol_initialize_mls, dev.ref(), dev.mls,
               dev.state)
        dev.method("start")
        dev.ds = h.call(h.lib.brenvik_ffi_fn_constructor_datastore_new, dev.ref())
        self.addCleanup(lambda: h.call(h.lib.brenvik_ffi_fn_free_datastore, dev.ds))
        return dev

    def ds(self, dev, name, *args):
        h = self.host
        handle = h.call(h.lib.brenvik_ffi_fn_clone_datastore, dev.ds)
        conv = [h.buffer(a.encode()) if isinstance(a, str) else a for a in args]
        return h.call(getattr(h.lib, "brenvik_ffi_fn_method_datastore_" + name), handle, *conv)

    def text(self, dev, name, *args):
        return self.host.take(self.ds(dev, name, *args)).decode()

    def strings(self, dev, name, *args):
        r = Reader(self.host.take(self.ds(dev, name, *args)))
        return [r.string() for _ in range(r.i32())]

    def map_get(self, dev, *args):
        r = Reader(self.host.take(self.ds(dev, "map_get_json", *args)))
        return r.string() if r.u8() == 1 else None

    def events(self, dev):
        out = []
        while True:
            r = Reader(self.host.take(dev.method("poll_event")))
            if r.u8() == 0:
                return out
            out.append(json.loads(r.string()))

    def fill(self, dev):
        sp, doc = "chat:1", "notes"
        self.ds(dev, "create_doc", sp, doc)
        values = {
            "int": '{"kind":"int","value":-7}',
            "float": '{"kind":"float","value":2}',
            "text": '{"kind":"text","value":"h\\u00e9"}',
            "bytes": '{"kind":"bytes","value":[0,255]}',
            "att": '{"kind":"attachment","hash":"%s","size":3}' % ("a" * 64),
        }
        for k, v in values.items():
            self.ds(dev, "map_set", sp, doc, "m", k, v + "\n")
        self.ds(dev, "list_push", sp, doc, "l", '{"kind":"int","value":1}')
        self.ds(dev, "text_insert", sp, doc, "t", 0, "gr\u00fc\u00df")
        self.ds(dev, "counter_increment", sp, doc, "c", 0.5)
        self.ds(dev, "counter_increment", sp, doc, "c", 0.5)

    def snapshot(self, dev):
        sp, doc = "chat:1", "notes"
        return (self.text(dev, "doc_json", sp, doc),
                self.host.take(self.ds(dev, "export_raw", sp, doc)),
                [self.map_get(dev, sp, doc, "m", k) for k in ("int", "float", "text", "bytes", "att")],
                self.ds(dev, "list_len", sp, doc, "l"),
                self.text(dev, "text_value", sp, doc, "t"),
                self.ds(dev, "counter_value", sp, doc, "c"))

    def test_edit_flush_read_remove_wipe(self):
        dev = self.device("alice")
        self.fill(dev)
        self.events(dev)
        self.ds(dev, "flush", "chat:1", "notes")
        changed = [e for e in self.events(dev) if e.get("type") == "data_changed"]
        self.assertEqual(len(changed), 1)
        self.assertEqual((changed[0]["space_id"], changed[0]["doc_id"]), ("chat:1", "notes"))
        self.assertGreater(changed[0]["delta_bytes"], 0)
        doc = json.loads(self.text(dev, "doc_json", "chat:1", "notes"))
        self.assertEqual(doc["m"]["int"], -7)
        self.assertEqual(doc["m"]["bytes"], [0, 255])
        self.assertEqual(doc["c"], 1.0)
        self.assertEqual(doc["t"], "gr\u00fc\u00df")
        self.assertEqual(self.map_get(dev, "chat:1", "notes", "m", "float"),
                         '{"kind":"float","value":2.0}')
        self.assertIsNone(self.map_get(dev, "chat:1", "notes", "m", "never"))
        self.assertEqual(self.strings(dev, "list_spaces"), ["chat:1"])
        self.assertEqual(self.strings(dev, "list_docs", "chat:1"), ["notes"])

        with self.assertRaises(ExpectedError) as e:
            self.ds(dev, "map_set", "chat:1", "notes", "m", "k", '{"kind":"number","value":7}')
        self.assertEqual(e.exception.number, INVALID_ARGUMENT)
        self.assertTrue(e.exception.text.startswith(
            "Invalid argument: value_json is not a data value: "), e.exception.text)
        self.assertTrue(e.exception.text.endswith(
            '; expected {"kind":"text","value":"..."} with kind one of null, bool, int, float, '
            'text, bytes, or {"kind":"attachment","hash":"...","size":N}'), e.exception.text)
        with self.assertRaises(ExpectedError) as e:
            self.ds(dev, "counter_increment", "chat:1", "notes", "c", float("nan"))
        self.assertEqual(e.exception.text, "Invalid argument: counter amount must be a finite number")

        self.ds(dev, "remove_doc", "chat:1", "notes")
        removed = [e for e in self.events(dev) if e.get("type") == "data_doc_removed"]
        self.assertEqual([(e["doc_id"], e["by"]) for e in removed], [("notes", "local")])
        self.assertEqual(self.strings(dev, "list_docs", "chat:1"), [])
        self.ds(dev, "wipe_all")
        self.assertEqual(self.strings(dev, "list_spaces"), [])
        data_keys = [k for (t, k) in self.storage.stores[dev.state] if t.startswith("data_")]
        self.assertEqual(data_keys, [])

    def test_layer_off(self):
        dev = self.device("carol", data_layer=False)
        with self.assertRaises(ExpectedError) as e:
            self.ds(dev, "create_doc", "s", "d")
        self.assertEqual((e.exception.number, e.exception.text),
                         (DATA_LAYER_DISABLED, "Data layer is disabled"))

    def test_with_storage_survives_a_new_protocol_object(self):
        h = self.host
        dev = self.device("bob")
        self.fill(dev)
        data = self.storage.new()
        moved = h.call(h.lib.brenvik_ffi_fn_constructor_datastore_with_storage, dev.ref(), data)
        h.call(h.lib.brenvik_ffi_fn_free_datastore, moved)
        self.ds(dev, "flush", "chat:1", "notes")
        self.assertTrue(any(t == "data_docs" for (t, k) in self.storage.stores[data]))
        before = self.snapshot(dev)
        h.call(h.lib.brenvik_ffi_fn_method_brenvikprotocol_stop, dev.ref())

        again = self.device("bob", mls=dev.mls, state=dev.state)
        moved = h.call(h.lib.brenvik_ffi_fn_constructor_datastore_with_storage, again.ref(), data)
        h.call(h.lib.brenvik_ffi_fn_free_datastore, moved)
        after = self.snapshot(again)
        # The move stored a shallow snapshot: loaded from it, the document's
        # export holds the history from that version on. Everything else is
        # compared with the original, the export between two loads.
        self.assertEqual(after[:1] + after[2:], before[:1] + before[2:])
        h.call(h.lib.brenvik_ffi_fn_method_brenvikprotocol_stop, again.ref())
        third = self.device("bob", mls=dev.mls, state=dev.state)
        moved = h.call(h.lib.brenvik_ffi_fn_constructor_datastore_with_storage, third.ref(), data)
        h.call(h.lib.brenvik_ffi_fn_free_datastore, moved)
        self.assertEqual(self.snapshot(third), after)

    def test_malformed_value_refused_while_the_lock_is_held(self):
        h = self.host
        dev = self.device("dave")
        self.ds(dev, "map_set", "s", "d", "m", "k", '{"kind":"int","value":1}')
        # A flush writes through the host storage with the protocol's lock
        # held; the storage call waits until the main thread is done.
        entered, release = threading.Event(), threading.Event()
        self.storage.gate = (entered, release)
        worker = threading.Thread(target=lambda: self.ds(dev, "flush", "s", "d"))
        worker.start()
        try:
            self.assertTrue(entered.wait(10))
            with self.assertRaises(ExpectedError) as e:
                self.ds(dev, "map_set", "s", "d", "m", "k", "{not json")
            self.assertEqual(e.exception.number, INVALID_ARGUMENT)
        finally:
            release.set()
            worker.join(10)
        self.assertFalse(worker.is_alive())


if __name__ == "__main__":
    host_test.LIB_PATH, host_test.IFACE_DIR = sys.argv[1], sys.argv[2]
    unittest.main(argv=[sys.argv[0], "-v"])
