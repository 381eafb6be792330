#!/usr/bin/env python3
"""Two devices that meet only through a real Nostr relay on loopback, driven
through the C interface with ctypes the way an app drives its relay
connections. The relay (tests/interop/nostr_relay.mjs) is an independent
implementation: it validates every message, checks every event's id and
signature, answers subscriptions and fans new events out, so the events,
filters and subscriptions the library produces are checked by code that was
not written here. Each device holds its own WebSocket connection: it
subscribes with the library's inbox filter, publishes what it pulls, reports
each OK answer back, and runs the library's lookups as subscriptions that end
at EOSE.

Usage: nostr_relay_host_test.py <path to libbrenvik_ffi.so> <path to interface/>
"""

import base64
import json
import os
import select
import socket
import struct
import subprocess
import sys
import time
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import host_test  # noqa: E402
import nostr_host_test  # noqa: E402
from host_test import Host, HostStorage, Reader  # noqa: E402
from nostr_host_test import NostrDevice  # noqa: E402

NOSTR_CONFIG = nostr_host_test.nostr_config
CLAIM_KIND = 30777  # the username claim's event kind
INTEROP_DIR = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "interop")


class WebSocket:
    """Just enough of RFC 6455 for a client on loopback: text frames, masked
    on the way out, unfragmented or fragmented on the way in; pings answered."""

    def __init__(self, port):
        self.sock = socket.create_connection(("127.0.0.1", port), timeout=10)
        key = base64.b64encode(os.urandom(16)).decode()
        self.sock.sendall((f"GET / HTTP/1.1\r\nHost: 127.0.0.1:{port}\r\nUpgrade: websocket\r\n"
                           f"Connection: Upgrade\r\nSec-WebSocket-Key: {key}\r\n"
                           "Sec-WebSocket-Version: 13\r\n\r\n").encode())
        head = b""
        while b"\r\n\r\n" not in head:
            chunk = self.sock.recv(4096)
            if not chunk:
                raise ConnectionError("relay closed during the handshake")
            head += chunk
        status, self.buf = head.split(b"\r\n\r\n", 1)
        if b" 101 " not in status.split(b"\r\n")[0]:
            raise ConnectionError(f"handshake refused: {status[:80]!r}")

    def _frame(self, opcode, payload):
        mask = os.urandom(4)
        n = len(payload)
        head = bytes([0x80 | opcode])
        if n < 126:
            head += bytes([0x80 | n])
        elif n < 65536:
            head += bytes([0x80 | 126]) + struct.pack(">H", n)
        else:
            head += bytes([0x80 | 127]) + struct.pack(">Q", n)
        body = bytes(b ^ mask[i % 4] for i, b in enumerate(payload))
        self.sock.sendall(head + mask + body)

    def send(self, message):
        self._frame(0x1, json.dumps(message, separators=(",", ":")).encode())

    def _need(self, n, deadline):
        while len(self.buf) < n:
            left = deadline - time.monotonic()
            if left <= 0 or not select.select([self.sock], [], [], left)[0]:
                return False
            chunk = self.sock.recv(65536)
            if not chunk:
                raise ConnectionError("relay closed the connection")
            self.buf += chunk
        return True

    def receive(self, timeout):
        """The next text message as JSON, or None when nothing came in time."""
        deadline = time.monotonic() + timeout
        message = b""
        while True:
            if not self._need(2, deadline):
                return None
            fin, opcode, n = self.buf[0] & 0x80, self.buf[0] & 0x0F, self.buf[1] & 0x7F
            at = 2
            if n == 126:
                if not self._need(4, deadline):
                    return None
                n, at = struct.unpack(">H", self.buf[2:4])[0], 4
            elif n == 127:
                if not self._need(10, deadline):
                    return None
                n, at = struct.unpack(">Q", self.buf[2:10])[0], 10
            if not self._need(at + n, deadline):
                return None
            payload, self.buf = self.buf[at:at + n], self.buf[at + n:]
            if opcode == 0x9:
                self._frame(0xA, payload)
                continue
            if opcode == 0x8:
                raise ConnectionError("relay sent close")
            message += payload
            if fin:
                return json.loads(message)

    def close(self):
        self.sock.close()


class Connection:
    """One device's relay connection and the bookkeeping an app keeps for it."""

    def __init__(self, dev, port):
        self.dev, self.ws = dev, WebSocket(port)
        self.pending = {}  # event id -> the library's message id
        self.published_kinds = []
        self.queries = {}  # subscription id -> the library's query id
        self.notices = []
        self.refused = []
        self.ws.send(["REQ", "inbox"] + [dev.subscription()[2]])

    def publish_pulled(self):
        moved = 0
        while (out := self.dev.pull()) is not None:
            message_id, event_id, frame = out  # frame: the whole ["EVENT", {...}] message
            self.pending[event_id] = message_id
            message = json.loads(frame)
            self.published_kinds.append(message[1]["kind"])
            self.ws.send(message)
            moved += 1
        return moved

    def start_queries(self):
        started = 0
        while True:
            r = Reader(self.dev.h.take(self.dev.m("nostr_get_next_query")))
            if r.u8() == 0:
                return started
            query_id, request = r.string(), json.loads(r.string())
            self.queries[request[1]] = query_id
            self.ws.send(request)
            started += 1

    def drain(self, timeout):
        """Hands everything the relay sent to the library; True if anything came."""
        got = False
        while (m := self.ws.receive(timeout)) is not None:
            got, timeout = True, 0.05
            kind = m[0]
            if kind == "EVENT" and m[1] == "inbox":
                self.dev.deliver(m[2])
            elif kind == "EVENT" and m[1] in self.queries:
                self.dev.m("nostr_query_event_received", self.dev.s(self.queries[m[1]]),
                           self.dev.s(json.dumps(m[2])))
            elif kind == "EOSE" and m[1] in self.queries:
                self.dev.m("nostr_query_completed", self.dev.s(self.queries.pop(m[1])))
                self.ws.send(["CLOSE", m[1]])
            elif kind == "OK":
                message_id = self.pending.pop(m[1], None)
                if message_id is None:
                    continue
                if m[2]:
                    self.dev.confirm(message_id)
                else:
                    self.refused.append(m[3])
                    self.dev.fail(message_id, m[3])
            elif kind == "NOTICE":
                self.notices.append(m[1])
        return got


def discovery_config(user_id, encryption=False):
    """The Nostr-only configuration with username discovery on."""
    b = bytearray(NOSTR_CONFIG(user_id))
    at = len(host_test.enc_str("demo.chat") + host_test.enc_str(user_id))
    b[at + 44 + 7] = 1  # nostr_username_discovery_enabled
    return bytes(b)


class NostrRelayHostTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.relay = subprocess.Popen(["node", "nostr_relay.mjs"], cwd=INTEROP_DIR,
                                     stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)
        line = cls.relay.stdout.readline().split()
        if line[:1] != ["listening"]:
            cls.relay.kill()
            raise RuntimeError(f"the relay did not start: {line!r}")
        cls.port = int(line[1])
        cls.host = Host(host_test.LIB_PATH)
        cls.storage = HostStorage(cls.host)
        cls.host.declare("brenvik_ffi_fn_method_brenvikprotocol_", nostr_host_test.SIGNATURES)
        cls.host.declare("brenvik_ffi_fn_method_brenvikprotocol_", {
            "resolve_username": (host_test.ctypes.c_int8,
                                 [host_test.ctypes.c_uint64, host_test.ByteBuffer,
                                  host_test.ctypes.POINTER(host_test.CallStatus)])})

    @classmethod
    def tearDownClass(cls):
        cls.relay.stdin.close()
        cls.relay.wait(timeout=10)

    def device(self, name):
        nostr_host_test.nostr_config, saved = discovery_config, nostr_host_test.nostr_config
        try:
            dev = NostrDevice(self.host, self.storage, name)
        finally:
            nostr_host_test.nostr_config = saved
        self.addCleanup(dev.free)
        conn = Connection(dev, self.port)
        self.addCleanup(conn.ws.close)
        return conn

    def pump(self, conns, until, rounds=60):
        """Ticks, publishes, runs lookups and delivers until `until()` holds."""
        for _ in range(rounds):
            for c in conns:
                c.dev.method("process")
                c.publish_pulled()
                c.start_queries()
            for c in conns:
                c.drain(0.1)
            if until():
                return True
        return False

    def test_sealed_messages_and_a_username_lookup_through_the_relay(self):
        a, b = self.device("alice"), self.device("bob")
        received, delivered = [], []

        def collect():
            received.extend(e["content"] for e in b.dev.take_events("message_received"))
            delivered.extend(e["message_id"] for e in a.dev.take_events("message_delivered"))
            return False

        # Both publish their key packages and username claims at their first
        # ticks; the relay takes them (every OK is an acceptance). The lookup
        # waits until the relay has answered every publication: it orders
        # nothing across two connections.
        self.assertTrue(self.pump([a, b], lambda: collect() or (
            CLAIM_KIND in b.published_kinds and not a.pending and not b.pending)),
            "bob's username claim reached the relay")
        self.assertEqual(a.refused + b.refused, [], "the relay refused nothing the devices published")

        # A looks bob up by name: the query runs as a subscription that the
        # relay ends with EOSE, and one username_resolved answers it.
        self.assertEqual(a.dev.m("resolve_username", a.dev.s("bob")), 1)
        resolved = []
        self.assertTrue(self.pump([a, b], lambda: resolved.extend(
            a.dev.take_events("username_resolved")) or resolved), "the lookup was answered")
        self.assertEqual(len(resolved), 1)
        self.assertEqual(resolved[0]["username"], "bob")
        self.assertIn(b.dev.address, json.dumps(resolved[0]["claims"]),
                      "bob's claim names bob's address")

        # Sealed messages both ways, each delivered once and acknowledged.
        ids = [a.dev.send(b.dev.address, f"through the relay {i}") for i in range(3)]
        self.assertTrue(self.pump([a, b], lambda: collect() or (
            len(received) >= 3 and len(delivered) >= 3)), (received, delivered))
        self.assertEqual(sorted(received), [f"through the relay {i}" for i in range(3)])
        self.assertEqual(sorted(delivered), sorted(ids))
        back = b.dev.send(a.dev.address, "and back")
        got = []
        self.assertTrue(self.pump([a, b], lambda: got.extend(
            e["content"] for e in a.dev.take_events("message_received")) or got))
        self.assertEqual(got, ["and back"])
        self.assertTrue(self.pump([a, b], lambda: any(
            e["message_id"] == back for e in b.dev.take_events("message_delivered"))))

        # A file through the relay: several chunks, each an event the relay
        # takes; the receiver gets the bytes and the sender learns it arrived.
        data = bytes(200 + (i * 13) % 56 for i in range(40 * 1024))
        file_id = a.dev.send_file(b.dev.address, data, "notes.bin")
        files, sent = [], []
        self.assertTrue(self.pump([a, b], lambda: files.extend(
            b.dev.take_events("file_received")) or sent.extend(
            a.dev.take_events("media_sent")) or (files and sent), rounds=120), (files, sent))
        self.assertEqual([(f["file_id"], base64.b64decode(f["file_data"])) for f in files],
                         [(file_id, data)])
        self.assertEqual([e["file_id"] for e in sent], [file_id])
        self.assertEqual(a.refused + b.refused, [], "the relay accepted every event it was given")
        self.assertEqual(a.notices + b.notices, [], "no message was malformed for the relay")


if __name__ == "__main__":
    host_test.LIB_PATH, host_test.IFACE_DIR = sys.argv[1], sys.argv[2]
    unittest.main(argv=[sys.argv[0], "-v"])
