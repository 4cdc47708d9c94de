#!/usr/bin/env python3
"""Reads the texts of the kit's text writers with Python's standard readers
(xml.etree, json) and compares what they give back with what was written.

Usage: text_forms_check.py DUMP_PROGRAM

The XML writers must give well-formed UTF-8 documents whose attribute
values and texts read back as the input, with what XML cannot hold (control
characters other than tab and line ends, bytes that are no UTF-8, U+FFFE,
U+FFFF) as U+FFFD; the JSON must be read by json.loads, names as the input
with bytes that are no UTF-8 as U+FFFD.
"""
import codecs
import json
import re
import subprocess
import sys
import xml.etree.ElementTree as ET

LATIN1 = "\u00c0-\u00d6\u00d8-\u00f6\u00f8-\u00ff"
NAME = re.compile("[A-Za-z_%s][-.0-9A-Za-z_%s]*" % (LATIN1, LATIN1))
codecs.register_error("perbyte", lambda e: ("\ufffd" * (e.end - e.start), e.end))


def as_text(raw):
    return raw.decode("utf-8", "perbyte")


def for_xml(raw):
    out = []
    for ch in as_text(raw):
        bad = (ord(ch) < 0x20 and ch not in "\t\n\r") or ch in "\ufffe\uffff"
        out.append("\ufffd" if bad else ch)
    return "".join(out)


def main():
    dump = subprocess.run([sys.argv[1]], check=True, stdout=subprocess.PIPE).stdout
    failures = []
    seen = set()
    for line in dump.decode("ascii").splitlines():
        writer, hin, hdoc = line.split("\t")
        raw, doc = bytes.fromhex(hin), bytes.fromhex(hdoc)
        seen.add(writer)
        try:
            check(writer, raw, doc)
        except Exception as e:  # noqa: BLE001 - every failure is reported
            failures.append("%s %r: %s: %s\n  %r" % (writer, raw, type(e).__name__, e, doc))
    missing = {"log", "joinxml", "joinxmlkey", "component", "typeentry", "crank", "perfjson",
               "xmlnode", "filter"} - seen
    if missing:
        failures.append("no documents of %s" % sorted(missing))
    for f in failures:
        print(f)
    print("%d writers, %d failures" % (len(seen), len(failures)))
    return 1 if failures else 0


def expect(cond, what):
    if not cond:
        raise AssertionError(what)


def check(writer, raw, doc):
    if writer == "perfjson":
        data = json.loads(doc.decode("utf-8"))
        name = as_text(raw)
        test = data["tests"][name]
        expect(list(test["metrics"]) == [name], test)
        expect(test["metrics"][name]["unit"] == name, test)
        expect(data["flat"][name + "/" + name] == 1.5, data["flat"])
        return
    root = ET.fromstring(doc)
    want = for_xml(raw)
    if writer == "log":
        got = root.get("text")
    elif writer == "joinxml":
        got = root.find("item").get("k")
    elif writer == "joinxmlkey":
        attrs = root.find("item").attrib
        expect(list(attrs.values()) == ["v"], attrs)
        if NAME.fullmatch(as_text(raw)):  # a key that is such a name stands as it is
            expect(list(attrs) == [as_text(raw)], attrs)
        return
    elif writer == "component":
        got = root.get("name")
    elif writer == "typeentry":
        got = root.get("name")
    elif writer == "crank":
        expect(root.get("name") == want, root.attrib)
        got = root.text.strip("\t\n")
        want = "s" + want + "s"
    elif writer == "xmlnode":
        got = root.get("v")
    elif writer == "filter":
        expect(root.get("value") == want, root.attrib)
        got = root.get("key")
    else:
        raise AssertionError("unknown writer")
    expect(got == want, "got %r, expected %r" % (got, want))


if __name__ == "__main__":
    sys.exit(main())
