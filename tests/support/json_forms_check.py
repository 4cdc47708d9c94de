#!/usr/bin/env python3
"""Reads the JSON forms of random messages with Python's json module and
compares the values with what the messages were given.

Usage: json_forms_check.py DUMP_PROGRAM [MESSAGES]

The reader is strict: the text must be valid UTF-8, NaN and infinities are
refused, and so are repeated member names.  Array elements are written with
their index as a bare number before the colon; those indexes are put in
quotes before the text is read, and nothing else is changed.  Texts and
names that are not UTF-8 are written in Base64 under the member name plus
"_base64"; they must read back byte for byte, as every other one must.

It also reads a recording's CSV forms (the recorder's data.csv and the
player's export) with Python's csv module: every row must have the header's
column count and give back the serial and the names it was given.
"""
import base64
import csv
import io
import json
import re
import subprocess
import sys

from forms_dump import Failure, double_ok, expect, expected_tree, records, unhex_bytes


def refuse_constant(name):
    raise Failure("not JSON: %s" % name)


def no_repeats(pairs):
    seen = {}
    for k, v in pairs:
        if k in seen:
            raise Failure("member %r twice" % k)
        seen[k] = v
    return seen


def quote_array_indexes(text):
    """Quotes the bare numbers that stand as member names."""
    out = []
    i, n = 0, len(text)
    last = ""  # the last character outside strings that was not a blank
    while i < n:
        c = text[i]
        if c == '"':
            j = i + 1
            while text[j] != '"':
                j += 2 if text[j] == "\\" else 1
            out.append(text[i:j + 1])
            last = '"'
            i = j + 1
            continue
        if last in "{," and (c == "-" or c.isdigit()):
            j = i + 1
            while j < n and text[j].isdigit():
                j += 1
            k = j
            while k < n and text[k] in " \n":
                k += 1
            if k < n and text[k] == ":":
                out.append('"' + text[i:j] + '"')
                last = '"'
                i = j
                continue
        out.append(c)
        if c not in " \n":
            last = c
        i += 1
    return "".join(out)


def parse(raw):
    text = raw.decode("utf-8")
    return json.loads(quote_array_indexes(text), parse_constant=refuse_constant,
                      object_pairs_hook=no_repeats, parse_float=FloatText)


def decode64(text):
    """The bytes of a Base64 text; None when it is not one."""
    try:
        return base64.b64decode(text, validate=True)
    except (ValueError, TypeError):
        return None


def is_utf8(b):
    try:
        b.decode("utf-8")
        return True
    except UnicodeDecodeError:
        return False


def looks_base64(text):
    """True for a text that Base64 writes (letters, digits, "+", "/", up to
    two "=" at the end, a length that is a multiple of 4, not empty)."""
    return bool(re.fullmatch(r"[A-Za-z0-9+/]*={0,2}", text)) and len(text) % 4 == 0 and text != ""


def read_member(key, plain, index):
    """A member name as a reader takes it, knowing only the rule: the name
    (bytes), whether the value is a text in Base64 and whether the name is. A member that ends in
    "_base64" stands for a name in Base64, except that in the plain form a
    text in Base64 adds one "_base64" to its name's member: "X_base64" is the
    name X when X is not a Base64 text. In an array the members are indexes."""
    if index:
        if plain and key.endswith("_base64"):
            return key[:-7].encode(), True, False
        return key.encode(), False, False
    if plain and key.endswith("_base64_base64"):
        return decode64(key[:-14]), True, True
    if key.endswith("_base64"):
        stem = key[:-7]
        if plain and not looks_base64(stem):
            return stem.encode("utf-8"), True, False
        return decode64(stem), False, True
    return key.encode("utf-8"), False, False


def members(obj, tree, where, plain=False, index=False):
    """Maps the names of `tree` (bytes) to (member value, whether the value
    is in Base64), each name read from its member by the rule alone; a name
    is written in Base64 exactly when it is not UTF-8, ends in "_base64" or
    (in the plain form, beside a text in Base64) is itself a Base64 text."""
    expect(isinstance(obj, dict), "%s: not an object" % where)
    found = {}
    for key, value in obj.items():
        name, value_coded, name_coded = read_member(key, plain, index)
        expect(name is not None, "%s: member %r is no name" % (where, key))
        if not index:
            should = (not is_utf8(name) or name.endswith(b"_base64") or
                      (value_coded and looks_base64(name.decode("utf-8", "replace"))))
            expect(name_coded == should,
                   "%s: name %r %s Base64" % (where, name, "in" if name_coded else "not in"))
        expect(name not in found, "%s: %r twice" % (where, name))
        expect(name in tree, "%s: member %r gives %r, which is no name given" % (where, key, name))
        found[name] = (value, value_coded)
    expect(set(found) == set(tree), "%s: members %r, expected %r" % (where, sorted(found), sorted(tree)))
    return found


def coded_text(text, at):
    """The bytes of a text written in Base64, which only texts that are not
    UTF-8 are."""
    v = decode64(text)
    expect(v is not None and not is_utf8(v), "%s: %r is no Base64 of a text that is not UTF-8" % (at, text))
    return v


class FloatText(float):
    """A JSON number with the text it was written as."""

    def __new__(cls, text):
        obj = float.__new__(cls, text)
        obj.text = text
        return obj



def check_text(got, value, at):
    expect(isinstance(got, dict) and got.get("type") == "text" and len(got) == 2,
           "%s: %r" % (at, got))
    if "value" in got:
        have = got["value"].encode("utf-8")
    else:
        have = coded_text(got.get("value_base64"), at)
    expect(have == value, "%s: %r, expected %r" % (at, have, value))


def check_typed(obj, tree, where):
    found = members(obj, tree, where)
    for name, (kind, value) in tree.items():
        got = found[name][0]
        at = "%s/%r" % (where, name)
        if kind in ("MAP", "ARR"):
            expect(got.get("type") == ("map" if kind == "MAP" else "array"), at + ": type")
            check_typed(got["value"], value, at)
        elif kind == "M":
            expect(got.get("type") == "message", at + ": type")
            check_message(got["value"], value, at)
        elif kind == "S":
            check_text(got, value, at)
        elif kind == "I":
            expect(got == {"type": "integer", "value": value}, "%s: %r" % (at, got))
        elif kind == "B":
            expect(got == {"type": "binary", "size": value}, "%s: %r" % (at, got))
        else:
            expect(isinstance(got, dict) and set(got) == {"type", "value"} and got["type"] == "double",
                   "%s: %r" % (at, got))
            v = got["value"]
            ok = v is None if value is None else isinstance(v, FloatText) and double_ok(v.text, value)
            expect(ok, "%s: %r, expected %r" % (at, getattr(v, "text", v), value))


def check_plain(obj, tree, where, in_array=False):
    shown = tree
    found = members(obj, shown, where, plain=True, index=in_array)
    for name, (kind, value) in shown.items():
        got, coded = found[name]
        at = "%s/%r" % (where, name)
        expect(not coded or kind == "S", at + ": a value in Base64 that is no text")
        if kind in ("MAP", "ARR"):
            check_plain(got, value, at, kind == "ARR")
        elif kind == "M":
            check_plain(got, value, at)
        elif kind == "S":
            have = coded_text(got, at) if coded else got.encode("utf-8")
            expect(have == value, "%s: %r, expected %r" % (at, have, value))
        elif kind == "I":
            expect(got == (value if in_array else str(value)), "%s: %r" % (at, got))
        else:
            ok = got is None if value is None else isinstance(got, str) and double_ok(got, value)
            expect(ok, "%s: %r, expected %r" % (at, got, value))


def check_message(obj, tree, where):
    expect(isinstance(obj, dict) and "size" in obj, where + ": no message header")
    if tree:
        check_typed(obj["userdata"], tree, where)
    else:
        expect("userdata" not in obj, where + ": userdata without entries")


def check_header(obj, tree, where):
    """The header form of a message without entries, with names from the
    tables: each expected text under its member, or in Base64 under the
    member plus "_base64"."""
    expect(isinstance(obj, dict) and "size" in obj and "userdata" not in obj,
           where + ": no header form")
    for name, (_, value) in tree.items():
        key = name.decode()
        at = "%s/%s" % (where, key)
        if key in obj:
            expect(key + "_base64" not in obj, at + ": written twice")
            have = obj[key].encode("utf-8")
        else:
            have = coded_text(obj.get(key + "_base64"), at)
        expect(have == value, "%s: %r, expected %r" % (at, have, value))


def csv_column(text):
    """What a text column of a CSV row holds for a CSV reader: the text, its
    line breaks as "||" and its commas as "*" (the separator's stand-in)."""
    if "," in text or "\r" in text or "\n" in text:
        text = text.replace("\n", "||").replace("\r", "||").replace(",", "*")
    return text


def check_csv(dump, messages):
    """Reads the recorder's data.csv and the player's export with Python's
    csv module: every row has the header's columns, and the serial and the
    names read back as they were given."""
    out = subprocess.run([dump, str(messages), "csv"], check=True, stdout=subprocess.PIPE).stdout
    expected = []
    pos = 0
    while out.startswith(b"ROW ", pos):
        end = out.index(b"\n", pos)
        parts = out[pos:end].decode().split(" ")
        expected.append([parts[1]] + [unhex_bytes(h).decode("utf-8", "surrogateescape")
                                      for h in parts[2:]])
        pos = end + 1
    forms = {}
    for tag in "FX":
        end = out.index(b"\n", pos)
        got_tag, length = out[pos:end].decode().split(" ")
        expect(got_tag == tag, "CSV form %s where %s was expected" % (got_tag, tag))
        forms[tag] = out[end + 1:end + 1 + int(length)]
        pos = end + 1 + int(length) + 1
    expect(len(expected) == messages, "%d records of %d" % (len(expected), messages))
    columns = {"serial": 0, "triggername": 1, "type": 2, "from": 14, "to": 15, "contextchange": 18}
    names = ["serial", "triggername", "type", "from", "to", "contextchange"]
    for tag, what in (("F", "data.csv"), ("X", "exportToCSV")):
        text = forms[tag].decode("utf-8", "surrogateescape")
        rows = list(csv.reader(io.StringIO(text, newline="")))
        expect(len(rows) == messages + 1, "%s: %d rows for %d records" % (what, len(rows) - 1, messages))
        header = rows[0]
        expect(len(header) == 22, "%s: header of %d columns" % (what, len(header)))
        for name, at in columns.items():
            expect(header[at] == name, "%s: column %d is %r" % (what, at, header[at]))
        for row, want in zip(rows[1:], expected):
            expect(len(row) == len(header),
                   "%s: row %s has %d columns: %r" % (what, want[0], len(row), row))
            for name, value in zip(names, want):
                value = value if name == "serial" else csv_column(value)
                got = row[columns[name]]
                expect(got == value, "%s: row %s, %s %r, expected %r" % (what, want[0], name, got, value))
    return messages


def main():
    count, values = 0, 0
    for lines, forms in records(sys.argv[1:], "JTP"):
        tree = expected_tree(lines, unhex_bytes, index=str.encode)
        try:
            check_message(parse(forms["J"]), tree, "toJSON")
            check_typed(parse(forms["T"]), tree, "typed")
            plain_tree = expected_tree(lines, unhex_bytes, index=str.encode, hide=("B",))
            check_plain(parse(forms["P"]), plain_tree, "plain")
        except (Failure, ValueError, KeyError, TypeError, AttributeError) as e:
            print("message %d: %s" % (count, e))
            print(forms["J"].decode("utf-8", "replace"))
            return 1
        count += 1
        values += len(lines)
    headers = 0
    for lines, forms in records(sys.argv[1:2] + [sys.argv[2] if len(sys.argv) > 2 else "400", "header"], "H"):
        tree = expected_tree(lines, unhex_bytes)
        try:
            check_header(parse(forms["H"]), tree, "header")
        except (Failure, ValueError, KeyError, TypeError, AttributeError) as e:
            print("header %d: %s" % (headers, e))
            print(forms["H"].decode("utf-8", "replace"))
            return 1
        headers += 1
    expect(count > 0 and headers > 0, "no messages")
    try:
        rows = check_csv(sys.argv[1], 300)
    except Failure as e:
        print("CSV: %s" % e)
        return 1
    print("%d messages, %d values, %d header forms, %d CSV rows (twice) read back"
          % (count, values, headers, rows))
    return 0


if __name__ == "__main__":
    try:
        sys.exit(main())
    except Failure as e:
        print(e)
        sys.exit(1)
