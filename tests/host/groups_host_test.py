#!/usr/bin/env python3
"""Group membership through the C interface: five devices in one process,
each with encryption on and MLS over the host's storage, linked by moving the
BLE fragments each one pulls into the addressed device's intake. The creator
invites four (each joins from its Welcome); all five talk, with a reply
and a forward keeping their fields; the creator promotes one and removes one; the
removed member hears of its removal and reads nothing sent afterwards while
the other four talk; a member leaves and the member the election picks takes
it out of every roster. Standard library only.

Usage: groups_host_test.py <path to libbrenvik_ffi.so> <path to interface/>
"""

import ctypes
import json
import struct
import sys
import unittest

import host_test
from host_test import ByteBuffer, CallStatus, Device, Host, HostStorage, Reader, enc_str

U, S, B = ctypes.c_uint64, ctypes.POINTER(CallStatus), ByteBuffer
PLAIN_CONFIG = host_test.plain_config
MEDIUM = struct.pack(">i", 2)
NONE = b"\x00"

SIGNATURES = {
    "initialize_mls": (None, [U, U, U, S]),
    "local_address": (B, [U, S]),
    "create_group": (B, [U, B, S]),
    "get_group_info": (B, [U, B, S]),
    "invite_to_group": (None, [U, B, B, S]),
    "set_member_role": (None, [U, B, B, B, S]),
    "remove_from_group": (None, [U, B, B, S]),
    "leave_group": (None, [U, B, S]),
    "send_group_message": (B, [U, B, B, B, B, S]),
    "forward_message_to_group": (B, [U, B, B, B, S]),
}


def group_config(user_id, offers):
    """plain_config with encryption on but not required, key packages offered
    to neighbours unasked only when `offers`. A device that offers also makes
    a 1:1 session from every key package it receives, which uses the package
    up; everyone offers here, so each invite needs the package a session's
    owner sends back once its session is settled."""
    b = bytearray(PLAIN_CONFIG(user_id))
    at = len(enc_str("demo.chat") + enc_str(user_id)) + 7
    b[at:at + 4] = bytes([1, 1 if offers else 0, 0, 0])
    return bytes(b)


def read_group_info(r):
    info = {"group_id": r.string()}
    info["name"] = r.string() if r.u8() == 1 else None
    info["members"] = [r.string() for _ in range(r.i32())]
    info["epoch"] = r.u64()
    return info


class GroupsHostTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.host = Host(host_test.LIB_PATH)
        cls.storage = HostStorage(cls.host)
        cls.host.declare("brenvik_ffi_fn_method_brenvikprotocol_", SIGNATURES)

    def m(self, dev, name, *args):
        fn = getattr(self.host.lib, "brenvik_ffi_fn_method_brenvikprotocol_" + name)
        return self.host.call(fn, dev.ref(), *args)

    def s(self, text):
        return self.host.buffer(text.encode())

    def device(self, name, offers=True):
        host_test.plain_config = lambda uid, encryption=False: group_config(uid, offers)
        try:
            dev = Device(self.host, name)
        finally:
            host_test.plain_config = PLAIN_CONFIG
        self.addCleanup(dev.free)
        self.m(dev, "initialize_mls", self.storage.new(), self.storage.new())
        r = Reader(self.host.take(self.m(dev, "local_address")))
        self.assertEqual(r.u8(), 1)
        dev.id = r.string()
        dev.method("start")
        return dev

    def settle(self, devs, ticks=0):
        """Carries fragments between the linked devices until none moves,
        then lets every device tick `ticks` times, carrying again after each."""
        by_id = {d.id: d for d in devs}
        for round_ in range(ticks + 1):
            if round_:
                for d in devs:
                    d.method("process")
            for _ in range(64):
                moved = 0
                for src in devs:
                    while True:
                        f = src.next_fragment()
                        if f is None:
                            break
                        dst = by_id.get(f[0])
                        if dst is not None:
                            moved += 1
                            dst.receive_fragment(src.id, f[1])
                if moved == 0:
                    break

    def roster(self, dev, gid):
        r = Reader(self.host.take(self.m(dev, "get_group_info", self.s(gid))))
        if r.u8() == 0:
            return None
        return sorted(read_group_info(r)["members"])

    def send_group(self, dev, gid, text, reply_to=None):
        reply = NONE if reply_to is None else b"\x01" + enc_str(reply_to)
        out = self.m(dev, "send_group_message", self.s(gid), self.s(text), self.host.buffer(MEDIUM),
                     self.host.buffer(reply))
        r = Reader(self.host.take(out))
        return [r.string() for _ in range(r.i32())]

    def forward(self, dev, gid, held):
        out = self.m(dev, "forward_message_to_group", self.s(json.dumps(held)), self.s(gid),
                     self.host.buffer(MEDIUM))
        r = Reader(self.host.take(out))
        return [r.string() for _ in range(r.i32())]

    def group_events(self, dev, gid):
        return [e for e in dev.take_events("group_message_received") if e["group_id"] == gid]

    def received(self, dev, gid):
        return [(e["sender"], e["content"]) for e in dev.take_events("group_message_received")
                if e["group_id"] == gid]

    def test_five_devices_invite_promote_remove_talk_and_leave(self):
        devs = [self.device("ann")]
        devs += [self.device(n) for n in ("ben", "cat", "dan", "eve")]
        for d in devs:
            for peer in devs:
                if peer is not d:
                    d.discover(peer.id)
        self.settle(devs, ticks=2)
        creator = devs[0]
        r = Reader(self.host.take(self.m(creator, "create_group", self.s("crew"))))
        gid = read_group_info(r)["group_id"]

        for d in devs[1:]:
            self.m(creator, "invite_to_group", self.s(gid), self.s(d.id))
            self.settle(devs, ticks=1)
        everyone = sorted(d.id for d in devs)
        for d in devs:
            self.assertEqual(self.roster(d, gid), everyone, d.id)
        for d in devs[1:]:
            joined = [e for e in d.take_events("group_member_added") if e["group_id"] == gid]
            self.assertIn(d.id, [e["user_id"] for e in joined])

        # Every member sends; every other member hears each message exactly
        # once, from its sender.
        for d in devs:
            d.take_events("group_message_received")
        for i, d in enumerate(devs):
            self.assertEqual(len(self.send_group(d, gid, "hello %d" % i)), 4, d.id)
            self.settle(devs)
        heard = {d.id: self.group_events(d, gid) for d in devs}
        for d in devs:
            got = sorted((e["sender"], e["content"]) for e in heard[d.id])
            want = sorted((x.id, "hello %d" % j) for j, x in enumerate(devs) if x is not d)
            self.assertEqual(got, want, d.id)

        # A reply keeps the message it answers; a forward keeps its origin.
        first = next(e for e in heard[devs[1].id] if e["content"] == "hello 0")
        self.send_group(devs[1], gid, "answer", reply_to=first["message_id"])
        self.settle(devs)
        for d in devs:
            if d is devs[1]:
                continue
            (reply,) = self.group_events(d, gid)
            self.assertEqual((reply["sender"], reply["content"], reply["reply_to_msg"]),
                             (devs[1].id, "answer", first["message_id"]), d.id)
        held = {"app_id": "demo.chat", "content": "look", "content_type": "text", "hop_count": 0,
                "id": "6f1c2b8e-3d4a-4b5c-8d9e-0a1b2c3d4e5f", "lamport_clock": 1,
                "priority": "Medium", "recipient": devs[2].id, "sender": "carol",
                "timestamp": 1700000000000, "ttl": 8}
        self.assertEqual(len(self.forward(devs[2], gid, held)), 4)
        self.settle(devs)
        for d in devs:
            if d is devs[2]:
                continue
            (fwd,) = self.group_events(d, gid)
            self.assertEqual((fwd["sender"], fwd["content"]), (devs[2].id, "look"), d.id)
            info = fwd["forward_info"]
            self.assertEqual((info["original_sender"], info["original_message_id"],
                              info["forward_count"]), ("carol", held["id"], 1), d.id)

        self.m(creator, "set_member_role", self.s(gid), self.s(devs[1].id), self.s("Admin"))
        self.settle(devs, ticks=1)

        removed = devs[4]
        self.m(creator, "remove_from_group", self.s(gid), self.s(removed.id))
        self.settle(devs, ticks=1)
        told = [e for e in removed.take_events("group_member_removed") if e["group_id"] == gid]
        self.assertIn(removed.id, [e["user_id"] for e in told])
        rest = devs[:4]
        for d in rest:
            self.assertEqual(self.roster(d, gid), sorted(x.id for x in rest), d.id)
        removed.poll()
        removed.events = []

        for d in rest:
            d.take_events("group_message_received")
        for i, d in enumerate(rest):
            self.send_group(d, gid, "after the removal %d" % i)
            self.settle(devs, ticks=1)
        for i, d in enumerate(rest):
            got = self.received(d, gid)
            want = [(x.id, "after the removal %d" % j) for j, x in enumerate(rest) if x is not d]
            self.assertEqual(sorted(got), sorted(want), d.id)
        # The removed member neither reads nor hears of anything sent later.
        removed.poll()
        self.assertEqual([e for e in removed.events if e.get("group_id") == gid], [])
        self.assertEqual([e for e in removed.events if e["type"] == "group_message_received"], [])

        # A member leaves; the member the election picks removes it from the
        # MLS group, and every roster follows.
        leaver = devs[3]
        remaining = [d for d in rest if d is not leaver]
        # The smallest remaining id is elected, and only an admin can remove:
        # a plain member elected fails and the duty passes on only after 30 s,
        # longer than this test runs. Ids are random, so make the elected one
        # an admin first.
        elected = min(remaining, key=lambda d: d.id.encode())
        if elected is not creator and elected is not devs[1]:
            self.m(creator, "set_member_role", self.s(gid), self.s(elected.id), self.s("Admin"))
            self.settle(devs, ticks=1)
        self.m(leaver, "leave_group", self.s(gid))
        self.settle(devs, ticks=3)
        for d in remaining:
            self.assertEqual(self.roster(d, gid), sorted(x.id for x in remaining), d.id)
        self.assertIsNone(self.roster(leaver, gid))


if __name__ == "__main__":
    host_test.LIB_PATH, host_test.IFACE_DIR = sys.argv[1], sys.argv[2]
    unittest.main(argv=[sys.argv[0], "-v"])
