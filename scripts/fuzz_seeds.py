#!/usr/bin/env python3
"""Writes seed inputs for the fuzz targets that a few printf lines cannot
make: messages nested hundreds of levels deep, a message with hostile texts,
deeply nested XML documents, circles far larger than their bitmap or of
unbounded width, node setup files with typos and triggers with more records
than their record counts, recordings whose message files disagree with their
index, and texts for the JSON, HTML, URL, Base64 and time readers.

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


# Files of the player's recording, as its operations number them.
PLAYER_FILES = ["index.bin", "metadata.bin", "metadata.text", "data.csv", "1.msg", "2.msg", "3.msg",
                "4.msg", "5.msg"]


def player_op(file, op, args=b""):
    """One operation of fuzz_player on the named file."""
    return bytes([(PLAYER_FILES.index(file) << 3) | op]) + args


def player_seeds():
    return {
        "swapped_files": player_op("index.bin", 2, b"\x02\x04"),
        "serial_changed": player_op("index.bin", 4, b"\x02\x00\x02"),
        "size_changed": player_op("index.bin", 4, b"\x01\x02" + struct.pack(">I", 226)),
        "time_changed": player_op("index.bin", 4, b"\x03\x01" + struct.pack(">I", 5000000)),
        "huge_hole": player_op("3.msg", 1, struct.pack(">Q", 3500000000)),
        "index_cut": player_op("index.bin", 1, struct.pack(">Q", 400)),
        "index_grown": player_op("index.bin", 1, struct.pack(">Q", 168 * 40 + 3)),
        "message_removed": player_op("2.msg", 3),
        "metadata_damaged": player_op("metadata.bin", 0, struct.pack(">I", 204) + b"\x08\xff\xff\xff\xff"),
        "metadata_garbage": player_op("metadata.bin", 5, b"\x10" + b"\xff" * 16),
        "trigger_name_unended": player_op("index.bin", 4, b"\x00\x03\x8c" + b"n" * 140),
    }


TEXT_SEEDS = {
    "json_lookups": b'{"key": [1, 2.5, "t\\u00e9xt", {"key": null, "n": -7}], "k2": {"key": true}}\0key',
    "json_unclosed": b'{"key": [1, {"a": "b\0key',
    "json_escapes": b'"\\b\\f\\n\\r\\t\\"\\\\\\/\\u0041\\ud83d\\ude00"',
    "url": b"https://user:pass@host.example:8080/path/to?q=1&r=%20#frag",
    "url_odd": b"http://[::1]:99999/@@?#",
    "html": b"a&amp;b&lt;&#x41;&#66;&nbsp;%41%zz+c&unknown;&#xffffffff;",
    "base64": b"TWFuIGlzIGRpc3Rpbmd1aXNoZWQ=",
    "http_time": b"Sun, 06 Nov 1994 08:49:37 GMT",
    "rfc850_time": b"Sunday, 06-Nov-94 08:49:37 GMT",
    "asctime": b"Sun Nov  6 08:49:37 1994",
    "sortable_time": b"20261215-120000.123.456",
    "far_time": b"99991231-235959.999.999",
}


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
        "fuzz_player": player_seeds(),
        "fuzz_text": TEXT_SEEDS,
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
