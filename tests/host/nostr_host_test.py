#!/usr/bin/env python3
"""Two devices that meet only through a Nostr relay stand-in, driven through
the C interface with ctypes the way an app drives its relay connections: the
host subscribes with the library's filter, publishes what it pulls, hands
every matching event back and reports each publication's outcome. The relay
stand-in keeps events (replaceable ones by author, kind and "d" tag), checks
each event's id, fans new events out to matching subscriptions and answers
REQ filters. Standard library only.

Usage: nostr_host_test.py <path to libbrenvik_ffi.so> <path to interface/>
"""

import base64
import ctypes
import hashlib
import hmac
import json
import os
import struct
import sys
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import host_test  # noqa: E402
from host_test import ByteBuffer, CallStatus, Device, Host, HostStorage, Reader, enc_str  # noqa: E402

U, S, B = ctypes.c_uint64, ctypes.POINTER(CallStatus), ByteBuffer
PLAIN_CONFIG = host_test.plain_config

SIGNATURES = {
    "initialize_mls": (None, [U, U, U, S]),
    "local_address": (B, [U, S]),
    "stop": (None, [U, S]),
    "nostr_status_changed": (None, [U, ctypes.c_int8, S]),
    "nostr_get_public_key": (B, [U, S]),
    "nostr_get_subscription_filter": (B, [U, B, S]),
    "nostr_get_next_message": (B, [U, S]),
    "nostr_confirm_sent": (None, [U, B, S]),
    "nostr_send_failed_with_reason": (None, [U, B, B, S]),
    "nostr_message_received_at": (None, [U, B, B, U, S]),
    "nostr_get_next_query": (B, [U, S]),
    "nostr_query_event_received": (None, [U, B, B, S]),
    "nostr_query_completed": (None, [U, B, S]),
    "send_connection_request": (B, [U, B, B, B, B, S]),
}


def nostr_config(user_id, encryption=False):
    """plain_config with Nostr as the only transport, frames sealed and
    first contact over Nostr allowed."""
    b = bytearray(PLAIN_CONFIG(user_id, encryption))
    at = len(enc_str("demo.chat") + enc_str(user_id))
    b[at:at + 5] = bytes([0, 0, 0, 0, 1])
    switches = at + 44  # after the transports, TTL, encryption, pending and group sizes
    b[switches + 5] = 1  # nostr_start_option: seal every frame
    b[switches + 6] = 1  # nostr_cold_contact_enabled
    return bytes(b)


def event_id(e):
    canonical = json.dumps([0, e["pubkey"], e["created_at"], e["kind"], e["tags"], e["content"]],
                           separators=(",", ":"), ensure_ascii=False)
    return hashlib.sha256(canonical.encode("utf-8")).hexdigest()


# Enough secp256k1 and NIP-44 to tell whether a sealed event opens under the
# key anyone can derive from the recipient's address (the first-contact leg):
# the shared point and the payload's MAC, no decryption.
P = 2**256 - 2**32 - 977
N = 0xFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFEBAAEDCE6AF48A03BBFD25E8CD0364141


def point_add(a, b):
    if a is None:
        return b
    if b is None:
        return a
    if a[0] == b[0] and (a[1] + b[1]) % P == 0:
        return None
    if a == b:
        lam = 3 * a[0] * a[0] * pow(2 * a[1], P - 2, P) % P
    else:
        lam = (b[1] - a[1]) * pow(b[0] - a[0], P - 2, P) % P
    x = (lam * lam - a[0] - b[0]) % P
    return x, (lam * (a[0] - x) - a[1]) % P


def point_mul(k, pt):
    out = None
    while k:
        if k & 1:
            out = point_add(out, pt)
        pt, k = point_add(pt, pt), k >> 1
    return out


def lift_x(x):
    y = pow((pow(x, 3, P) + 7) % P, (P + 1) // 4, P)
    return x, (y if y % 2 == 0 else P - y)


def record_seal_secret(address):
    """HKDF over the address text, info = label || counter, first valid scalar."""
    prk = hmac.new(bytes(32), address.encode(), hashlib.sha256).digest()
    for counter in range(8):
        info = b"brenvik-protocol/nostr/v1/record-seal-key/" + bytes([counter])
        k = int.from_bytes(hmac.new(prk, info + b"\x01", hashlib.sha256).digest(), "big")
        if 0 < k < N:
            return k
    raise ValueError("no valid scalar")


def opens_with(secret, sender_pubkey_hex, payload):
    """True when the NIP-44 v2 payload's MAC checks under the conversation key
    of `secret` and the sender's x-only key."""
    shared = point_mul(secret, lift_x(int(sender_pubkey_hex, 16)))[0].to_bytes(32, "big")
    conversation = hmac.new(b"nip44-v2", shared, hashlib.sha256).digest()
    nonce, body, mac = payload[1:33], payload[33:-32], payload[-32:]
    keys, block = b"", b""
    for i in range(1, 4):
        block = hmac.new(conversation, block + nonce + bytes([i]), hashlib.sha256).digest()
        keys += block
    expected = hmac.new(keys[44:76], nonce + body, hashlib.sha256).digest()
    return payload[0] == 2 and hmac.compare_digest(mac, expected)


class Relay:
    def __init__(self):
        self.stored = []
        self.subscribers = []  # (device, filter)

    @staticmethod
    def d_tag(e):
        return next((t[1] for t in e["tags"] if len(t) >= 2 and t[0] == "d"), "")

    @staticmethod
    def matches(f, e):
        if e["kind"] not in f["kinds"]:
            return False
        if "#p" in f and not any(len(t) >= 2 and t[0] == "p" and t[1] in f["#p"] for t in e["tags"]):
            return False
        return e["created_at"] >= f.get("since", 0)

    def publish(self, frame):
        kind_, e = json.loads(frame)
        if kind_ != "EVENT" or event_id(e) != e["id"]:
            return False
        if 30000 <= e["kind"] < 40000:
            self.stored = [s for s in self.stored
                           if (s["pubkey"], s["kind"], self.d_tag(s)) !=
                           (e["pubkey"], e["kind"], self.d_tag(e))]
        self.stored.append(e)
        for dev, f in self.subscribers:
            if self.matches(f, e):
                dev.deliver(e)
        return True

    def answer(self, request):
        _, _, f = json.loads(request)
        out = [e for e in reversed(self.stored) if self.matches(f, e)]
        return out[:f["limit"]] if "limit" in f else out


class NostrDevice(Device):
    def __init__(self, host, storage, user_id, stores=None, encryption=False):
        host_test.plain_config = lambda uid, _=False: nostr_config(uid, encryption)
        try:
            super().__init__(host, user_id)
        finally:
            host_test.plain_config = PLAIN_CONFIG
        self.stores = stores or (storage.new(), storage.new())
        self.m("initialize_mls", *self.stores)
        r = Reader(host.take(self.m("local_address")))
        assert r.u8() == 1
        self.address = r.string()
        self.method("start")
        self.m("nostr_status_changed", 1)

    def m(self, name, *args):
        fn = getattr(self.h.lib, "brenvik_ffi_fn_method_brenvikprotocol_" + name)
        return self.h.call(fn, self.ref(), *args)

    def s(self, text):
        return self.h.buffer(text.encode())

    def optional_string(self, buf):
        r = Reader(self.h.take(buf))
        return r.string() if r.u8() == 1 else None

    def public_key(self):
        return self.optional_string(self.m("nostr_get_public_key"))

    def request_connection(self, peer):
        """A connection request to `peer`'s address: a frame that leaves at
        once and, with cold contact on, looks the peer's key package up."""
        no_key_package, no_text = self.h.buffer(b"\x00"), self.h.buffer(b"\x00")
        return self.h.take(self.m("send_connection_request", self.s(peer.address),
                                  self.s(self.id), no_key_package, no_text)).decode()

    def subscription(self):
        return json.loads(self.optional_string(self.m("nostr_get_subscription_filter", self.s("inbox"))))

    def subscribe(self, relay):
        relay.subscribers = [(d, f) for d, f in relay.subscribers if d.address != self.address]
        relay.subscribers.append((self, self.subscription()[2]))

    def pull(self):
        """The next (message id, event id, event JSON), or None."""
        r = Reader(self.h.take(self.m("nostr_get_next_message")))
        if r.u8() == 0:
            return None
        return r.string(), r.string(), r.string()

    def deliver(self, e):
        data = base64.b64decode(e["content"])
        self.m("nostr_message_received_at", self.s(e["pubkey"]),
               self.h.buffer(struct.pack(">i", len(data)) + data), e["created_at"])

    def confirm(self, message_id):
        self.m("nostr_confirm_sent", self.s(message_id))

    def fail(self, message_id, reason):
        self.m("nostr_send_failed_with_reason", self.s(message_id),
               self.h.buffer(b"\x01" + enc_str(reason)))

    def run_queries(self, relay):
        ran = 0
        while True:
            r = Reader(self.h.take(self.m("nostr_get_next_query")))
            if r.u8() == 0:
                return ran
            ran += 1
            query_id, request = r.string(), r.string()
            for e in relay.answer(request):
                self.m("nostr_query_event_received", self.s(query_id), self.s(json.dumps(e)))
            self.m("nostr_query_completed", self.s(query_id))


class NostrHostTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.host = Host(host_test.LIB_PATH)
        cls.storage = HostStorage(cls.host)
        cls.host.declare("brenvik_ffi_fn_method_brenvikprotocol_", SIGNATURES)

    def device(self, name, stores=None):
        dev = NostrDevice(self.host, self.storage, name, stores)
        self.addCleanup(dev.free)
        dev.subscribe(self.relay)
        return dev

    def setUp(self):
        self.relay = Relay()

    def publish_all(self, dev):
        """Publishes and confirms everything `dev` has to send."""
        moved = 0
        while True:
            out = dev.pull()
            if out is None:
                return moved
            moved += 1
            self.assertTrue(self.relay.publish(out[2]))
            dev.confirm(out[0])

    def settle(self, *devs):
        for _ in range(16):
            if sum(self.publish_all(d) for d in devs) == 0:
                return

    def received(self, dev):
        return [e["content"] for e in dev.take_events("message_received")]

    def test_bootstrap_then_peer_key_leg_verdicts_and_restart(self):
        a, b = self.device("alice"), self.device("bob")
        a.poll()
        b.poll()
        # B publishes its key-package records at its first tick.
        b.method("process")
        self.settle(b)
        self.assertTrue(any(e["kind"] == 30443 for e in self.relay.stored))

        # First contact: A knows only B's address, so the frame is sealed to
        # the key derived from it, and A asks the relays for B's key package.
        a.send(b.address, "first contact")
        self.settle(a, b)
        self.assertEqual(self.received(b), ["first contact"])
        self.assertEqual(len(a.take_events("message_delivered")), 1, "the acknowledgement came back")
        messages = [e for e in self.relay.stored if e["kind"] == 1059]
        self.assertGreaterEqual(len(messages), 2)
        keys = {a.public_key(), b.public_key()}
        for e in messages:
            self.assertNotIn(e["pubkey"], keys, "every sealed event has a one-off signer")
        b_seal = record_seal_secret(b.address)
        to_b = [e for e in messages if b.subscription()[2]["#p"][0] in
                [t[1] for t in e["tags"] if t[0] == "p"]]
        self.assertEqual(len(to_b), 1)
        self.assertTrue(opens_with(b_seal, to_b[0]["pubkey"], base64.b64decode(to_b[0]["content"])),
                        "first contact is sealed to the key derived from B's address")
        self.assertEqual(a.run_queries(self.relay), 1, "the lookup of B's key package")
        rec = json.loads(self.storage.stores[a.stores[1]][("peer_capabilities", b.address)])
        self.assertEqual(rec["nostr_pubkey"], b.public_key())

        # With B's key known, the next frame is sealed to it: no new lookup.
        # A relay may hand an event twice; it arrives once.
        before = len(self.relay.stored)
        a.send(b.address, "known key")
        out = a.pull()
        self.assertIsNotNone(out)
        self.assertTrue(self.relay.publish(out[2]))
        a.confirm(out[0])
        sealed = self.relay.stored[-1]
        self.assertFalse(opens_with(b_seal, sealed["pubkey"], base64.b64decode(sealed["content"])),
                         "sealed to B's own key, not the derived one")
        b.deliver(sealed)
        self.settle(a, b)
        self.assertEqual(self.received(b), ["known key"])
        self.assertGreater(len(self.relay.stored), before)
        self.assertEqual(a.run_queries(self.relay), 0, "the key is known: nothing to look up")

        # A failure the relays report reaches the core, which tells the app.
        lost = a.send(b.address, "lost")
        out = a.pull()
        self.assertEqual(out[0], lost)
        a.fail(out[0], "recipient_unreachable")
        undeliverable = a.take_events("message_undeliverable")
        self.assertEqual([(e["message_id"], e["reason"]) for e in undeliverable],
                         [(lost, "recipient_unreachable")])

        # Restart on the same storage: the same key, and the persisted
        # watermark (8 bytes, little-endian) is the one the filter starts from.
        # Stop writes the live watermark, which may be ahead of the one stored
        # during the run, so the mark is read after it.
        key, address = b.public_key(), b.address
        state = self.storage.stores[b.stores[1]]
        b.m("stop")
        mark = state[("nostr_watermark", "current")]
        self.assertEqual(len(mark), 8)
        (seconds,) = struct.unpack("<q", mark)
        self.assertGreater(seconds, 0)
        again = self.device("bob", stores=b.stores)
        self.assertEqual(again.address, address)
        self.assertEqual(again.public_key(), key)
        self.assertEqual(state[("nostr_watermark", "current")], mark)
        self.assertEqual(again.subscription()[2]["since"], seconds - 3900)

    def test_the_guides_loop_carries_encrypted_messages_to_a_device_known_by_address(self):
        """The Nostr loop of docs/host-guide.md with encryption on: two
        devices that know each other only by address. A send waits for its
        session and looks nothing up; the connection request that leaves at
        once for the address looks the recipient's key package up on the
        relays, the MLS session is made over them, and sealed texts arrive
        both ways."""
        a = NostrDevice(self.host, self.storage, "alice", encryption=True)
        b = NostrDevice(self.host, self.storage, "bob", encryption=True)
        for d in (a, b):
            self.addCleanup(d.free)
            d.subscribe(self.relay)

        def run(until, rounds=60):
            for _ in range(rounds):
                for d in (a, b):
                    d.method("process")
                    self.publish_all(d)
                    d.run_queries(self.relay)
                if until():
                    return True
            return False

        # Both publish their key packages at their first ticks.
        run(lambda: False, rounds=2)
        first = a.send(b.address, "sealed over nostr")
        run(lambda: False, rounds=4)
        self.assertEqual(b.take_events("message_received"), [], "the send waits for its session")
        # A frame that leaves for the address (here a connection request)
        # looks the recipient's key package up on the relays.
        a.request_connection(b)
        for sender, recipient, text in ((a, b, "sealed over nostr"), (b, a, "and back")):
            text_id = first if sender is a else sender.send(recipient.address, text)
            received = []
            self.assertTrue(run(lambda: received.extend(
                recipient.take_events("message_received")) or received), text)
            self.assertEqual([(e["message_id"], e["content"]) for e in received],
                             [(text_id, text)])

    def test_a_file_crosses_the_relays_in_frames_a_relay_takes(self):
        """A file over Nostr, sealed by MLS and in the clear: every frame the
        host publishes stays within the relay frame limit, the receiver gets
        the bytes once and the sender learns the transfer is done."""
        # Byte values of three digits: the longest the message JSON writes.
        data = bytes(200 + (i * 31) % 56 for i in range(300 * 1024))
        for encryption in (True, False):
            with self.subTest(encryption=encryption):
                self.relay = Relay()
                a = NostrDevice(self.host, self.storage, "alice", encryption=encryption)
                b = NostrDevice(self.host, self.storage, "bob", encryption=encryption)
                for d in (a, b):
                    self.addCleanup(d.free)
                    d.subscribe(self.relay)
                largest = [0]

                def publish_all(dev):
                    while (out := dev.pull()) is not None:
                        largest[0] = max(largest[0], len(out[2].encode()))
                        self.assertTrue(self.relay.publish(out[2]))
                        dev.confirm(out[0])

                def run(until, rounds=200):
                    for _ in range(rounds):
                        for d in (a, b):
                            d.method("process")
                            publish_all(d)
                            d.run_queries(self.relay)
                        if until():
                            return True
                    return False

                # A text first: it makes the session (when sealed: the
                # connection request looks b's key package up) and the relays
                # the transport the file goes by.
                run(lambda: False, rounds=2)
                if encryption:
                    a.request_connection(b)
                a.send(b.address, "a file follows")
                got = []
                self.assertTrue(run(lambda: got.extend(b.take_events("message_received")) or got))
                file_id = a.send_file(b.address, data, "notes.bin")
                files, sent = [], []

                def done():
                    files.extend(b.take_events("file_received"))
                    sent.extend(a.take_events("media_sent"))
                    return files and sent

                self.assertTrue(run(done), "the file arrived and its sender was told")
                self.assertEqual([f["file_id"] for f in files], [file_id])
                self.assertEqual(base64.b64decode(files[0]["file_data"]), data)
                self.assertEqual([e["file_id"] for e in sent], [file_id])
                self.assertLessEqual(largest[0], 65536, "a relay frame of at most 64 KiB")
                self.assertEqual(a.take_events("media_send_failed"), [])

    def test_a_file_to_a_peer_never_reached_fails_loudly(self):
        """With Nostr as the only carrier and nothing sent through it yet, a
        file has no transport: the call says so rather than wait at 0 %."""
        a = NostrDevice(self.host, self.storage, "alice")
        self.addCleanup(a.free)
        a.subscribe(self.relay)
        with self.assertRaises(host_test.ExpectedError) as caught:
            a.send_file("bob", b"x" * 1000, "early.bin")
        self.assertIn("No available transport for media transfer", str(caught.exception))


if __name__ == "__main__":
    host_test.LIB_PATH, host_test.IFACE_DIR = sys.argv[1], sys.argv[2]
    unittest.main(argv=[sys.argv[0], "-v"])
