#!/usr/bin/env python3
"""A host that drives the built shared library through its C interface with
ctypes, the way generated bindings do: checks the contract version and every
checksum against interface/, moves bytes through the buffer exports, registers
callback tables, calls the free functions that exist, and decodes errors from
the call status. Standard library only.

Usage: host_test.py <path to libbrenvik_ffi.so> <path to interface/>
"""

import base64
import os
import ctypes
import json
import struct
import sys
import time
import unittest

LIB_PATH = None
IFACE_DIR = None


class ByteBuffer(ctypes.Structure):
    _fields_ = [("capacity", ctypes.c_uint64), ("len", ctypes.c_uint64),
                ("data", ctypes.POINTER(ctypes.c_uint8))]


class HostBytes(ctypes.Structure):
    _fields_ = [("len", ctypes.c_int32), ("data", ctypes.POINTER(ctypes.c_uint8))]


class CallStatus(ctypes.Structure):
    _fields_ = [("code", ctypes.c_int8), ("error_buf", ByteBuffer)]


FREE = ctypes.CFUNCTYPE(None, ctypes.c_uint64)
CLONE = ctypes.CFUNCTYPE(ctypes.c_uint64, ctypes.c_uint64)
ON_EVENT = ctypes.CFUNCTYPE(None, ctypes.c_uint64, ByteBuffer, ctypes.c_void_p,
                            ctypes.POINTER(CallStatus))
NOTIFY = ctypes.CFUNCTYPE(None, ctypes.c_uint64, ctypes.c_void_p, ctypes.POINTER(CallStatus))


class ExpectedError(Exception):
    def __init__(self, number, text):
        super().__init__("%d: %s" % (number, text))
        self.number, self.text = number, text


class UnexpectedError(Exception):
    pass


class Host:
    def __init__(self, path):
        self.lib = ctypes.CDLL(path)
        L = self.lib
        L.brenvik_ffi_buffer_alloc.restype = ByteBuffer
        L.brenvik_ffi_buffer_alloc.argtypes = [ctypes.c_uint64, ctypes.POINTER(CallStatus)]
        L.brenvik_ffi_buffer_free.restype = None
        L.brenvik_ffi_buffer_free.argtypes = [ByteBuffer, ctypes.POINTER(CallStatus)]
        L.brenvik_ffi_buffer_from_bytes.restype = ByteBuffer
        L.brenvik_ffi_buffer_from_bytes.argtypes = [HostBytes, ctypes.POINTER(CallStatus)]
        L.brenvik_ffi_buffer_reserve.restype = ByteBuffer
        L.brenvik_ffi_buffer_reserve.argtypes = [ByteBuffer, ctypes.c_uint64,
                                                 ctypes.POINTER(CallStatus)]
        L.brenvik_ffi_contract_version.restype = ctypes.c_uint32
        L.brenvik_ffi_contract_version.argtypes = []

    def declare(self, prefix, signatures):
        """Gives each export `prefix + name` its (result, arguments) types."""
        for name, (res, args) in signatures.items():
            fn = getattr(self.lib, prefix + name)
            fn.restype, fn.argtypes = res, args

    def call(self, fn, *args):
        """Calls an export with a fresh status; raises on code 1 or 2."""
        st = CallStatus(0, ByteBuffer(0, 0, None))
        result = fn(*args, ctypes.byref(st))
        if st.code == 0:
            return result
        payload = self.take(st.error_buf)
        if st.code == 1:
            (number,) = struct.unpack(">i", payload[:4])
            (length,) = struct.unpack(">i", payload[4:8])
            raise ExpectedError(number, payload[8:8 + length].decode("utf-8"))
        raise UnexpectedError(payload.decode("utf-8"))

    def buffer(self, data):
        arr = (ctypes.c_uint8 * len(data)).from_buffer_copy(data) if data else None
        hb = HostBytes(len(data), ctypes.cast(arr, ctypes.POINTER(ctypes.c_uint8)) if arr else None)
        return self.call(self.lib.brenvik_ffi_buffer_from_bytes, hb)

    def take(self, buf):
        data = ctypes.string_at(buf.data, buf.len) if buf.data and buf.len else b""
        st = CallStatus(0, ByteBuffer(0, 0, None))
        self.lib.brenvik_ffi_buffer_free(buf, ctypes.byref(st))
        if st.code != 0:
            raise UnexpectedError("buffer_free failed")
        return data


class HostTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        sys.path.insert(0, IFACE_DIR)
        import gen_ffi  # noqa: E402  (the same description the library was built from)
        cls.gen = gen_ffi
        cls.iface = gen_ffi.load(IFACE_DIR + "/brenvik_protocol.idl")
        cls.host = Host(LIB_PATH)

    def test_contract_version(self):
        self.assertEqual(self.host.lib.brenvik_ffi_contract_version(), self.iface.contract_version)
        self.assertEqual(self.host.lib.brenvik_ffi_contract_version(), 30)

    def test_every_checksum_matches_the_description(self):
        sums = self.gen.checksums(self.iface)
        self.assertEqual(len(sums), 233)
        for name, value in sums.items():
            fn = getattr(self.host.lib, name)
            fn.restype = ctypes.c_uint16
            fn.argtypes = []
            self.assertEqual(fn(), value, name)

    def test_metadata_records(self):
        addr = ctypes.addressof(ctypes.c_uint8.in_dll(self.host.lib, "BRENVIK_FFI_META_IDL_BRENVIK_PROTOCOL"))
        # Read the record field by field, never past its end.
        self.assertEqual(ctypes.string_at(addr, 1)[0], 8)
        pos, strings = 1, []
        for _ in range(3):
            n = ctypes.string_at(addr + pos, 1)[0]
            strings.append(ctypes.string_at(addr + pos + 1, n).decode())
            pos += 1 + n
        self.assertEqual(strings, ["brenvik_protocol_bindings", "brenvik_protocol", "brenvik_protocol"])

    def test_buffers_round_trip(self):
        h = self.host
        for payload in [b"", b"a", bytes(range(256)) * 300]:
            self.assertEqual(h.take(h.buffer(payload)), payload)
        b = h.call(h.lib.brenvik_ffi_buffer_alloc, 4)
        self.assertEqual((b.capacity, b.len), (4, 4))
        b.data[0] = 7
        grown = h.call(h.lib.brenvik_ffi_buffer_reserve, b, 100)
        self.assertGreaterEqual(grown.capacity, 104)
        self.assertEqual(h.take(grown), b"\x07\x00\x00\x00")

    def test_errors_decode_from_the_status(self):
        h = self.host
        arr = (ctypes.c_uint8 * 1)()
        with self.assertRaises(UnexpectedError) as cm:
            h.call(h.lib.brenvik_ffi_buffer_from_bytes,
                   HostBytes(-1, ctypes.cast(arr, ctypes.POINTER(ctypes.c_uint8))))
        self.assertTrue(str(cm.exception).startswith("bytes length negative or overflowed"))
        with self.assertRaises(UnexpectedError):
            h.call(h.lib.brenvik_ffi_buffer_alloc, 1 << 63)

    def test_callback_tables_register(self):
        keep = []
        for cb, methods in self.iface.callbacks.items():
            slots = [FREE(lambda handle: None), CLONE(lambda handle: handle)]
            for m in methods:
                slots.append(ctypes.cast(NOTIFY(lambda *a: None), ctypes.c_void_p))
            table = (ctypes.c_void_p * len(slots))(*[ctypes.cast(s, ctypes.c_void_p) for s in slots])
            keep.append((slots, table))
            getattr(self.host.lib, "brenvik_ffi_fn_init_callback_vtable_" + cb.lower())(table)
        HostTest._tables = keep  # tables must outlive every call through them

    def test_free_functions_that_exist(self):
        h = self.host
        drivers = {"derive_address": self.drive_derive_address,
                   "verify_identity_assertion": self.drive_verify_identity_assertion,
                   "parse_invite": self.drive_parse_invite,
                   "run_storage_conformance": self.drive_run_storage_conformance}
        missing = []
        for func in self.iface.funcs:
            if not hasattr_symbol(h.lib, func.symbol()):
                missing.append(func.name)
                continue
            self.assertIn(func.name, drivers,
                          "free function %s is exported but this host has no driver for it" % func.name)
            drivers[func.name]()
        print("\nfree functions not exported yet: %s" % ", ".join(missing), file=sys.stderr)

    def bytes_arg(self, data):
        return self.host.buffer(struct.pack(">i", len(data)) + data)

    def drive_derive_address(self):
        h, fn = self.host, self.host.lib.brenvik_ffi_fn_func_derive_address
        fn.restype, fn.argtypes = ByteBuffer, [ByteBuffer, ctypes.POINTER(CallStatus)]
        a1 = h.take(h.call(fn, self.bytes_arg(bytes(32)))).decode()
        a2 = h.take(h.call(fn, self.bytes_arg(bytes(32)))).decode()
        b = h.take(h.call(fn, self.bytes_arg(b"\x01" * 32))).decode()
        self.assertTrue(a1.startswith("brv1"), a1)
        self.assertEqual(a1, a2)
        self.assertNotEqual(a1, b)
        with self.assertRaises(ExpectedError) as cm:
            h.call(fn, self.bytes_arg(bytes(31)))
        self.assertEqual(cm.exception.number, 10)
        self.assertTrue(cm.exception.text.startswith("MLS error: "), cm.exception.text)

    def drive_verify_identity_assertion(self):
        h, fn = self.host, self.host.lib.brenvik_ffi_fn_func_verify_identity_assertion
        fn.restype, fn.argtypes = ByteBuffer, [ByteBuffer, ctypes.POINTER(CallStatus)]
        with self.assertRaises(ExpectedError) as cm:
            h.call(fn, self.bytes_arg(bytes(95)))
        self.assertEqual(cm.exception.text,
                         "MLS error: Deserialization failed: Identity assertion is 95 bytes, minimum is 96")
        # The Ed25519 base point is a valid key; an all-zero signature over
        # "payload" does not verify under it.
        base_point = bytes([0x58]) + bytes([0x66]) * 31
        with self.assertRaises(ExpectedError) as cm:
            h.call(fn, self.bytes_arg(base_point + bytes(64) + b"payload"))
        self.assertEqual(cm.exception.text,
                         "MLS error: Signature verification failed: Identity assertion signature "
                         "does not verify under its public key")
        # The identity point with R = identity and S = 0 satisfies the ordinary
        # equation for any message; the strict check refuses it.
        identity = b"\x01" + bytes(31)
        with self.assertRaises(ExpectedError) as cm:
            h.call(fn, self.bytes_arg(identity + identity + bytes(32) + b"x"))
        self.assertEqual(cm.exception.text,
                         "MLS error: Signature verification failed: Identity assertion signature "
                         "does not verify under its public key")

    def drive_run_storage_conformance(self):
        # A provider that keeps what it is given passes every check, and the
        # runner deletes what it wrote.
        storage = HostStorage(self.host)
        HostTest._conformance_storage = storage  # its callbacks outlive the call
        fn = self.host.lib.brenvik_ffi_fn_func_run_storage_conformance
        fn.restype, fn.argtypes = ByteBuffer, [ctypes.c_uint64, ctypes.POINTER(CallStatus)]
        handle = storage.new()
        report = json.loads(self.host.take(self.host.call(fn, handle)).decode())
        self.assertEqual(report["failures"], [])
        self.assertEqual(len(report["passed"]), 13)
        self.assertEqual(storage.stores[handle], {})

    def drive_parse_invite(self):
        h, fn = self.host, self.host.lib.brenvik_ffi_fn_func_parse_invite
        fn.restype, fn.argtypes = ByteBuffer, [ByteBuffer, ctypes.POINTER(CallStatus)]
        with self.assertRaises(ExpectedError) as cm:
            h.call(fn, h.buffer(b"AQ="))
        self.assertEqual(cm.exception.number, 10)
        self.assertTrue(cm.exception.text.startswith(
            "MLS error: Invalid message format: Invite is not base64url: "), cm.exception.text)

    def test_exported_symbols_match_the_description(self):
        exported = [s for s, e in self.gen.all_symbols(self.iface) if e]
        pending = [s for s, e in self.gen.all_symbols(self.iface) if not e]
        for s in exported:
            self.assertTrue(hasattr_symbol(self.host.lib, s), s)
        for s in pending:
            self.assertFalse(hasattr_symbol(self.host.lib, s), "%s exported but not marked" % s)
        print("\n%d of %d symbols exported" % (len(exported), len(exported) + len(pending)),
              file=sys.stderr)


def enc_str(text):
    data = text.encode("utf-8")
    return struct.pack(">i", len(data)) + data


def plain_config(user_id, encryption=False):
    """A BrenvikProtocolConfig record: BLE only, encryption and
    require_encryption off (or all four encryption switches on), fields in
    declared order."""
    b = enc_str("demo.chat") + enc_str(user_id)
    b += bytes([1, 0, 0, 0, 0])          # ble, wifi direct, internet, reticulum, nostr
    b += bytes([0, 8])                   # dors_switch, initial_ttl
    b += bytes([1, 1, 1, 1] if encryption else [0, 0, 0, 0])
    #                                      encryption, offers, sessions, require_encryption
    b += struct.pack(">QQQ", 100, 1000, 86400000)
    b += struct.pack(">i", 1)            # pending overflow policy DropOldest
    b += bytes([0])                      # retry_pacing_enabled
    b += struct.pack(">I", 50)           # max_group_members
    b += bytes(11)                       # group, transport-identity and feature switches
    b += bytes([0, 0])                   # mesh_relay, custody absent
    b += bytes([0, 0])                   # data_layer_enabled, session_switch
    return b


class Reader:
    def __init__(self, data):
        self.data, self.pos = data, 0

    def take(self, n):
        out = self.data[self.pos:self.pos + n]
        self.pos += n
        return out

    def u8(self):
        return self.take(1)[0]

    def u64(self):
        return struct.unpack(">Q", self.take(8))[0]

    def i32(self):
        return struct.unpack(">i", self.take(4))[0]

    def bytes_(self):
        return self.take(self.i32())

    def string(self):
        return self.bytes_().decode("utf-8")


class Device:
    """One BrenvikProtocol object driven through the exported functions."""

    def __init__(self, host, user_id, encryption=False):
        self.h, self.id = host, user_id
        L = host.lib
        self.fns = {}
        S = ctypes.POINTER(CallStatus)
        sig = {
            "constructor_brenvikprotocol_new": (ctypes.c_uint64, [ByteBuffer, S]),
            "clone_brenvikprotocol": (ctypes.c_uint64, [ctypes.c_uint64, S]),
            "free_brenvikprotocol": (None, [ctypes.c_uint64, S]),
            "method_brenvikprotocol_start": (None, [ctypes.c_uint64, S]),
            "method_brenvikprotocol_process": (None, [ctypes.c_uint64, S]),
            "method_brenvikprotocol_ble_peer_discovered":
                (None, [ctypes.c_uint64, ByteBuffer, ctypes.c_int16, S]),
            "method_brenvikprotocol_ble_fragment_received":
                (None, [ctypes.c_uint64, ByteBuffer, ByteBuffer, S]),
            "method_brenvikprotocol_ble_get_next_fragment": (ByteBuffer, [ctypes.c_uint64, S]),
            "method_brenvikprotocol_send_message":
                (ByteBuffer, [ctypes.c_uint64, ByteBuffer, ByteBuffer, ByteBuffer, ByteBuffer, S]),
            "method_brenvikprotocol_send_file":
                (ByteBuffer, [ctypes.c_uint64, ByteBuffer, ByteBuffer, ByteBuffer, S]),
            "method_brenvikprotocol_poll_event": (ByteBuffer, [ctypes.c_uint64, S]),
            "method_brenvikprotocol_get_pending_ack_count": (ctypes.c_uint64, [ctypes.c_uint64, S]),
            "method_brenvikprotocol_get_retry_queue_size": (ctypes.c_uint64, [ctypes.c_uint64, S]),
        }
        for name, (res, args) in sig.items():
            fn = getattr(L, "brenvik_ffi_fn_" + name)
            fn.restype, fn.argtypes = res, args
            self.fns[name] = fn
        self.handle = host.call(self.fns["constructor_brenvikprotocol_new"],
                                host.buffer(plain_config(user_id, encryption)))
        self.events = []

    def ref(self):
        # Every method call consumes one reference to the object.
        return self.h.call(self.fns["clone_brenvikprotocol"], self.handle)

    def method(self, name, *args):
        return self.h.call(self.fns["method_brenvikprotocol_" + name], self.ref(), *args)

    def free(self):
        self.h.call(self.fns["free_brenvikprotocol"], self.handle)

    def discover(self, peer):
        self.method("ble_peer_discovered", self.h.buffer(peer.encode()), -50)

    def send(self, recipient, text):
        out = self.method("send_message", self.h.buffer(recipient.encode()),
                          self.h.buffer(text.encode()), self.h.buffer(struct.pack(">i", 2)),
                          self.h.buffer(b"\x00"))
        return self.h.take(out).decode()

    def send_file(self, recipient, data, name):
        # bytes travel in their buffer as an i32 big-endian length and the bytes
        out = self.method("send_file", self.h.buffer(recipient.encode()),
                          self.h.buffer(struct.pack(">i", len(data)) + data),
                          self.h.buffer(name.encode()))
        return self.h.take(out).decode()

    def next_fragment(self):
        r = Reader(self.h.take(self.method("ble_get_next_fragment")))
        if r.u8() == 0:
            return None
        return r.string(), r.bytes_()

    def receive_fragment(self, sender, data):
        self.method("ble_fragment_received", self.h.buffer(sender.encode()),
                    self.h.buffer(struct.pack(">i", len(data)) + data))

    def poll(self):
        """Moves every queued event into self.events."""
        while True:
            r = Reader(self.h.take(self.method("poll_event")))
            if r.u8() == 0:
                return
            self.events.append(json.loads(r.string()))

    def take_events(self, kind):
        self.poll()
        got = [e for e in self.events if e["type"] == kind]
        self.events = [e for e in self.events if e["type"] != kind]
        return got


def pump(a, b, deliver=True):
    moved = 0
    for src, dst in ((a, b), (b, a)):
        while True:
            f = src.next_fragment()
            if f is None:
                break
            moved += 1
            if deliver and f[0] == dst.id:
                dst.receive_fragment(src.id, f[1])
    return moved


def settle(a, b, deliver=True):
    for _ in range(16):
        if pump(a, b, deliver) == 0:
            return


class TwoDeviceHostTest(unittest.TestCase):
    """Two devices in one process, linked by moving each one's pulled BLE
    fragments into the other's fragment intake, as a phone app would with
    its radio."""

    @classmethod
    def setUpClass(cls):
        cls.host = Host(LIB_PATH)

    def make_pair(self):
        a, b = Device(self.host, "alice"), Device(self.host, "bob")
        for d, peer in ((a, b), (b, a)):
            d.method("start")
            d.discover(peer.id)
        self.addCleanup(a.free)
        self.addCleanup(b.free)
        return a, b

    def test_hello_is_received_sent_and_delivered(self):
        a, b = self.make_pair()
        msg_id = a.send("bob", "hello")
        self.assertEqual(len(msg_id), 36)
        settle(a, b)
        received = b.take_events("message_received")
        self.assertEqual([e["content"] for e in received], ["hello"])
        self.assertEqual(received[0]["message_id"], msg_id)
        a.poll()
        order = [e["type"] for e in a.events if e["type"] in ("message_sent", "message_delivered")]
        self.assertEqual(order, ["message_sent", "message_delivered"])
        self.assertEqual(a.method("get_pending_ack_count"), 0)
        self.assertEqual(a.method("get_retry_queue_size"), 0)

    def test_dropped_frames_are_retried_and_delivered_once_the_link_heals(self):
        a, b = self.make_pair()
        msg_id = a.send("bob", "hello again")
        settle(a, b, deliver=False)
        self.assertEqual(a.method("get_pending_ack_count"), 1)
        # The library runs on the wall clock here: wait out the 10 s
        # acknowledgement time-out, then let the tick notice it.
        time.sleep(10.2)
        a.method("process")
        retrying = a.take_events("message_retrying")
        self.assertEqual([e["message_id"] for e in retrying], [msg_id])
        self.assertEqual(b.take_events("message_received"), [])
        # Healed: the resend is due after its first back-off step.
        time.sleep(2.1)
        for _ in range(3):
            a.method("process")
            settle(a, b)
        received = b.take_events("message_received")
        self.assertEqual([e["content"] for e in received], ["hello again"])
        self.assertEqual(len(a.take_events("message_delivered")), 1)
        self.assertEqual(a.method("get_pending_ack_count"), 0)
        self.assertEqual(a.method("get_retry_queue_size"), 0)


    def test_a_file_crosses_in_chunks_and_arrives_byte_for_byte(self):
        a, b = self.make_pair()
        data = bytes((i * 131 + (i >> 8)) & 0xFF for i in range(4096 * 3 + 77))
        file_id = a.send_file("bob", data, "notes.bin")
        self.assertTrue(file_id.startswith("file_"))
        # Over BLE two chunks are in flight at a time; each tick refills the
        # window the acknowledgements freed.
        for _ in range(6):
            settle(a, b)
            a.method("process")
            b.method("process")
        settle(a, b)
        received = b.take_events("file_received")
        self.assertEqual(len(received), 1)
        self.assertEqual(received[0]["file_id"], file_id)
        self.assertEqual(received[0]["file_name"], "notes.bin")
        self.assertEqual(received[0]["sender"], "alice")
        self.assertEqual(base64.b64decode(received[0]["file_data"]), data)
        self.assertEqual([e["file_id"] for e in a.take_events("media_sent")], [file_id])
        self.assertEqual(a.method("get_pending_ack_count"), 0)


STORE = ctypes.CFUNCTYPE(None, ctypes.c_uint64, ByteBuffer, ByteBuffer, ByteBuffer,
                         ctypes.POINTER(ctypes.c_uint8), ctypes.POINTER(CallStatus))
LOAD = ctypes.CFUNCTYPE(None, ctypes.c_uint64, ByteBuffer, ByteBuffer, ctypes.POINTER(ByteBuffer),
                        ctypes.POINTER(CallStatus))
DELETE = ctypes.CFUNCTYPE(None, ctypes.c_uint64, ByteBuffer, ByteBuffer,
                          ctypes.POINTER(ctypes.c_uint8), ctypes.POINTER(CallStatus))
LIST = ctypes.CFUNCTYPE(None, ctypes.c_uint64, ByteBuffer, ctypes.POINTER(ByteBuffer),
                        ctypes.POINTER(CallStatus))


class HostStorage:
    """The host's storage objects, one dictionary per handle, behind one
    callback table shared by both storage interfaces (they have one shape).
    Handles outlive the protocol objects, so storage is kept across them."""

    def __init__(self, host):
        self.h, self.stores = host, {}
        self.stores_made = 0
        self.slots = [FREE(lambda handle: None), CLONE(lambda handle: handle),
                      STORE(self.store), LOAD(self.load), DELETE(self.delete), LIST(self.list_keys)]
        self.table = (ctypes.c_void_p * 6)(*[ctypes.cast(f, ctypes.c_void_p) for f in self.slots])
        host.lib.brenvik_ffi_fn_init_callback_vtable_mlsstorageprovider(self.table)
        host.lib.brenvik_ffi_fn_init_callback_vtable_protocolstatestorageprovider(self.table)

    def new(self, same_as=None):
        """A new handle, over a new dictionary or over the one of `same_as`."""
        handle = 1000 + len(self.stores)
        self.stores[handle] = self.stores[same_as] if same_as else {}
        return handle

    def text(self, buf):
        return self.h.take(buf).decode("utf-8")

    def reply(self, out, data):
        out[0] = self.h.buffer(data)

    def store(self, handle, key_type, key, value, _out, _status):
        kt, k, v = self.text(key_type), self.text(key), self.h.take(value)
        self.stores[handle][(kt, k)] = v[4:]  # the value arrives as an i32 length and the bytes
        self.stores_made += 1

    def load(self, handle, key_type, key, out, _status):
        v = self.stores[handle].get((self.text(key_type), self.text(key)))
        self.reply(out, b"\x00" if v is None else b"\x01" + struct.pack(">i", len(v)) + v)

    def delete(self, handle, key_type, key, _out, _status):
        self.stores[handle].pop((self.text(key_type), self.text(key)), None)

    def list_keys(self, handle, key_type, out, _status):
        kt = self.text(key_type)
        keys = [k for (t, k) in self.stores[handle] if t == kt]
        self.reply(out, struct.pack(">i", len(keys)) + b"".join(enc_str(k) for k in keys))


class IdentityHostTest(unittest.TestCase):
    """A device's identity through the exported methods: before and after
    initialize_mls, over storage kept across objects."""

    @classmethod
    def setUpClass(cls):
        cls.host = Host(LIB_PATH)
        cls.storage = HostStorage(cls.host)
        L, S, U, B = cls.host.lib, ctypes.POINTER(CallStatus), ctypes.c_uint64, ByteBuffer
        sig = {
            "get_identity_public_key": (B, [U, S]),
            "local_address": (B, [U, S]),
            "sign_data": (B, [U, B, S]),
            "verify_signature": (ctypes.c_int8, [U, B, B, B, S]),
            "identity_assertion": (B, [U, B, S]),
            "create_invite": (B, [U, B, ctypes.c_int8, S]),
            "derive_user_id_from_public_key": (B, [U, B, S]),
            "initialize_mls": (None, [U, U, U, S]),
            "is_mls_initialized": (ctypes.c_int8, [U, S]),
            "mls_generate_key_package": (B, [U, S]),
            "mls_import_key_package": (None, [U, B, B, S]),
            "mls_encrypt_for_user": (B, [U, B, B, S]),
            "mls_get_pending_welcome": (B, [U, B, S]),
            "mls_clear_pending_welcome": (None, [U, B, S]),
            "mls_process_welcome": (B, [U, B, S]),
            "mls_decrypt_from_user": (B, [U, B, S]),
            "mls_decrypt": (B, [U, B, S]),
            "mls_has_session": (ctypes.c_int8, [U, B, S]),
            "mls_list_sessions": (B, [U, S]),
        }
        cls.host.declare("brenvik_ffi_fn_method_brenvikprotocol_", sig)
        for name in ("parse_invite", "verify_identity_assertion", "derive_address"):
            fn = getattr(L, "brenvik_ffi_fn_func_" + name)
            fn.restype, fn.argtypes = B, [B, S]

    def m(self, dev, name, *args):
        fn = getattr(self.host.lib, "brenvik_ffi_fn_method_brenvikprotocol_" + name)
        return self.host.call(fn, dev.ref(), *args)

    def bytes_arg(self, data):
        return self.host.buffer(struct.pack(">i", len(data)) + data)

    def bytes_result(self, buf):
        return Reader(self.host.take(buf)).bytes_()

    def func(self, name, arg):
        return self.host.take(self.host.call(getattr(self.host.lib, "brenvik_ffi_fn_func_" + name), arg))

    def local_address(self, dev):
        r = Reader(self.host.take(self.m(dev, "local_address")))
        return r.string() if r.u8() == 1 else None

    def init(self, dev, mls, state):
        self.m(dev, "initialize_mls", mls, state)

    def test_identity_across_objects_and_storages(self):
        h = self.host
        mls, state = self.storage.new(), self.storage.new()
        dev = Device(h, "alice")
        # Before set-up: no identity, but the stateless calls work.
        self.assertEqual(self.m(dev, "is_mls_initialized"), 0)
        self.assertIsNone(self.local_address(dev))
        for name, args in (("get_identity_public_key", ()), ("sign_data", (self.bytes_arg(b"x"),)),
                           ("create_invite", (h.buffer(b"\x00"), 1))):
            with self.assertRaises(ExpectedError) as cm:
                self.m(dev, name, *args)
            self.assertEqual(cm.exception.number, 9, name)  # MlsNotInitialized

        self.init(dev, mls, state)
        self.assertEqual(self.m(dev, "is_mls_initialized"), 1)
        # The identity record and the two per-install secrets of the
        # protocol-state restore: its record key (32 bytes) and scrub secret.
        secrets = {k: v for k, v in self.storage.stores[mls].items()
                   if k[0] in ("protocol_state_record_key", "scrub_secret")}
        self.assertEqual(len(self.storage.stores[mls]) - len(secrets), 1)
        self.assertEqual(sorted((k, len(v)) for k, v in secrets.items()),
                         [(("protocol_state_record_key", "current"), 32),
                          (("scrub_secret", "current"), 16)])
        address = self.local_address(dev)
        key = self.bytes_result(self.m(dev, "get_identity_public_key"))
        self.assertEqual(len(key), 32)
        self.assertEqual(self.func("derive_address", self.bytes_arg(key)).decode(), address)
        self.assertEqual(h.take(self.m(dev, "derive_user_id_from_public_key",
                                       self.bytes_arg(key))).decode(), address)

        data = b"signed by alice"
        sig = self.bytes_result(self.m(dev, "sign_data", self.bytes_arg(data)))
        self.assertEqual(len(sig), 64)
        verify = lambda d: self.m(dev, "verify_signature", self.bytes_arg(key), self.bytes_arg(d),
                                  self.bytes_arg(sig))
        self.assertEqual(verify(data), 1)
        self.assertEqual(verify(b"Signed by alice"), 0)
        with self.assertRaises(ExpectedError) as cm:
            self.m(dev, "verify_signature", self.bytes_arg(key[:31]), self.bytes_arg(data),
                   self.bytes_arg(sig))
        self.assertEqual(cm.exception.text,
                         "MLS error: Invalid public key: Invalid Ed25519 public key: signature error")

        assertion = self.bytes_result(self.m(dev, "identity_assertion", self.bytes_arg(b"0123456789")))
        self.assertEqual(len(assertion), 106)
        self.assertEqual(assertion[:32], key)
        self.assertEqual(assertion[-10:], b"0123456789")
        self.assertEqual(self.func("verify_identity_assertion", self.bytes_arg(assertion)).decode(),
                         address)

        petname = "Alice \u00e9"
        invite = h.take(self.m(dev, "create_invite", h.buffer(b"\x01" + enc_str(petname)), 1)).decode()
        r = Reader(self.func("parse_invite", h.buffer((" " + invite + "\n").encode())))
        self.assertEqual((r.string(), r.bytes_()), (address, key))
        self.assertEqual(r.u8(), 1)
        self.assertEqual(r.string(), petname)
        self.assertEqual(r.u8(), 1)  # signed and verified
        with self.assertRaises(UnexpectedError) as cm:  # code 2: the argument did not convert
            self.m(dev, "create_invite", h.buffer(b"\x00"), 2)
        self.assertTrue(str(cm.exception).startswith("Failed to convert arg 'sign'"), cm.exception)

        # A repeat over the same storage (even under a new handle) succeeds
        # and writes nothing; another storage is refused.
        writes = self.storage.stores_made
        self.init(dev, mls, state)
        self.init(dev, self.storage.new(same_as=mls), self.storage.new())
        self.assertEqual(self.storage.stores_made, writes)
        other = self.storage.new()
        with self.assertRaises(ExpectedError) as cm:
            self.init(dev, other, self.storage.new())
        self.assertEqual(cm.exception.number, 8)
        self.assertEqual(cm.exception.text,
                         "Invalid state: initialize_mls was called again with a different storage: "
                         "this instance is bound to the storage of its first initialisation; "
                         "create a new instance to use another")
        self.assertEqual(self.storage.stores[other], {})
        dev.free()

        # A new object over the same storage has the same address and
        # changes nothing of it (its new protocol-state storage gets that
        # storage's own records: the adoption marker, the clock).
        again = Device(h, "alice")
        self.assertIsNone(self.local_address(again))
        secure_before = dict(self.storage.stores[mls])
        self.init(again, mls, self.storage.new())
        self.assertEqual(self.local_address(again), address)
        self.assertEqual(self.storage.stores[mls], secure_before)
        again.free()

    def test_session_between_two_devices_survives_new_objects(self):
        """Two devices with their own storages open a 1:1 session through the
        exported mls_ methods, and go on after both objects are rebuilt."""
        t, h, storage, m = self, self.host, self.storage, self.m
        s = lambda text: h.buffer(text.encode())
        stores = {name: (storage.new(), storage.new()) for name in ("a", "b")}

        def device(name):
            dev = Device(h, name)
            t.init(dev, *stores[name])
            return dev, t.local_address(dev)

        a, a_id = device("a")
        b, b_id = device("b")
        kp = Reader(h.take(m(b, "mls_generate_key_package")))
        kp.string(), kp.string()
        m(a, "mls_import_key_package", s(b_id), t.bytes_arg(kp.bytes_()))
        sent = h.take(m(a, "mls_encrypt_for_user", s(b_id), t.bytes_arg(b"hi")))
        pending = h.take(m(a, "mls_get_pending_welcome", s(b_id)))
        self.assertEqual(pending[0], 1)
        welcome = pending[1:]
        # Both orders are named here; B's join below checks the slot it computes itself.
        session_id = Reader(welcome).string()
        self.assertTrue(session_id in ("session:%s:%s" % (a_id, b_id), "session:%s:%s" % (b_id, a_id)))
        self.assertEqual(Reader(sent).string(), session_id)

        info = Reader(h.take(m(b, "mls_process_welcome", h.buffer(welcome))))
        self.assertEqual(info.string(), session_id)
        self.assertEqual(info.u8(), 0)  # no name
        members = [info.string() for _ in range(info.i32())]
        self.assertEqual(sorted(members), sorted([a_id, b_id]))
        info.u64()
        self.assertEqual(info.u8(), 1)  # is_session

        def decrypt(dev, message, name="mls_decrypt_from_user"):
            r = Reader(h.take(m(dev, name, h.buffer(message))))
            self.assertEqual(r.u8(), 1)
            return r.bytes_()

        self.assertEqual(decrypt(b, sent), b"hi")
        reply = h.take(m(b, "mls_encrypt_for_user", s(a_id), t.bytes_arg(b"hello")))
        self.assertEqual(decrypt(a, reply), b"hello")
        m(a, "mls_clear_pending_welcome", s(b_id))
        self.assertEqual(h.take(m(a, "mls_get_pending_welcome", s(b_id))), b"\x00")

        a.free()
        b.free()
        a, _ = device("a")
        b, _ = device("b")
        self.assertEqual(m(a, "mls_has_session", s(b_id)), 1)
        again = h.take(m(a, "mls_encrypt_for_user", s(b_id), t.bytes_arg(b"after restart")))
        self.assertEqual(decrypt(b, again, "mls_decrypt"), b"after restart")
        listed = Reader(h.take(m(b, "mls_list_sessions")))
        self.assertEqual([listed.string() for _ in range(listed.i32())], [a_id])
        a.free()
        b.free()


class SecureTwoDeviceHostTest(unittest.TestCase):
    """Two devices with encryption required and MLS over the host's storage:
    discovery swaps key packages, the first text starts the session and
    waits for it, and text and files leave sealed; the host only moves BLE
    fragments."""

    @classmethod
    def setUpClass(cls):
        cls.host = Host(LIB_PATH)
        cls.storage = HostStorage(cls.host)
        U, S = ctypes.c_uint64, ctypes.POINTER(CallStatus)
        for name, res, args in (("initialize_mls", None, [U, U, U, S]),
                                ("local_address", ByteBuffer, [U, S]),
                                ("has_pending_key_package", ctypes.c_int8, [U, ByteBuffer, S])):
            fn = getattr(cls.host.lib, "brenvik_ffi_fn_method_brenvikprotocol_" + name)
            fn.restype, fn.argtypes = res, args

    def m(self, dev, name, *args):
        fn = getattr(self.host.lib, "brenvik_ffi_fn_method_brenvikprotocol_" + name)
        return self.host.call(fn, dev.ref(), *args)

    def device(self, name, stores=None):
        dev = Device(self.host, name, encryption=True)
        stores = stores or (self.storage.new(), self.storage.new())
        self.m(dev, "initialize_mls", *stores)
        r = Reader(self.host.take(self.m(dev, "local_address")))
        self.assertEqual(r.u8(), 1)
        dev.id = r.string()
        dev.stores = stores
        dev.method("start")
        return dev

    def carry(self, a, b, wire):
        """Like settle, keeping every fragment that crossed the link."""
        for _ in range(32):
            moved = 0
            for src, dst in ((a, b), (b, a)):
                while True:
                    f = src.next_fragment()
                    if f is None:
                        break
                    moved += 1
                    wire.append(f[1])
                    if f[0] == dst.id:
                        dst.receive_fragment(src.id, f[1])
            if moved == 0:
                return

    def test_text_and_file_travel_sealed(self):
        a, b = self.device("alice"), self.device("bob")
        self.addCleanup(a.free)
        self.addCleanup(b.free)
        wire = []
        # Only A is seen by B at first: B holds A's key package, so B's
        # first text to A starts the session and waits for it.
        b.discover(a.id)
        a.discover(b.id)
        text = "sealed hello from bob"
        self.carry(a, b, wire)
        msg_id = b.send(a.id, text)
        self.assertEqual(len(msg_id), 36)
        self.carry(a, b, wire)
        for dev, peer in ((a, b), (b, a)):
            est = dev.take_events("secure_session_established")
            self.assertEqual([e["peer_id"] for e in est], [peer.id])
        got = a.take_events("message_received")
        self.assertEqual([(e["content"], e["encrypted"], e["message_id"]) for e in got],
                         [(text, True, msg_id)])

        data = os.urandom(1 << 20)
        file_id = b.send_file(a.id, data, "random.bin")
        received = []
        for _ in range(400):
            self.carry(a, b, wire)
            b.method("process")
            a.method("process")
            received = a.take_events("file_received")
            if received:
                break
        self.assertEqual(len(received), 1)
        self.assertEqual(received[0]["file_id"], file_id)
        self.assertEqual(base64.b64decode(received[0]["file_data"]), data)

        link = b"".join(wire)
        self.assertNotIn(text.encode(), link)
        for off in range(0, len(data) - 32, 1024):
            self.assertNotIn(data[off:off + 32], link)

        # A rebuilt over the same MLS storage still reads B's next message.
        a2 = self.device("alice", stores=(a.stores[0], self.storage.new()))
        self.addCleanup(a2.free)
        a2.discover(b.id)
        b.discover(a2.id)
        again = b.send(a2.id, "after the restart")
        self.carry(a2, b, [])
        got = a2.take_events("message_received")
        self.assertEqual([(e["content"], e["encrypted"]) for e in got],
                         [("after the restart", True)])
        self.assertEqual(got[0]["message_id"], again)


def hasattr_symbol(lib, name):
    try:
        getattr(lib, name)
        return True
    except AttributeError:
        return False


SCALAR_FORMATS = {"u8": ">B", "i8": ">b", "u16": ">H", "i16": ">h", "u32": ">I", "i32": ">i",
                  "u64": ">Q", "i64": ">q", "f32": ">f", "f64": ">d", "bool": ">?"}


def decode_value(iface, t, r):
    """Reads one value of the described type `t` from Reader `r`, using the
    record and enum declarations of the interface description."""
    if t.kind == "scalar":
        fmt = SCALAR_FORMATS[t.name]
        return struct.unpack(fmt, r.take(struct.calcsize(fmt)))[0]
    if t.kind == "string":
        return r.string()
    if t.kind == "bytes":
        return r.bytes_()
    if t.kind == "optional":
        tag = r.u8()
        if tag not in (0, 1):
            raise ValueError("optional tag %d" % tag)
        return decode_value(iface, t.inner, r) if tag else None
    if t.kind == "sequence":
        return [decode_value(iface, t.inner, r) for _ in range(r.i32())]
    if t.kind == "map":
        return {decode_value(iface, t.key, r): decode_value(iface, t.inner, r)
                for _ in range(r.i32())}
    if t.name in iface.enums:
        n = r.i32()
        variants = iface.enums[t.name]
        if not 1 <= n <= len(variants):
            raise ValueError("%s variant %d" % (t.name, n))
        return variants[n - 1]
    return {f.name: decode_value(iface, f.type, r) for f in iface.records[t.name]}


# The getters of the interface that only return a value; the two with an
# argument take one string.
GETTERS = ["ble_get_next_fragment", "wifi_direct_get_next_message", "internet_get_next_message",
           "reticulum_get_next_message", "nostr_get_next_message", "nostr_get_next_query",
           "get_dors_config", "get_mesh_relay_tunables", "get_relay_config", "get_relay_priority",
           "get_battery_level", "get_custody_stats", "get_dedup_stats", "get_file_progress",
           "get_mesh_relay_stats", "protocol_lock_diagnostics", "telemetry_stats",
           "mls_get_pending_key_packages", "mls_get_pending_welcome"]


class GetterHostTest(unittest.TestCase):
    """Every getter exported so far, called through its export and decoded
    with the record layout of the interface description."""

    @classmethod
    def setUpClass(cls):
        sys.path.insert(0, IFACE_DIR)
        import gen_ffi  # noqa: E402
        cls.iface = gen_ffi.load(IFACE_DIR + "/brenvik_protocol.idl")
        cls.host = Host(LIB_PATH)
        cls.items = {i.name: i for i in cls.iface.objects["BrenvikProtocol"]}

    def setUp(self):
        self.dev = Device(self.host, "alice")
        S = ctypes.POINTER(CallStatus)
        for name in ("set_battery_level",):
            fn = getattr(self.host.lib, "brenvik_ffi_fn_method_brenvikprotocol_" + name)
            fn.restype, fn.argtypes = None, [ctypes.c_uint64, ctypes.c_uint8, S]
        fn = self.host.lib.brenvik_ffi_fn_method_brenvikprotocol_process_file_chunk
        fn.restype = None
        fn.argtypes = [ctypes.c_uint64, ByteBuffer, ctypes.c_uint32, ctypes.c_uint32,
                       ctypes.c_uint64, ByteBuffer, ByteBuffer, ByteBuffer, S]

    def tearDown(self):
        self.dev.free()

    def raw(self, name, *string_args):
        fn = getattr(self.host.lib, "brenvik_ffi_fn_method_brenvikprotocol_" + name)
        S = ctypes.POINTER(CallStatus)
        fn.restype = ByteBuffer
        fn.argtypes = [ctypes.c_uint64] + [ByteBuffer] * len(string_args) + [S]
        args = [self.host.buffer(a.encode()) for a in string_args]
        return self.host.take(self.host.call(fn, self.dev.ref(), *args))

    def get(self, name, *string_args):
        """The raw bytes and their decoded value; the value must use every byte."""
        data = self.raw(name, *string_args)
        r = Reader(data)
        value = decode_value(self.iface, self.items[name].ret, r)
        self.assertEqual(r.pos, len(data), name)
        return data, value

    def test_every_exported_getter_decodes_with_its_described_layout(self):
        exported = [g for g in GETTERS if self.items[g].exported]
        self.assertIn("get_relay_config", exported)
        self.assertIn("get_dedup_stats", exported)
        for name in exported:
            args = ("nothing-such",) if self.items[name].args else ()
            self.get(name, *args)

    def test_the_bytes_of_the_getters(self):
        h, dev = self.host, self.dev
        exported = {g for g in GETTERS if self.items[g].exported}
        # Empty pulls and absent results are the single byte 0.
        for name in ("ble_get_next_fragment", "wifi_direct_get_next_message",
                     "internet_get_next_message", "reticulum_get_next_message",
                     "nostr_get_next_message", "nostr_get_next_query", "telemetry_stats"):
            if name in exported:
                self.assertEqual(self.raw(name), b"\x00", name)
        self.assertEqual(self.raw("get_file_progress", "unknown"), b"\x00")
        self.assertEqual(self.raw("get_relay_priority"), b"\x00\x00\x00\x02")
        self.assertEqual(self.raw("get_relay_config"), b"\x1e\x01\x00\x00\x00\x02")
        # Battery: absent before a report, stored as at most 100 after.
        self.assertEqual(self.raw("get_battery_level"), b"\x00")
        h.call(h.lib.brenvik_ffi_fn_method_brenvikprotocol_set_battery_level, dev.ref(), 150)
        self.assertEqual(self.raw("get_battery_level"), b"\x01\x64")
        # Nobody holds `inner` between calls.
        diag = self.raw("protocol_lock_diagnostics")
        self.assertEqual(diag, bytes(17))
        _, stats = self.get("get_dedup_stats")
        self.assertEqual(stats, {"tracked_messages": 0, "recent_messages": 0, "fill_percent": 0,
                                 "mode": "HashMap"})
        _, tunables = self.get("get_mesh_relay_tunables")
        self.assertEqual((tunables["jitter_min"], tunables["activity_window"]), (20, 60000))
        _, relay = self.get("get_mesh_relay_stats")
        self.assertEqual(set(relay.values()), {0})

    def test_dedup_stats_of_a_full_exact_table(self):
        # Every message the device sends is remembered as seen, so 5,000
        # sends fill the exact table of the defaults (5,000 ids). Bob is in
        # reach and the host pulls the radio's frames as it goes, so every
        # send is a plain hand-over to BLE; the acknowledgement table is
        # widened first, since none of the 5,000 is ever acknowledged.
        h, dev = self.host, self.dev
        fn = h.lib.brenvik_ffi_fn_method_brenvikprotocol_update_ack_config
        fn.restype = None
        fn.argtypes = [ctypes.c_uint64, ByteBuffer, ctypes.POINTER(CallStatus)]
        h.call(fn, dev.ref(), h.buffer(struct.pack(">QQ", 30000, 10000)))  # AckConfig
        dev.method("start")
        dev.discover("bob")

        def send(n):
            for i in range(n):
                dev.send("bob", "m")
                if i % 100 == 99:
                    while dev.next_fragment() is not None:
                        pass

        send(4999)
        _, stats = self.get("get_dedup_stats")
        self.assertEqual(stats["tracked_messages"], 4999)
        self.assertEqual(stats["fill_percent"], 99, "99.98 % reads 99: truncated, not rounded")
        send(1)
        data, stats = self.get("get_dedup_stats")
        self.assertEqual(stats, {"tracked_messages": 5000, "recent_messages": 5000,
                                 "fill_percent": 100, "mode": "HashMap"})
        # u64, u64, u8, then the mode as an i32-length string.
        self.assertEqual(data, struct.pack(">QQB", 5000, 5000, 100) + enc_str("HashMap"))

    def test_file_progress_is_a_truncated_percentage(self):
        h, dev = self.host, self.dev
        dev.method("start")
        data = bytes(range(7))
        checksum = __import__("hashlib").sha256(data).hexdigest()
        for i in range(3):
            h.call(h.lib.brenvik_ffi_fn_method_brenvikprotocol_process_file_chunk, dev.ref(),
                   h.buffer(b"f-1"), i, 7, len(data), h.buffer(b"seven.bin"),
                   h.buffer(checksum.encode()), h.buffer(struct.pack(">i", 1) + data[i:i + 1]))
        _, progress = self.get("get_file_progress", "f-1")
        self.assertEqual(progress, {"file_id": "f-1", "chunks_received": 3, "total_chunks": 7,
                                    "percentage": 42})


if __name__ == "__main__":
    LIB_PATH, IFACE_DIR = sys.argv[1], sys.argv[2]
    unittest.main(argv=[sys.argv[0], "-v"])
