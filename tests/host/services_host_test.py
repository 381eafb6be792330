#!/usr/bin/env python3
"""Mesh services through the C interface, as a host uses them: devices with
MLS identities (service frames are signed control traffic) linked over BLE by
moving fragments; one offers a service, another discovers it and exchanges a
request and a response; a request for a service nobody offers comes back
"not_found"; in a line of three, the middle device relays the answer to the
device that asked.

Usage: services_host_test.py <path to libbrenvik_ffi.so> <path to interface/>
"""

import ctypes
import struct
import sys
import unittest

import host_test
from host_test import (ByteBuffer, CallStatus, Device, ExpectedError, Host, HostStorage, Reader,
                       enc_str)

INVALID_CONFIG, SERVICE = 3, 17


def enc_map(pairs):
    return struct.pack(">i", len(pairs)) + b"".join(enc_str(k) + enc_str(v) for k, v in pairs)


class ServicesHostTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.host = Host(host_test.LIB_PATH)
        cls.storage = HostStorage(cls.host)
        L, S, U, B = cls.host.lib, ctypes.POINTER(CallStatus), ctypes.c_uint64, ByteBuffer
        for name, res, args in (
                ("method_brenvikprotocol_initialize_mls", None, [U, U, U, S]),
                ("method_brenvikprotocol_local_address", B, [U, S]),
                ("constructor_meshservices_new", U, [U, S]),
                ("clone_meshservices", U, [U, S]),
                ("free_meshservices", None, [U, S]),
                ("method_meshservices_register_service", None, [U, B, B, B, S]),
                ("method_meshservices_unregister_service", ctypes.c_int8, [U, B, S]),
                ("method_meshservices_discover_services", B, [U, B, S]),
                ("method_meshservices_send_service_request", B, [U, B, B, B, B, S]),
                ("method_meshservices_respond_to_service_request", B, [U, B, B, B, B, B, S])):
            fn = getattr(L, "brenvik_ffi_fn_" + name)
            fn.restype, fn.argtypes = res, args

    def device(self, name):
        """A started device with its own MLS identity and a MeshServices
        object; its id is the address that identity derives."""
        h = self.host
        dev = Device(h, name)
        self.addCleanup(dev.free)
        h.call(h.lib.brenvik_ffi_fn_method_brenvikprotocol_initialize_mls, dev.ref(),
               self.storage.new(), self.storage.new())
        r = Reader(h.take(h.call(h.lib.brenvik_ffi_fn_method_brenvikprotocol_local_address,
                                 dev.ref())))
        self.assertEqual(r.u8(), 1)
        dev.id = r.string()
        dev.method("start")
        dev.svc = h.call(h.lib.brenvik_ffi_fn_constructor_meshservices_new, dev.ref())
        self.addCleanup(lambda: h.call(h.lib.brenvik_ffi_fn_free_meshservices, dev.svc))
        return dev

    def link(self, a, b):
        a.discover(b.id)
        b.discover(a.id)

    def svc(self, dev, name, *args):
        h = self.host
        handle = h.call(h.lib.brenvik_ffi_fn_clone_meshservices, dev.svc)
        return h.call(getattr(h.lib, "brenvik_ffi_fn_method_meshservices_" + name), handle, *args)

    def text(self, dev, name, *texts):
        h = self.host
        return h.take(self.svc(dev, name, *[h.buffer(t.encode()) for t in texts])).decode()

    def register(self, dev, service_id, version, caps):
        h = self.host
        self.svc(dev, "register_service", h.buffer(service_id.encode()), h.buffer(version.encode()),
                 h.buffer(enc_map(caps)))

    def discover(self, dev, service_id):
        arg = b"\x00" if service_id is None else b"\x01" + enc_str(service_id)
        return self.host.take(self.svc(dev, "discover_services", self.host.buffer(arg))).decode()

    def settle(self, *devices):
        """Moves fragments between every pair until the mesh is quiet."""
        for _ in range(32):
            moved = 0
            for src in devices:
                while True:
                    f = src.next_fragment()
                    if f is None:
                        break
                    moved += 1
                    for dst in devices:
                        if dst is not src and f[0] == dst.id:
                            dst.receive_fragment(src.id, f[1])
            if moved == 0:
                return
        self.fail("the mesh never went quiet")

    def test_discover_request_respond_and_not_found_between_two_devices(self):
        a, b = self.device("alice"), self.device("bob")
        self.link(a, b)
        self.register(b, "printer", "2.1", [("color", "yes"), ("dpi", "300"), ("dpi", "600")])

        query_id = self.discover(a, "printer")
        self.assertEqual(len(query_id), 36)
        self.settle(a, b)
        found = a.take_events("service_discovered")
        self.assertEqual(found, [{"type": "service_discovered", "query_id": query_id,
                                  "service_id": "printer", "version": "2.1",
                                  "provider_peer_id": b.id,
                                  "capabilities": {"color": "yes", "dpi": "600"},
                                  "hop_count": 0}])

        request_id = self.text(a, "send_service_request", b.id, "printer", "print", "page \u00e9")
        self.settle(a, b)
        got = b.take_events("service_request_received")
        self.assertEqual(got, [{"type": "service_request_received", "request_id": request_id,
                                "service_id": "printer", "method": "print", "body": "page \u00e9",
                                "sender": a.id}])

        message_id = self.text(b, "respond_to_service_request", request_id, a.id, "printer", "ok",
                               "printed")
        self.assertEqual(len(message_id), 36)
        self.settle(a, b)
        answer = a.take_events("service_response_received")
        self.assertEqual(answer, [{"type": "service_response_received", "request_id": request_id,
                                   "service_id": "printer", "status": "ok", "body": "printed",
                                   "provider_peer_id": b.id}])

        # Nobody offers a scanner: bob's device answers by itself, its host
        # hears nothing.
        scan_id = self.text(a, "send_service_request", b.id, "scanner", "scan", "x")
        self.settle(a, b)
        answer = a.take_events("service_response_received")
        self.assertEqual([(e["request_id"], e["status"], e["body"]) for e in answer],
                         [(scan_id, "not_found", "")])
        self.assertEqual(b.take_events("service_request_received"), [])

        self.assertEqual(self.svc(b, "unregister_service", self.host.buffer(b"printer")), 1)
        self.assertEqual(self.svc(b, "unregister_service", self.host.buffer(b"printer")), 0)

    def test_refusals_reach_the_host_with_their_texts(self):
        a = self.device("alice")
        cases = [
            (lambda: self.register(a, "", "1", []), INVALID_CONFIG,
             "Invalid configuration: Invalid service ID: service ID cannot be empty"),
            (lambda: self.register(a, "\u00a0", "1", []), INVALID_CONFIG,
             "Invalid configuration: Invalid service ID: service ID cannot be whitespace-only"),
            (lambda: self.text(a, "respond_to_service_request", "r", a.id, "s", "Ok", ""), SERVICE,
             "Service error: invalid status: Ok (expected one of: ok, not_found, error)"),
        ]
        for call, number, text in cases:
            with self.assertRaises(ExpectedError) as cm:
                call()
            self.assertEqual((cm.exception.number, cm.exception.text), (number, text))

    def test_an_answer_is_relayed_to_the_device_that_asked(self):
        a, b, c = self.device("alice"), self.device("bob"), self.device("carol")
        self.link(a, b)
        self.link(b, c)
        self.register(c, "printer", "1", [])
        query_id = self.discover(a, None)
        self.settle(a, b, c)
        found = a.take_events("service_discovered")
        self.assertEqual([(e["query_id"], e["provider_peer_id"]) for e in found],
                         [(query_id, c.id)])
        self.assertEqual(b.take_events("service_discovered"), [])


if __name__ == "__main__":
    host_test.LIB_PATH, host_test.IFACE_DIR = sys.argv[1], sys.argv[2]
    unittest.main(argv=[sys.argv[0], "-v"])
