#!/usr/bin/env python3
"""Store-and-forward custody through the C interface: three devices in one
process, each with encryption on and its data layer advertised, linked by
moving the BLE fragments each one pulls to the addressed device while the two
are in range. A seals a change of its 1:1 space with C while C is away; B,
the only device A reaches and the only custodian, gives the frame up after
its relay time, takes it into custody in its sealed file stores and sends A a
receipt; B is stopped and rebuilt over the same stores; C comes into B's
range only, applies the change once, and its acknowledgement settles A's
outbox entry through B, after which B holds nothing and its record file is
gone. Standard library only.

Usage: custody_host_test.py <path to libbrenvik_ffi.so> <path to interface/>
"""

import ctypes
import hashlib
import json
import os
import struct
import sys
import tempfile
import time
import unittest

import host_test
from host_test import ByteBuffer, CallStatus, Device, Host, HostStorage, Reader, decode_value

U, S, B = ctypes.c_uint64, ctypes.POINTER(CallStatus), ByteBuffer
PLAIN_CONFIG = host_test.plain_config
SESSION_CONFIRMED = 4  # SessionEstablishmentState, 1-based on the wire
# A relay gives a frame it could not pass on up to its custodian once the
# frame has waited more than this long in its queue.
RELAY_GIVE_UP_S = 5.0

SIGNATURES = {
    "initialize_mls": (None, [U, U, U, S]),
    "initialize_mls_with_file_stores": (None, [U, B, B, B, S]),
    "close_file_stores": (None, [U, S]),
    "stop": (None, [U, S]),
    "local_address": (B, [U, S]),
    "ble_peer_lost": (None, [U, B, S]),
    "get_establishment_state": (B, [U, B, S]),
    "get_custody_stats": (B, [U, S]),
}
DATASTORE = {
    "constructor_datastore_new": (U, [U, S]),
    "free_datastore": (None, [U, S]),
    "clone_datastore": (U, [U, S]),
    "method_datastore_map_set": (None, [U, B, B, B, B, B, S]),
    "method_datastore_flush": (None, [U, B, B, S]),
    "method_datastore_doc_json": (B, [U, B, B, S]),
}


def opt(fmt=None, value=None):
    """One optional field: tag 0, or tag 1 and the value packed big-endian."""
    return b"\x00" if fmt is None else b"\x01" + struct.pack(">" + fmt, value)


def device_config(user_id, custodian):
    """plain_config with every encryption switch on, the data layer on (which
    advertises the data versions, the custody entry among them), relay jitter
    0 so that a relayed frame leaves at the next tick, and custody enabled
    with its defaults on the custodian only."""
    b = PLAIN_CONFIG(user_id, encryption=True)[:-4]
    # MeshRelayTunables: 16 optional fields; jitter_min and jitter_max are 5 and 6.
    b += b"\x01" + opt() * 4 + opt("Q", 0) * 2 + opt() * 10
    # CustodyTunables: 9 optional fields, `enabled` first.
    b += b"\x01" + opt("?", True) + opt() * 8 if custodian else b"\x00"
    b += bytes([1, 0])  # data_layer_enabled, session_switch
    return b


class CustodyHostTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        sys.path.insert(0, host_test.IFACE_DIR)
        import gen_ffi  # noqa: E402  (the layout the library was built from)
        cls.iface = gen_ffi.load(host_test.IFACE_DIR + "/brenvik_protocol.idl")
        items = {i.name: i for i in cls.iface.objects["BrenvikProtocol"]}
        cls.stats_type = items["get_custody_stats"].ret
        cls.host = Host(host_test.LIB_PATH)
        cls.storage = HostStorage(cls.host)
        cls.host.declare("brenvik_ffi_fn_method_brenvikprotocol_", SIGNATURES)
        cls.host.declare("brenvik_ffi_fn_", DATASTORE)

    def setUp(self):
        tmp = tempfile.TemporaryDirectory()
        self.addCleanup(tmp.cleanup)
        self.mls_root = os.path.join(tmp.name, "mls")
        self.state_root = os.path.join(tmp.name, "state")
        self.store_key = bytes(range(7, 39))
        self.devices = {}  # id -> Device, the devices that run
        self.links = set()  # frozensets of two ids in range of each other

    # ------------------------------------------------------------- devices

    def m(self, dev, name, *args):
        fn = getattr(self.host.lib, "brenvik_ffi_fn_method_brenvikprotocol_" + name)
        return self.host.call(fn, dev.ref(), *args)

    def s(self, text):
        return self.host.buffer(text.encode())

    def new_device(self, name, custodian):
        host_test.plain_config = lambda uid, encryption=False: device_config(uid, custodian)
        try:
            return Device(self.host, name)
        finally:
            host_test.plain_config = PLAIN_CONFIG

    def run_device(self, dev):
        r = Reader(self.host.take(self.m(dev, "local_address")))
        self.assertEqual(r.u8(), 1)
        dev.id = r.string()
        dev.method("start")
        self.devices[dev.id] = dev
        return dev

    def host_stored_device(self, name):
        dev = self.new_device(name, custodian=False)
        self.addCleanup(dev.free)
        self.m(dev, "initialize_mls", self.storage.new(), self.storage.new())
        return self.run_device(dev)

    def custodian(self):
        """B over the library's sealed file stores, in the same two
        directories under the same key every time it is built."""
        dev = self.new_device("bob", custodian=True)
        key = struct.pack(">i", len(self.store_key)) + self.store_key
        self.m(dev, "initialize_mls_with_file_stores", self.s(self.mls_root),
               self.s(self.state_root), self.host.buffer(key))
        return self.run_device(dev)

    def shut_down(self, dev):
        del self.devices[dev.id]
        self.m(dev, "stop")
        self.m(dev, "close_file_stores")
        dev.free()

    def custody_stats(self, dev):
        data = self.host.take(self.m(dev, "get_custody_stats"))
        r = Reader(data)
        stats = decode_value(self.iface, self.stats_type, r)
        self.assertEqual(r.pos, len(data))
        return stats

    def establishment(self, dev, peer):
        return Reader(self.host.take(self.m(dev, "get_establishment_state", self.s(peer.id)))).i32()

    # ---------------------------------------------------------------- links

    def link(self, x, y):
        self.links.add(frozenset((x.id, y.id)))
        x.discover(y.id)
        y.discover(x.id)

    def unlink(self, x, y):
        self.links.discard(frozenset((x.id, y.id)))
        for dev, peer in ((x, y), (y, x)):
            if dev.id in self.devices:
                self.m(dev, "ble_peer_lost", self.s(peer.id))

    def carry(self):
        """Moves fragments between devices in range until none moves; a
        fragment for a device out of range is lost."""
        for _ in range(64):
            moved = 0
            for src in list(self.devices.values()):
                while True:
                    f = src.next_fragment()
                    if f is None:
                        break
                    dst = self.devices.get(f[0])
                    if dst is not None and frozenset((src.id, dst.id)) in self.links:
                        moved += 1
                        dst.receive_fragment(src.id, f[1])
            if moved == 0:
                return
        self.fail("the radios never went quiet")

    def delivery_events(self, dev):
        """Every delivery event `dev` has raised so far."""
        dev.poll()
        return [e for e in dev.events if e["type"] in (
            "message_sent", "message_delivered", "message_deferred", "message_retrying",
            "message_failed", "message_undeliverable", "ack_evicted")]

    def tick(self, *devs):
        for d in devs:
            d.method("process")
        self.carry()

    # ------------------------------------------------------------ data layer

    def datastore(self, dev):
        h = self.host
        handle = h.call(h.lib.brenvik_ffi_fn_constructor_datastore_new, dev.ref())
        self.addCleanup(lambda: h.call(h.lib.brenvik_ffi_fn_free_datastore, handle))
        return handle

    def ds(self, handle, name, *args):
        h = self.host
        conv = [self.s(a) if isinstance(a, str) else a for a in args]
        return h.call(getattr(h.lib, "brenvik_ffi_fn_method_datastore_" + name),
                      h.call(h.lib.brenvik_ffi_fn_clone_datastore, handle), *conv)

    # --------------------------------------------------------------- B's files

    def custody_record_files(self):
        """The names of the files of B's "custody_entries" category."""
        accounts = [p for p in os.listdir(self.state_root) if p.startswith("account-")]
        self.assertEqual(len(accounts), 1, accounts)
        category = "t_" + hashlib.sha256(b"custody_entries\x00").hexdigest()
        cdir = os.path.join(self.state_root, accounts[0], category)
        if not os.path.isdir(cdir):
            return cdir, []
        return cdir, sorted(p for p in os.listdir(cdir) if not p.startswith(".write-"))

    # ---------------------------------------------------------------- scenario

    def test_a_frame_for_an_absent_peer_waits_with_a_custodian_across_its_restart(self):
        a = self.host_stored_device("alice")
        b = self.custodian()
        c = self.host_stored_device("carol")
        for x, y in ((a, b), (a, c), (b, c)):
            self.link(x, y)
        for _ in range(3):
            self.tick(a, b, c)
        for dev, peer in ((a, b), (b, a), (a, c), (c, a)):
            self.assertEqual(self.establishment(dev, peer), SESSION_CONFIRMED, (dev.id, peer.id))
        a_store, c_store = self.datastore(a), self.datastore(c)

        # C goes away; A commits a change to their space, which leaves sealed
        # for C and is handed to B, the one neighbour A still has.
        self.unlink(a, c)
        self.unlink(b, c)
        for d in (a, b, c):
            d.poll()
            d.events = []
        value = json.dumps({"kind": "text", "value": "held for carol"})
        self.ds(a_store, "map_set", c.id, "notes", "m", "k", value)
        self.ds(a_store, "flush", c.id, "notes")
        # The replication frame is the library's own: no transport reaching
        # C took it, and the host, which never asked for it, hears nothing of
        # that.
        self.assertEqual(self.delivery_events(a), [])
        self.carry()
        self.tick(b)
        self.assertEqual(self.custody_stats(b)["held_entries"], 0)

        # A is left without ticks from here on: its tick would follow the
        # commit with a version offer three seconds later, a second frame for
        # C of a kind custodians hold. B's tick gives the frame up once it has
        # waited its relay time, takes it into custody and answers A.
        time.sleep(RELAY_GIVE_UP_S + 0.2)
        self.tick(b)
        held = self.custody_stats(b)
        self.assertEqual(
            {k: held[k] for k in ("held_entries", "deposits_accepted", "receipts_sent",
                                  "receipts_not_sent", "refused_no_request", "refused_stranger")},
            {"held_entries": 1, "deposits_accepted": 1, "receipts_sent": 1,
             "receipts_not_sent": 0, "refused_no_request": 0, "refused_stranger": 0})
        self.assertGreater(held["held_bytes"], 0)
        at_a = self.custody_stats(a)
        self.assertEqual((at_a["receipts_recorded"], at_a["receipts_refused"]), (1, 0))
        # Out of reach of its transport, the frame waits in A's outbox for a
        # retry A's tick would make.
        self.assertEqual(a.method("get_retry_queue_size"), 1)
        # The hold's record is one file of B's state store (a hashed key
        # name), its value sealed.
        cdir, files = self.custody_record_files()
        self.assertEqual(len(files), 1, files)
        self.assertTrue(files[0].startswith("k_"), files)
        with open(os.path.join(cdir, files[0]), "rb") as f:
            stored = f.read()
        self.assertIn(b"BPS1", stored)
        self.assertNotIn(a.id.encode(), stored)
        self.assertNotIn(b"__MLS_ENC__", stored)

        # B stops and a new object opens the same stores: the hold is back,
        # the counters of the last run are not.
        self.unlink(a, b)
        self.shut_down(b)
        b = self.custodian()
        restored = self.custody_stats(b)
        self.assertEqual((restored["held_entries"], restored["held_bytes"]),
                         (1, held["held_bytes"]))
        self.assertEqual(restored["deposits_accepted"], 0)
        self.link(a, b)
        self.tick(b)

        # C comes into B's range only and gets the frame from B's custody;
        # its acknowledgement reaches A through B and settles the frame there
        # (nothing left to resend or to wait for), with its one final report.
        self.link(b, c)
        for _ in range(20):
            self.tick(b, c)
            if (self.custody_stats(b)["held_entries"] == 0
                    and a.method("get_retry_queue_size") == 0):
                break
        self.assertEqual((a.method("get_retry_queue_size"), a.method("get_pending_ack_count")),
                         (0, 0))
        finals = [e["type"] for e in self.delivery_events(a)
                  if e["type"] in ("message_delivered", "message_failed")]
        self.assertEqual(finals, ["message_delivered"])
        a.take_events("message_delivered")
        changed = [e for e in c.take_events("data_changed")
                   if (e["space_id"], e["doc_id"]) == (a.id, "notes")]
        self.assertEqual(len(changed), 1, changed)
        opened = [e for e in c.take_events("convergence_diag")
                  if (e["stage"], e["peer_id"]) == ("decrypt_success", a.id)]
        self.assertEqual(len(opened), 1, opened)
        doc = self.host.take(self.ds(c_store, "doc_json", a.id, "notes")).decode()
        self.assertEqual(json.loads(doc), {"m": {"k": "held for carol"}})

        # "redelivered" is the interface's name for holds handed off.
        after = self.custody_stats(b)
        self.assertEqual((after["held_entries"], after["held_bytes"], after["redelivered"]),
                         (0, 0, 1))
        self.assertEqual(self.custody_record_files()[1], [])

        # Nothing comes twice: further ticks bring C no second copy.
        for _ in range(3):
            self.tick(b, c)
        self.assertEqual([e for e in c.take_events("data_changed") if e["space_id"] == a.id], [])
        self.assertEqual([e for e in c.take_events("convergence_diag")
                          if (e["stage"], e["peer_id"]) == ("decrypt_success", a.id)], [])
        self.assertEqual(a.take_events("message_delivered"), [])


if __name__ == "__main__":
    host_test.LIB_PATH, host_test.IFACE_DIR = sys.argv[1], sys.argv[2]
    unittest.main(argv=[sys.argv[0], "-v"])
