#!/usr/bin/env python3
"""Writes seed inputs for the fuzz targets that a few printf lines cannot
make: messages nested hundreds of levels deep, a message with hostile texts,
deeply nested XML documents, circles far larger than their bitmap or of
unbounded width, node setup files with typos and triggers with more records
than their record counts.

Usage: fuzz_seeds.py DIR   (writes DIR/<target>/<seed>)
"""
import os
import struct
import sys

HEADER = 200
MESSAGE_ID = 0x290029
TEXT_ID = 0x20002
INT_ID = 0x50005
DOUBLE_ID = 0x60006


def message(entries):
    """A current-format message buffer; entries are (key, value cid, bytes)."""
    blocks = b""
    for key, cid, value in entries:
        k = key + b"\0"
        size = 8 + len(k) + 8 + len(value)
        blocks += struct.pack("<II", size, TEXT_ID) + k + struct.pack("<II", len(value) + 8, cid) + value
    head = bytearray(HEADER)
    struct.pack_into("<IIH", head, 0, HEADER + len(blocks), MESSAGE_ID, 10)
    struct.pack_into("<II", head, 168, len(blocks), len(entries))
    return bytes(head) + blocks


def nested(levels):
    m = message([(b"level", INT_ID, struct.pack("<q", 0))])
    for i in range(1, levels):
        m = message([(b"level", INT_ID, struct.pack("<q", i)), (b"m", MESSAGE_ID, m)])
    return m


def hostile():
    texts = [b'a"b', b"back\\slash", b"\b\f\n\r\t\x01\x1f", b"\xc3\xa9\x7f", b'" }, "x": {"type": "text']
    entries = [(b"k%d\b\"" % i, TEXT_ID, t + b"\0") for i, t in enumerate(texts)]
    entries.append((b"nan", DOUBLE_ID, struct.pack("<d", float("nan"))))
    entries.append((b"inf", DOUBLE_ID, struct.pack("<d", float("-inf"))))
    entries.append((b"m_-[e|\"]-_", TEXT_ID, b"x|y\r\nz\0"))
    entries.append((b"a_-|3|-_", TEXT_ID, b"||*\0"))
    return message(entries)


def circle(xc, yc, radius, width, filled):
    """A bitmap input whose circle stage draws this circle on a small bitmap."""
    head = bytes([1 if filled else 0, 40, 30, 60])
    return head + struct.pack("<IIId", xc, yc, radius, width)


SETUP_TYPOS = b"""<node id="one">
<componnt name="Lost" crank="X"/>
<component name="A" crank="X" space="S">
  <parameter name="N" value="five" type="integer"/>
  <parameter name="M" value="5" type="integr"/>
  <triger name="t" type="101.2"/>
  <trigger name="u" type="101.70000" from="x">
    <filter filter="equals" time="0" key="k" value="v"/>
    <post name="p" type="1.x" ttl="-1"><content key="k"/><contnt/></post>
    <signal type="7.1s" name="s" nme="x"/>
  </trigger>
  <group name="G"><member name="u"/><member name="B"/><membr/></group>
</component>
"""


def main():
    root = sys.argv[1]
    seeds = {
        "fuzz_datamessage": {
            "nested_257": nested(257),
            "hostile_texts": hostile(),
        },
        # The first byte 0 hands the rest over as a raw buffer.
        "fuzz_datamessage_text": {"hostile_texts": b"\0" + hostile()},
        "fuzz_bitmap": {
            "circle_filled_huge": circle(32, 24, 100000, 1.0, True),
            "circle_max_radius": circle(0, 0, 0xFFFFFFFF, 1.0, False),
            "circle_octant_end": circle(3000000000, 3000000000, 4242640687, 1.0, True),
            "circle_wide": circle(32, 24, 50, 1e6, False),
            "circle_inf_width": circle(32, 24, 50, float("inf"), False),
            "circle_nan_width": circle(32, 24, 50, float("nan"), False),
        },
        "fuzz_nodesetup": {
            "typos.xml": SETUP_TYPOS,
            "unclosed.xml": SETUP_TYPOS[:-1],
            "two_roots.xml": b"<node/>\n<node/>",
            "subscription.xml": b'<trigger name="t" type="1"><signal type="7" name="s"/></trigger>',
            "signals_65536.xml": b'<trigger name="big" type="1">' + b'<signal type="7" name="s"/>' * 65536
            + b"</trigger>",
            "posts_65536_in_setup.xml": b'<node><component name="A" crank="X"><trigger name="big" type="1">'
            + b'<post name="p"/>' * 65536 + b"</trigger></component></node>",
        },
        "fuzz_xml": {
            "lines.xml": b"<?xml version=\"1.0\"?>\r\n<!-- a\n b -->\n<a x=\"1\n2\">\n<b/><![CDATA[\n]]>\n<c/></a>",
            "deep_refused.xml": b"<d>" * 20000,
            "deep_closed.xml": b"<d>" * 2000 + b"</d>" * 2000,
        },
    }
    for target, files in seeds.items():
        os.makedirs(os.path.join(root, target), exist_ok=True)
        for name, data in files.items():
            with open(os.path.join(root, target, name), "wb") as f:
                f.write(data)


if __name__ == "__main__":
    main()
