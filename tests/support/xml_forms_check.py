#!/usr/bin/env python3
"""Reads the XML forms of random messages with Python's ElementTree and
compares every name and value with what the messages were given.

Usage: xml_forms_check.py DUMP_PROGRAM [MESSAGES]  (the dump runs with "xml")

The reader is the standard one: the text must be well-formed XML in UTF-8.
A name or value written as "<attribute>_base64" is Base64-decoded; every
other one must read back byte for byte as it was given.
"""
import base64
import sys
import xml.etree.ElementTree as ET

from forms_dump import ARRAY_MARK, MAP_MARK, Failure, double_ok, expect, expected_tree, records, unhex_bytes


def attr(el, name, where):
    if name in el.attrib:
        expect(name + "_base64" not in el.attrib, "%s: %s written twice" % (where, name))
        return el.attrib[name].encode("utf-8")
    coded = el.attrib.get(name + "_base64")
    expect(coded is not None, "%s: no %s in %r" % (where, name, el.attrib))
    return base64.b64decode(coded, validate=True)


def check_value(el, kind, value, at):
    typ = el.attrib.get("type")
    if kind == "S":
        expect(typ == "text" and attr(el, "value", at) == value,
               "%s: %r, expected %r" % (at, el.attrib, value))
    elif kind == "I":
        expect(typ == "integer" and el.attrib.get("value") == str(value), "%s: %r" % (at, el.attrib))
    elif kind == "B":
        expect(typ == "binary" and el.attrib.get("size") == str(value), "%s: %r" % (at, el.attrib))
    elif kind == "D":
        got = el.attrib.get("value")
        ok = got in ("nan", "-nan", "inf", "-inf") if value is None else double_ok(got, value)
        expect(typ == "float" and ok, "%s: %r, expected %r" % (at, el.attrib, value))
    else:
        expect(typ == "datamessage", at + ": type")
        inner = list(el)
        expect(len(inner) == 1, at + ": %d elements inside" % len(inner))
        check_message(inner[0], value, at)


def check_group(el, tree, at):
    seen = {}
    for child in el:
        expect(child.tag == "data", "%s: element %s" % (at, child.tag))
        name = attr(child, "name", at)
        expect(name not in seen, "%s: %r twice" % (at, name))
        seen[name] = child
    expect(set(seen) == set(tree), "%s: elements %r, expected %r" % (at, sorted(seen), sorted(tree)))
    for name, (kind, value) in tree.items():
        check_value(seen[name], kind, value, "%s/%r" % (at, name))


def check_message(el, tree, where):
    expect(el.tag == "datamessage" and "size" in el.attrib, where + ": no message element")
    seen, names = {}, set()
    for child in el:
        expect(child.tag in ("data", "array", "map"), "%s: element %s" % (where, child.tag))
        name = attr(child, "name", where)
        # An entry, an array and a map may share a name: the expected values
        # name such an array or map with its element markers.
        mark = {"array": ARRAY_MARK, "map": MAP_MARK}.get(child.tag)
        key = name + mark if mark and name in names else name
        expect(key not in seen and (mark or name not in names), "%s: %r twice" % (where, name))
        seen[key] = child
        names.add(name)
    expect(set(seen) == set(tree),
           "%s: entries %r, expected %r" % (where, sorted(seen), sorted(tree)))
    for name, (kind, value) in tree.items():
        el_ = seen[name]
        at = "%s/%r" % (where, name)
        if kind in ("MAP", "ARR"):
            expect(el_.tag == ("map" if kind == "MAP" else "array"), at + ": " + el_.tag)
            check_group(el_, value, at)
        else:
            expect(el_.tag == "data", at + ": " + el_.tag)
            check_value(el_, kind, value, at)


def main():
    args = sys.argv[1:] + ([] if len(sys.argv) > 2 else ["400"]) + ["xml"]
    count, values, bad = 0, 0, 0
    first = None
    for lines, forms in records(args, "JTPX"):
        tree = expected_tree(lines, unhex_bytes, index=str.encode)
        xml = forms["X"]
        try:
            check_message(ET.fromstring(xml), tree, "toXML")
        except (Failure, ET.ParseError, ValueError, KeyError, TypeError) as e:
            bad += 1
            if first is None:
                first = "message %d: %s\n%s" % (count, e, xml.decode("utf-8", "replace"))
        count += 1
        values += len(lines)
    expect(count > 0, "no messages")
    if bad:
        print("%d of %d messages not read back; the first:\n%s" % (bad, count, first))
        return 1
    print("%d messages, %d values read back" % (count, values))
    return 0


if __name__ == "__main__":
    try:
        sys.exit(main())
    except Failure as e:
        print(e)
        sys.exit(1)
