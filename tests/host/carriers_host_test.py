#!/usr/bin/env python3
"""Two devices over each whole-message carrier (Wi-Fi Direct, the internet
relay, the Reticulum gateway), driven through the C interface with ctypes the
way a phone app drives its radio or its server connection: a host loop moves
one side's pulls into the other's ingress, and the relay and the gateway
confirm each frame they carried. Also the wire refusals of the carriers'
configuration records. Standard library only.

Usage: carriers_host_test.py <path to libbrenvik_ffi.so> <path to interface/>
"""

import base64
import ctypes
import os
import struct
import sys
import tempfile
import time
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import host_test  # noqa: E402
from host_test import (ByteBuffer, CallStatus, Device, ExpectedError, Host,  # noqa: E402
                       Reader, UnexpectedError, enc_str)

LIB_PATH = None
U64 = ctypes.c_uint64
S = ctypes.POINTER(CallStatus)

CARRIERS = ("WiFiDirect", "Internet", "Reticulum")
PLAIN_CONFIG = host_test.plain_config


def carrier_config(user_id, carrier, ble=False, encryption=False):
    """plain_config with one carrier instead of BLE (or beside it)."""
    b = bytearray(PLAIN_CONFIG(user_id, encryption))
    at = len(enc_str("demo.chat") + enc_str(user_id))
    b[at:at + 5] = bytes([ble, carrier == "WiFiDirect", carrier == "Internet",
                          carrier == "Reticulum", 0])
    return bytes(b)


class CarrierDevice(Device):
    EXTRA = {
        "wifi_direct_status_changed": (None, [U64, ctypes.c_int8, S]),
        "wifi_direct_peer_connected": (None, [U64, ByteBuffer, S]),
        "wifi_direct_get_next_message": (ByteBuffer, [U64, S]),
        "wifi_direct_message_received": (None, [U64, ByteBuffer, ByteBuffer, S]),
        "internet_status_changed": (None, [U64, ctypes.c_int8, S]),
        "internet_get_next_message": (ByteBuffer, [U64, S]),
        "internet_message_received": (None, [U64, ByteBuffer, ByteBuffer, S]),
        "internet_confirm_sent": (None, [U64, ByteBuffer, S]),
        "internet_send_failed_with_reason": (None, [U64, ByteBuffer, ByteBuffer, S]),
        "reticulum_status_changed": (None, [U64, ctypes.c_int8, S]),
        "reticulum_get_next_message": (ByteBuffer, [U64, S]),
        "reticulum_message_received": (None, [U64, ByteBuffer, ByteBuffer, S]),
        "reticulum_confirm_sent": (None, [U64, ByteBuffer, S]),
        "set_relay_priority": (None, [U64, ByteBuffer, S]),
        "wifi_direct_peer_disconnected": (None, [U64, ByteBuffer, S]),
        "internet_peer_presence": (None, [U64, ByteBuffer, ctypes.c_int8, ByteBuffer, S]),
        "reticulum_peer_presence": (None, [U64, ByteBuffer, ctypes.c_int8, ByteBuffer, S]),
        "initialize_mls_with_file_stores": (None, [U64, ByteBuffer, ByteBuffer, ByteBuffer, S]),
        "local_address": (ByteBuffer, [U64, S]),
        "stop": (None, [U64, S]),
        "close_file_stores": (None, [U64, S]),
        "update_retry_config": (None, [U64, ByteBuffer, S]),
    }

    def __init__(self, host, user_id, carrier, ble=False, encryption=False):
        self.carrier = carrier
        host_test.plain_config = lambda uid, _=False: carrier_config(uid, carrier, ble,
                                                                     encryption)
        try:
            super().__init__(host, user_id)
        finally:
            host_test.plain_config = PLAIN_CONFIG
        for name, (res, args) in self.EXTRA.items():
            fn = getattr(host.lib, "brenvik_ffi_fn_method_brenvikprotocol_" + name)
            fn.restype, fn.argtypes = res, args
            self.fns["method_brenvikprotocol_" + name] = fn

    def bytes_arg(self, data):
        return self.h.buffer(struct.pack(">i", len(data)) + data)

    def link_up(self, peer):
        if self.carrier == "WiFiDirect":
            self.method("wifi_direct_status_changed", 1)
            self.method("wifi_direct_peer_connected", self.h.buffer(peer.encode()))
        elif self.carrier == "Internet":
            self.method("internet_status_changed", 1)
        else:
            self.method("reticulum_status_changed", 1)

    def pull(self):
        """The next (recipient, bytes, message id or None), or None."""
        if self.carrier == "WiFiDirect":
            r = Reader(self.h.take(self.method("wifi_direct_get_next_message")))
            if r.u8() == 0:
                return None
            return r.string(), r.bytes_(), None
        name = "internet" if self.carrier == "Internet" else "reticulum"
        r = Reader(self.h.take(self.method(name + "_get_next_message")))
        if r.u8() == 0:
            return None
        message_id, recipient, payload = r.string(), r.string(), r.bytes_()
        return recipient, payload, message_id

    def push(self, sender, data):
        name = {"WiFiDirect": "wifi_direct", "Internet": "internet",
                "Reticulum": "reticulum"}[self.carrier]
        self.method(name + "_message_received", self.h.buffer(sender.encode()),
                    self.bytes_arg(data))

    def open_stores(self, root):
        """initialize_mls_with_file_stores under `root`; the device is named
        by its address from then on."""
        key = bytes(range(32))
        self.method("initialize_mls_with_file_stores",
                    self.h.buffer(os.path.join(root, self.id, "mls").encode()),
                    self.h.buffer(os.path.join(root, self.id, "state").encode()),
                    self.bytes_arg(key))
        r = Reader(self.h.take(self.method("local_address")))
        assert r.u8() == 1, "an initialised device has an address"
        self.id = r.string()

    def link_status(self, up):
        name = {"WiFiDirect": "wifi_direct", "Internet": "internet",
                "Reticulum": "reticulum"}[self.carrier]
        self.method(name + "_status_changed", int(up))

    def presence(self, peer, online=True):
        """What the host reports when its server or link says `peer` is there."""
        if self.carrier == "WiFiDirect":
            self.method("wifi_direct_peer_connected" if online else
                        "wifi_direct_peer_disconnected", self.h.buffer(peer.encode()))
            return
        name = "internet" if self.carrier == "Internet" else "reticulum"
        self.method(name + "_peer_presence", self.h.buffer(peer.encode()), int(online),
                    self.h.buffer(b"\x00"))

    def confirm(self, message_id):
        name = "internet" if self.carrier == "Internet" else "reticulum"
        self.method(name + "_confirm_sent", self.h.buffer(message_id.encode()))


def pump(a, b):
    moved = 0
    for src, dst in ((a, b), (b, a)):
        while True:
            f = src.pull()
            if f is None:
                break
            moved += 1
            recipient, data, message_id = f
            if recipient == dst.id:
                dst.push(src.id, data)
            if message_id is not None:
                src.confirm(message_id)
    return moved


def settle(a, b):
    for _ in range(64):
        if pump(a, b) == 0:
            return


class CarrierHostTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.host = Host(LIB_PATH)

    def make_pair(self, carrier):
        a = CarrierDevice(self.host, "alice", carrier)
        b = CarrierDevice(self.host, "bob", carrier)
        self.addCleanup(a.free)
        self.addCleanup(b.free)
        for d, peer in ((a, b), (b, a)):
            d.method("start")
            d.link_up(peer.id)
            d.poll()
            d.link_events, d.events = d.events, []
        return a, b

    def test_a_text_arrives_once_is_acknowledged_and_names_the_carrier(self):
        for carrier in CARRIERS:
            with self.subTest(carrier=carrier):
                a, b = self.make_pair(carrier)
                msg_id = a.send("bob", "hello over " + carrier)
                settle(a, b)
                received = b.take_events("message_received")
                self.assertEqual([e["content"] for e in received], ["hello over " + carrier])
                self.assertEqual(received[0]["message_id"], msg_id)
                # Every frame from the peer names it, and so does a Wi-Fi
                # Direct connection: the one text, plus the connection.
                found = [e for e in b.link_events if e["type"] == "neighbor_discovered"]
                found += b.take_events("neighbor_discovered")
                self.assertEqual(len(found), 2 if carrier == "WiFiDirect" else 1)
                self.assertEqual({(e["peer_id"], e["transport"]) for e in found},
                                 {("alice", carrier)})
                self.assertEqual(len(a.take_events("message_delivered")), 1)
                self.assertEqual(a.method("get_pending_ack_count"), 0)

    def test_a_mebibyte_file_arrives_byte_for_byte(self):
        data = bytes(((i * 131) ^ (i >> 9)) & 0xFF for i in range(1 << 20))
        for carrier in CARRIERS:
            with self.subTest(carrier=carrier):
                a, b = self.make_pair(carrier)
                if carrier == "Reticulum":
                    # Media rides the gateway only as the current transport.
                    a.send("bob", "first")
                    settle(a, b)
                file_id = a.send_file("bob", data, "big.bin")
                received = []
                for _ in range(400):
                    settle(a, b)
                    a.method("process")
                    received += b.take_events("file_received")
                    if received:
                        break
                self.assertEqual(len(received), 1)
                self.assertEqual(received[0]["file_id"], file_id)
                self.assertEqual(base64.b64decode(received[0]["file_data"]), data)

    def test_the_guides_loop_carries_an_encrypted_message_and_a_file_over_each_carrier(self):
        """The loop of docs/host-guide.md, encryption on: the devices are
        named by their addresses, a send waits until the host reports the
        peer present (a Wi-Fi Direct connection, a presence report of the
        relay or the gateway), then the session is made and the text and a
        20 KB file arrive; the documented shutdown follows."""
        data = bytes((i * 7 + 3) & 0xFF for i in range(20 * 1024))
        for carrier in CARRIERS:
            with self.subTest(carrier=carrier), tempfile.TemporaryDirectory() as root:
                a = CarrierDevice(self.host, "alice", carrier, encryption=True)
                b = CarrierDevice(self.host, "bob", carrier, encryption=True)
                self.addCleanup(a.free)
                self.addCleanup(b.free)
                for d in (a, b):
                    d.open_stores(root)
                    d.method("start")
                    d.link_status(True)

                def run(rounds=40):
                    for _ in range(rounds):
                        settle(a, b)
                        for d in (a, b):
                            d.method("process")

                text_id = a.send(b.id, "sealed over " + carrier)
                run(4)
                self.assertEqual(b.take_events("message_received"), [],
                                 "nothing leaves before the peer is reported present")
                a.presence(b.id)
                b.presence(a.id)
                received = []
                for _ in range(40):
                    run(1)
                    received += b.take_events("message_received")
                    if received:
                        break
                self.assertEqual([(e["message_id"], e["content"]) for e in received],
                                 [(text_id, "sealed over " + carrier)])
                file_id = a.send_file(b.id, data, "notes.bin")
                files = []
                for _ in range(200):
                    run(1)
                    files += b.take_events("file_received")
                    if files:
                        break
                self.assertEqual(len(files), 1)
                self.assertEqual(files[0]["file_id"], file_id)
                self.assertEqual(base64.b64decode(files[0]["file_data"]), data)
                for d in (a, b):
                    d.method("stop")
                    d.method("close_file_stores")

    def test_configuration_records_are_checked_on_the_wire_and_by_the_rules(self):
        h = self.host
        d = CarrierDevice(h, "alice", "Internet")
        self.addCleanup(d.free)
        for value in (0, 4):
            with self.assertRaises(UnexpectedError) as e:
                d.method("set_relay_priority", h.buffer(struct.pack(">i", value)))
            self.assertIn("Invalid RelayPriority enum value: %d" % value, str(e.exception))
        d.method("set_relay_priority", h.buffer(struct.pack(">i", 3)))
        retry = struct.pack(">IQQfQQ", 5, 5000, 1000, 2.0, 1000, 1000) + b"\x00"
        with self.assertRaises(ExpectedError) as e:
            d.method("update_retry_config", h.buffer(retry))
        self.assertEqual(e.exception.text, "Invalid configuration: "
                         "retry.initial_delay_ms must be <= retry.max_delay_ms")

    def test_a_recipient_the_relay_cannot_reach_gets_the_message_over_the_mesh_once(self):
        """alice - carol - bob over BLE, alice also on the relay, which
        answers that bob is unreachable: alice's host hears it, and the
        message reaches bob through carol, once."""
        h = self.host
        alice = CarrierDevice(h, "alice", "Internet", ble=True)
        carol, bob = Device(h, "carol"), Device(h, "bob")
        devices = (alice, carol, bob)
        for d in devices:
            self.addCleanup(d.free)
            d.method("start")
        for x, y in (("alice", "carol"), ("carol", "bob")):
            next(d for d in devices if d.id == x).discover(y)
            next(d for d in devices if d.id == y).discover(x)
        alice.link_up("relay")
        for d in devices:
            d.poll()
            d.events = []

        msg_id = alice.send("bob", "around the relay")
        frames = []
        while True:
            f = alice.pull()
            if f is None:
                break
            frames.append(f)
        to_bob = [f for f in frames if f[0] == "bob"]
        self.assertEqual(len(to_bob), 1)
        alice.method("internet_send_failed_with_reason", h.buffer(to_bob[0][2].encode()),
                     h.buffer(b"\x01" + enc_str("recipient_unreachable")))
        undeliverable = alice.take_events("message_undeliverable")
        self.assertEqual([(e["message_id"], e["recipient"], e["reason"]) for e in undeliverable],
                         [(msg_id, "bob", "recipient_unreachable")])

        # carol relays after a random jitter of at most 200 ms of real time;
        # the radios run a while longer so that a second copy would show.
        received = []
        deadline = time.monotonic() + 5
        quiet_until = None
        while time.monotonic() < deadline:
            for src in devices:
                while True:
                    f = src.next_fragment()
                    if f is None:
                        break
                    for dst in devices:
                        if dst is not src and f[0] == dst.id:
                            dst.receive_fragment(src.id, f[1])
            for d in devices:
                d.method("process")
            received += bob.take_events("message_received")
            if received and quiet_until is None:
                quiet_until = time.monotonic() + 1
            if quiet_until is not None and time.monotonic() > quiet_until:
                break
            time.sleep(0.02)
        self.assertEqual([(e["message_id"], e["content"]) for e in received],
                         [(msg_id, "around the relay")])


if __name__ == "__main__":
    LIB_PATH = sys.argv[1]
    host_test.LIB_PATH, host_test.IFACE_DIR = sys.argv[1], sys.argv[2]
    unittest.main(argv=[sys.argv[0], "-v"])
