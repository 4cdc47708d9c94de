#!/usr/bin/env python3
"""Reads the JSON forms of random messages with Python's json module and
compares the values with what the messages were given.

Usage: json_forms_check.py DUMP_PROGRAM [MESSAGES]

The reader is strict: the text must be valid UTF-8, NaN and infinities are
refused, and so are repeated member names.  Array elements are written with
their index as a bare number before the colon; those indexes are put in
quotes before the text is read, and nothing else is changed.
"""
import json
import sys

from forms_dump import Failure, expect, expected_tree, records, unhex_text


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
                      object_pairs_hook=no_repeats)


def same_names(obj, tree, where):
    expect(isinstance(obj, dict), "%s: not an object" % where)
    expect(set(obj) == set(tree), "%s: members %r, expected %r" % (where, sorted(obj), sorted(tree)))


def fixed(v):
    return "%f" % v


def check_typed(obj, tree, where):
    same_names(obj, tree, where)
    for name, (kind, value) in tree.items():
        got = obj[name]
        at = "%s/%r" % (where, name)
        if kind in ("MAP", "ARR"):
            expect(got.get("type") == ("map" if kind == "MAP" else "array"), at + ": type")
            check_typed(got["value"], value, at)
        elif kind == "M":
            expect(got.get("type") == "message", at + ": type")
            check_message(got["value"], value, at)
        elif kind == "S":
            expect(got == {"type": "text", "value": value}, "%s: %r" % (at, got))
        elif kind == "I":
            expect(got == {"type": "integer", "value": value}, "%s: %r" % (at, got))
        elif kind == "B":
            expect(got == {"type": "binary", "size": value}, "%s: %r" % (at, got))
        else:
            want = None if value is None else float(fixed(value))
            expect(got == {"type": "double", "value": want}, "%s: %r, expected %r" % (at, got, want))


def check_plain(obj, tree, where, in_array=False):
    shown = {k: v for k, v in tree.items() if v[0] != "B"}
    same_names(obj, shown, where)
    for name, (kind, value) in shown.items():
        got = obj[name]
        at = "%s/%r" % (where, name)
        if kind in ("MAP", "ARR"):
            check_plain(got, value, at, kind == "ARR")
        elif kind == "M":
            check_plain(got, value, at)
        elif kind == "S":
            expect(got == value, "%s: %r" % (at, got))
        elif kind == "I":
            expect(got == (value if in_array else str(value)), "%s: %r" % (at, got))
        else:
            want = None if value is None else fixed(value)
            expect(got == want, "%s: %r, expected %r" % (at, got, want))


def check_message(obj, tree, where):
    expect(isinstance(obj, dict) and "size" in obj, where + ": no message header")
    if tree:
        check_typed(obj["userdata"], tree, where)
    else:
        expect("userdata" not in obj, where + ": userdata without entries")


def main():
    count, values = 0, 0
    for lines, forms in records(sys.argv[1:], "JTP"):
        tree = expected_tree(lines, unhex_text)
        try:
            check_message(parse(forms["J"]), tree, "toJSON")
            check_typed(parse(forms["T"]), tree, "typed")
            check_plain(parse(forms["P"]), tree, "plain")
        except (Failure, ValueError, KeyError, TypeError, AttributeError) as e:
            print("message %d: %s" % (count, e))
            print(forms["J"].decode("utf-8", "replace"))
            return 1
        count += 1
        values += len(lines)
    expect(count > 0, "no messages")
    print("%d messages, %d values read back" % (count, values))
    return 0


if __name__ == "__main__":
    try:
        sys.exit(main())
    except Failure as e:
        print(e)
        sys.exit(1)
