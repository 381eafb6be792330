#!/usr/bin/env python3
"""The `event` lines of the interface description: what the generator refuses,
what the event-table checksum notices, and that the description's kinds keep
the shapes hosts parse (key order, null-or-left-out, identifiers)."""

import os
import sys
import tempfile
import unittest

ROOT = os.path.normpath(os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", ".."))
sys.path.insert(0, os.path.join(ROOT, "interface"))
import gen_ffi  # noqa: E402

IDL = os.path.join(ROOT, "interface", "brenvik_protocol.idl")
BASE = "namespace n\ncontract_version 1\n"


def parse_text(text):
    with tempfile.NamedTemporaryFile("w", suffix=".idl", delete=False) as f:
        f.write(BASE + text)
    try:
        return gen_ffi.parse(f.name)
    finally:
        os.unlink(f.name)


class EventLines(unittest.TestCase):
    def test_refused_lines(self):
        cases = [
            ("unknown mark", "event A a x:string@secret\n"),
            ("null on a field that is always present", "event A a x:string@null\n"),
            ("count without a name", "event A a x:[string]@count\n"),
            ("count on a scalar", "event A a x:u32@count=n\n"),
            ("a name on a mark that takes none", "event A a x:string@redacted=y\n"),
            ("tag declared twice", "event A a x:string\nevent B a y:string\n"),
            ("field declared twice", "event A a x:string x:u8\n"),
            ("tag not snake_case", "event A MessageA x:string\n"),
            ("no tag", "event A\n"),
        ]
        for what, text in cases:
            with self.subTest(what):
                with self.assertRaises(ValueError):
                    parse_text(text)

    def test_accepted_line_keeps_types_and_marks(self):
        iface = parse_text("## Said once.\nevent A a_a x:string?@id,null s:[(string,f32)] m:{string:string}@count=m_n\n")
        (e,) = iface.events
        self.assertEqual(e.doc, ["Said once."])
        self.assertEqual([f.text() for f in e.fields],
                         ["x:string?@id,null", "s:[(string,f32)]", "m:{string:string}@count=m_n"])

    def test_checksum_notices_every_change_a_host_would(self):
        base = "event A a x:string y:u8?@null\nevent B b z:string\n"
        value = gen_ffi.event_table_checksum(parse_text(base))
        changed = {
            "a key renamed": base.replace("x:string", "w:string"),
            "a type changed": base.replace("y:u8?", "y:u16?"),
            "null becomes left out": base.replace("y:u8?@null", "y:u8?"),
            "keys reordered": "event A a y:u8?@null x:string\nevent B b z:string\n",
            "kinds reordered": "event B b z:string\nevent A a x:string y:u8?@null\n",
            "a tag changed": base.replace("event B b ", "event B bb "),
        }
        for what, text in changed.items():
            with self.subTest(what):
                self.assertNotEqual(gen_ffi.event_table_checksum(parse_text(text)), value)


class DescribedEvents(unittest.TestCase):
    """Shapes hosts already parse, read from the description itself."""

    @classmethod
    def setUpClass(cls):
        cls.events = {e.name: e for e in gen_ffi.parse(IDL).events}

    def test_seventy_five_kinds_with_the_relayed_message_at_sixty_five(self):
        names = list(self.events)
        self.assertEqual(len(names), 75)
        self.assertEqual(names[65], "MessageRelayed")
        self.assertEqual(names[74], "DataDocUnsyncable")

    def test_keys_written_as_null_when_absent(self):
        nulls = sorted((e.name, f.name) for e in self.events.values() for f in e.fields if f.has("null"))
        self.assertEqual(nulls, sorted([
            ("TransportSwitched", "from"), ("RelayPromoted", "battery_level"),
            ("NeighborDiscovered", "rssi"), ("MessageDeferred", "next_retry_at"),
            ("GroupEpochForkDetected", "local_epoch"), ("GroupRenamed", "old_name"),
            ("DorsTransportSelected", "from"), ("DorsTransportSwitched", "from")]))

    def test_every_kind_is_documented(self):
        self.assertEqual([n for n, e in self.events.items() if not e.doc], [])


if __name__ == "__main__":
    unittest.main()
