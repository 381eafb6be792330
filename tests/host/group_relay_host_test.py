#!/usr/bin/env python3
"""A group over the internet relay, driven through the C interface with ctypes.
The host carries the frames between two devices and plays the relay server:
it pulls the "group_relay_register" and "group_relay_broadcast" frames,
confirms the group with "__GROUP_CREATED__", delivers the broadcast to the
member and answers with a delivery report that names one member as missed.
Standard library only.

Usage: group_relay_host_test.py <path to libbrenvik_ffi.so> <path to interface/>
"""

import ctypes
import json
import os
import struct
import sys
import unittest
import uuid

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import host_test  # noqa: E402
from host_test import ByteBuffer, CallStatus, Device, HostStorage, Reader, enc_str  # noqa: E402

LIB_PATH = None
U64, B, S = ctypes.c_uint64, ByteBuffer, ctypes.POINTER(CallStatus)
PLAIN_CONFIG = host_test.plain_config
SYNCED, PENDING, UNSYNCED = 1, 2, 3


def relay_config(user_id, offers=True):
    """Internet only, the relay registration and relay broadcast switches
    on; `offers` pushes this device's key package to a peer it discovers."""
    b = bytearray(PLAIN_CONFIG(user_id, encryption=True))
    at = len(enc_str("demo.chat") + enc_str(user_id))
    b[at:at + 5] = bytes([0, 0, 1, 0, 0])
    # encryption on; a device that does not offer key packages keeps a
    # received one for an invitation instead of opening a 1:1 session with it
    b[at + 7:at + 11] = bytes([1, int(offers), 0, 0])
    group = at + 5 + 2 + 4 + 24 + 4 + 1 + 4
    b[group:group + 2] = bytes([1, 1])  # group_relay_enabled, group_relay_broadcast_enabled
    return bytes(b)


class RelayDevice(Device):
    EXTRA = {
        "initialize_mls": (None, [U64, U64, U64, S]),
        "local_address": (B, [U64, S]),
        "internet_status_changed": (None, [U64, ctypes.c_int8, S]),
        "internet_get_next_message": (B, [U64, S]),
        "internet_message_received": (None, [U64, B, B, S]),
        "internet_confirm_sent": (None, [U64, B, S]),
        "internet_relay_capabilities": (None, [U64, B, S]),
        "internet_group_report_received": (None, [U64, B, S]),
        "create_group": (B, [U64, B, S]),
        "invite_to_group": (None, [U64, B, B, S]),
        "send_group_message": (B, [U64, B, B, B, B, S]),
        "request_group_relay_registration": (ctypes.c_int8, [U64, B, S]),
        "group_relay_sync_state": (B, [U64, B, S]),
    }

    def __init__(self, host, name, storage, offers=True):
        host_test.plain_config = lambda uid, encryption=False: relay_config(uid, offers)
        try:
            super().__init__(host, name)
        finally:
            host_test.plain_config = PLAIN_CONFIG
        for fn_name, (res, args) in self.EXTRA.items():
            fn = getattr(host.lib, "brenvik_ffi_fn_method_brenvikprotocol_" + fn_name)
            fn.restype, fn.argtypes = res, args
            self.fns["method_brenvikprotocol_" + fn_name] = fn
        self.method("initialize_mls", storage.new(), storage.new())
        r = Reader(self.h.take(self.method("local_address")))
        assert r.u8() == 1
        self.id = r.string()
        self.method("start")
        self.method("internet_status_changed", 1)

    def s(self, text):
        return self.h.buffer(text.encode())

    def pull(self):
        """Every pulled frame: (message id, recipient, payload, kind, body)."""
        out = []
        while True:
            r = Reader(self.h.take(self.method("internet_get_next_message")))
            if r.u8() == 0:
                return out
            msg_id, recipient, payload = r.string(), r.string(), r.bytes_()
            r.u8() and r.string()  # reply_to_msg
            kind = r.string() if r.u8() else None
            body = r.string() if r.u8() else None
            self.method("internet_confirm_sent", self.s(msg_id))
            out.append((msg_id, recipient, payload, kind, body))

    def push(self, sender, payload):
        self.method("internet_message_received", self.s(sender),
                    self.h.buffer(struct.pack(">i", len(payload)) + payload))

    def sync_state(self, group_id):
        return struct.unpack(">i", self.h.take(self.method("group_relay_sync_state",
                                                           self.s(group_id))))[0]


def relay_notice(recipient, content):
    """A frame from the relay server itself, in the message's JSON form."""
    return json.dumps({
        "id": str(uuid.uuid4()), "sender": "relay-server", "recipient": recipient,
        "app_id": "demo.chat", "priority": "Medium", "ttl": 8, "hop_count": 0,
        "timestamp": 0, "content": content, "requires_ack": False}).encode()


class GroupRelayHostTest(unittest.TestCase):

    @classmethod
    def setUpClass(cls):
        cls.host = host_test.Host(LIB_PATH)
        cls.storage = HostStorage(cls.host)

    def carry(self, devices, relay_frames):
        """Moves frames between the devices until none is left; frames for
        the relay server itself go to relay_frames."""
        by_id = {d.id: d for d in devices}
        for _ in range(16):
            moved = 0
            for d in devices:
                for msg_id, recipient, payload, kind, body in d.pull():
                    moved += 1
                    if kind is not None:
                        relay_frames.append((d, kind, body))
                    elif recipient in by_id:
                        by_id[recipient].push(d.id, payload)
            if moved == 0:
                return

    def test_register_broadcast_report_and_lose_the_relay(self):
        h = self.host
        alice = RelayDevice(h, "alice", self.storage, offers=False)
        bob = RelayDevice(h, "bob", self.storage)
        carol = RelayDevice(h, "carol", self.storage)
        for d in (alice, bob, carol):
            self.addCleanup(d.free)
        frames = []
        # Key packages reach alice, who invites both.
        for d in (bob, carol):
            d.discover(alice.id)
        self.carry([alice, bob, carol], frames)
        info = Reader(h.take(alice.method("create_group", alice.s("Team"))))
        group_id = info.string()
        for d in (bob, carol):
            alice.method("invite_to_group", alice.s(group_id), alice.s(d.id))
            self.carry([alice, bob, carol], frames)
        frames.clear()

        # Registration, confirmed by the scripted relay.
        self.assertEqual(alice.method("request_group_relay_registration", alice.s(group_id)), 1)
        self.assertEqual(alice.sync_state(group_id), PENDING)
        self.carry([alice, bob, carol], frames)
        kinds = [k for (_, k, _) in frames]
        self.assertEqual(kinds, ["group_relay_register"])
        reg = json.loads(frames[0][2])
        self.assertEqual(reg["group_id"], group_id)
        self.assertEqual(sorted(reg["members"]), sorted([alice.id, bob.id, carol.id]))
        alice.push("", relay_notice(alice.id, "__GROUP_CREATED__" + json.dumps(
            {"group_id": group_id, "name": "Team"})))
        self.assertEqual(alice.sync_state(group_id), SYNCED)
        caps = struct.pack(">i", 1) + enc_str("group_delivery_v3")
        alice.method("internet_relay_capabilities", h.buffer(caps))

        # One broadcast for the whole group.
        frames.clear()
        out = alice.method("send_group_message", alice.s(group_id), alice.s("via relay"),
                           h.buffer(struct.pack(">i", 2)), h.buffer(b"\x00"))
        r = Reader(h.take(out))
        ids = [r.string() for _ in range(r.i32())]
        self.assertEqual(len(ids), 1)
        self.carry([alice, bob, carol], frames)
        self.assertEqual([k for (_, k, _) in frames], ["group_relay_broadcast"])
        bcast = json.loads(frames[0][2])
        self.assertEqual(bcast["message_id"], ids[0])

        # The relay reaches bob; carol is missed: one copy is re-issued, to her.
        bob.push("", relay_notice(bob.id, "__GROUP_MSG__" + json.dumps({
            "group_id": group_id, "sender": alice.id, "content": bcast["ciphertext"],
            "timestamp": "2026-12-12T05:00:00Z", "message_id": ids[0]})))
        got = bob.take_events("group_message_received")
        self.assertEqual([e["content"] for e in got], ["via relay"])
        alice.method("internet_group_report_received", alice.s(json.dumps({
            "group_id": group_id, "message_id": ids[0], "delivered": [bob.id],
            "missed": [{"username": carol.id, "reason": "offline"}]})))
        reports = alice.take_events("group_message_delivery_report")
        self.assertEqual(len(reports), 1)
        self.assertEqual(reports[0]["missed_reissued"], [carol.id])
        frames.clear()
        self.carry([alice, bob, carol], frames)
        got = carol.take_events("group_message_received")
        self.assertEqual([e["content"] for e in got], ["via relay"])
        self.assertEqual(bob.take_events("group_message_received"), [])

        # The internet transport goes away (the host's tick saw it up
        # before): the group falls to Unregistered.
        alice.method("process")
        alice.method("internet_status_changed", 0)
        alice.method("process")
        self.assertEqual(alice.sync_state(group_id), UNSYNCED)
        changed = alice.take_events("group_relay_sync_changed")
        self.assertEqual([(e["synced"], e["reason"]) for e in changed],
                         [(True, "registered"), (False, "internet_dropped")])


if __name__ == "__main__":
    LIB_PATH = sys.argv[1]
    host_test.LIB_PATH, host_test.IFACE_DIR = sys.argv[1], sys.argv[2]
    unittest.main(argv=[sys.argv[0], "-v"])
