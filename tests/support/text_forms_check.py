#!/usr/bin/env python3
"""Reads the texts of the kit's text writers with Python's standard readers
(xml.etree, json) and compares what they give back with what was written.

Usage: text_forms_check.py DUMP_PROGRAM [--random SEED COUNT]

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


FIXED_WRITERS = {"log", "joinxml", "joinxmlkey", "component", "typeentry", "crank", "perfjson",
                 "xmlnode", "filter"}
RANDOM_WRITERS = {"log", "logjson", "joinxml", "joinjson", "joinxmlkey", "joinjsonkey", "xmlnode",
                  "xmlfile", "filter", "retrieve", "query", "signal", "trigger", "post",
                  "postcontent", "perfjson", "perfxml", "perfhistory"}


def main():
    args = sys.argv[1:]
    dump = subprocess.run(args, check=True, stdout=subprocess.PIPE).stdout
    failures = []
    counts = {}
    for line in dump.decode("ascii").splitlines():
        writer, hin, hdoc = line.split("\t")
        raw, doc = bytes.fromhex(hin), bytes.fromhex(hdoc)
        total, bad = counts.get(writer, (0, 0))
        try:
            check(writer, raw, doc)
        except Exception as e:  # noqa: BLE001 - every failure is reported
            bad += 1
            if bad <= 3:  # a few of each writer say what is wrong
                failures.append("%s %r: %s: %s\n  %r" % (writer, raw[:200], type(e).__name__,
                                                         e, doc[:400]))
        counts[writer] = (total + 1, bad)
    missing = (RANDOM_WRITERS if "--random" in args else FIXED_WRITERS) - set(counts)
    if missing:
        failures.append("no documents of %s" % sorted(missing))
    for f in failures:
        print(f)
    for writer in sorted(counts):
        print("%-12s %6d documents, %6d not read back whole" % ((writer,) + counts[writer]))
    failed = sum(bad for _, bad in counts.values())
    print("%d writers, %d failures" % (len(counts), failed + bool(missing)))
    return 1 if failed or missing else 0


def expect(cond, what):
    if not cond:
        raise AssertionError(what)


def no_constant(name):
    raise ValueError("%s is no JSON" % name)


def strict_json(doc):
    return json.loads(doc.decode("utf-8"), parse_constant=no_constant)


def field(raw, size):
    """What a fixed field of size bytes (terminator included) holds."""
    return for_xml(raw[:size - 1])


def check(writer, raw, doc):
    name = as_text(raw)
    if writer == "perfjson":
        data = strict_json(doc)
        test = data["tests"][name]
        expect(list(test["metrics"]) == [name], test)
        expect(test["metrics"][name]["unit"] == name, test)
        expect(data["flat"][name + "/" + name] == 1.5, data["flat"])
        return
    if writer == "logjson":
        got = strict_json(doc)["text"]
        expect(got == name, "got %r, expected %r" % (got, name))
        return
    if writer in ("joinjson", "joinjsonkey"):
        want = {"k": name} if writer == "joinjson" else {name: "v"}
        got = strict_json(doc)
        expect(got == want, "got %r, expected %r" % (got, want))
        return
    if writer == "postcontent":
        expect(doc == raw, "content read back as %r" % doc)
        return
    if writer == "perfhistory":
        periods = strict_json(doc)
        expect(len(periods) == 3, periods)
        for p in periods:
            expect(all(p[k] is None or isinstance(p[k], (int, float)) for k in ("avg", "total")), p)
        return
    root = ET.fromstring(doc)
    if writer == "perfxml":
        expect(len(list(root)) == 3, list(root))
        for p in root:
            expect(int(p.get("count")) >= 0, p.attrib)
        return
    want = for_xml(raw)
    names = 257
    if writer == "log":
        got = root.get("text")
    elif writer == "joinxml":
        got = root.find("item").get("k")
    elif writer == "joinxmlkey":
        attrs = root.find("item").attrib
        expect(list(attrs.values()) == ["v"], attrs)
        if NAME.fullmatch(name) and name != "xmlns":  # such a key stands as it is
            expect(list(attrs) == [name], attrs)
        return
    elif writer == "component":
        got = root.get("name")
    elif writer == "typeentry":
        got = root.get("name")
    elif writer == "crank":
        expect(root.get("name") == want, root.attrib)
        got = root.text.strip("\t\n")
        want = "s" + want + "s"
    elif writer in ("xmlnode", "xmlfile"):
        expect((root.text or "") == want, "text %r, expected %r" % (root.text, want))
        got = root.get("v")
    elif writer == "filter":
        expect(root.get("value") == field(raw, 1025), root.attrib)
        got, want = root.get("key"), field(raw, names)
    elif writer == "retrieve":
        expect(root.get("startstring") == field(raw, 1025), root.attrib)
        got, want = root.get("name"), field(raw, names)
    elif writer == "query":
        expect(root.get("value") == field(raw, 1025), root.attrib)
        got, want = root.get("hostname"), field(raw, names)
    elif writer in ("signal", "trigger", "post"):
        got, want = root.get("name"), field(raw, names)
    else:
        raise AssertionError("unknown writer")
    expect(got == want, "got %r, expected %r" % (got, want))


if __name__ == "__main__":
    sys.exit(main())
