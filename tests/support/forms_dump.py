"""Reads what json_forms_dump prints: for each random message, the values it
was given (lines "E KIND PATH VALUE", names in hex) and its text forms, each
as "TAG LENGTH" followed by that many bytes."""
import subprocess


class Failure(Exception):
    pass


def expect(cond, what):
    if not cond:
        raise Failure(what)


def double_ok(text, value):
    """A finite double is written as its "%f" text when that reads back as
    the same double (0.5 as "0.500000"), else in the shortest form that
    does: the same double, in as few digits as Python's repr() needs."""
    fixed = "%f" % value
    if float(fixed) == value:
        return text == fixed
    try:
        back = float(text)
    except ValueError:
        return False
    digits = lambda t: len(t.lstrip("-").split("e")[0].replace(".", "").strip("0"))
    return back == value and digits(text) <= digits(repr(value))


def unhex_bytes(h):
    return b"" if h == "-" else bytes.fromhex(h)


def unhex_text(h):
    return unhex_bytes(h).decode("utf-8")


def leaf(kind, value, unhex):
    if kind == "S":
        return ("S", unhex(value))
    if kind == "I":
        return ("I", int(value))
    if kind == "D":
        return ("D", None if value == "x" else float(value))
    return ("B", int(value))


ARRAY_MARK = b"_-||-_"
MAP_MARK = b"_-[]-_"


def expected_tree(lines, unhex, index=lambda i: i, hide=()):
    """The values as nested dicts: (kind, value) by name, ("M", {...}) for
    messages, ("MAP", {...}) and ("ARR", {index(i): ...}) for maps and
    arrays. Entries of the kinds in `hide` are left out. The forms write the
    entries first, then the arrays, then the maps, each group in the order
    of its name; an array or map whose name an entry or group written before
    it has is under its name followed by "_-||-_" (an array) or "_-[]-_" (a
    map)."""
    def node():
        return {"s": {}, "a": {}, "m": {}}

    root = node()
    for line in lines:
        parts = line.split(" ")
        kind, path = parts[1], parts[2].split("/")
        at = root
        for seg in path[:-1]:
            at = at["s"].setdefault(unhex(seg[2:]), ("M", node()))[1]
        last = path[-1].split(":")
        if kind == "M":
            at["s"].setdefault(unhex(last[1]), ("M", node()))
        elif last[0] == "s":
            at["s"][unhex(last[1])] = leaf(kind, parts[3], unhex)
        elif last[0] == "m":
            at["m"].setdefault(unhex(last[1]), {})[unhex(last[2])] = leaf(kind, parts[3], unhex)
        else:
            at["a"].setdefault(unhex(last[1]), {})[index(last[2])] = leaf(kind, parts[3], unhex)

    def build(at):
        tree, names = {}, set()
        for name, value in at["s"].items():
            if value[0] in hide:
                continue
            tree[name] = ("M", build(value[1])) if value[0] == "M" else value
            names.add(name)
        for kind, groups, mark in (("ARR", at["a"], ARRAY_MARK), ("MAP", at["m"], MAP_MARK)):
            for name in sorted(groups):
                tree[name + mark if name in names else name] = (kind, groups[name])
                names.add(name)
        return tree

    return build(root)


def records(args, tags):
    """Runs the dump program; yields (value lines, {tag: form bytes}) for
    each message, its forms read in the order of `tags`."""
    out = subprocess.run(args, check=True, stdout=subprocess.PIPE).stdout
    pos = 0
    while pos < len(out):
        end = out.index(b"\n", pos)
        expect(out[pos:end] == b"MSG", "record start")
        pos = end + 1
        lines = []
        while out.startswith(b"E ", pos):
            end = out.index(b"\n", pos)
            lines.append(out[pos:end].decode())
            pos = end + 1
        forms = {}
        for form in tags:
            end = out.index(b"\n", pos)
            tag, length = out[pos:end].decode().split(" ")
            expect(tag == form, "form %s where %s was expected" % (tag, form))
            start = end + 1
            forms[form] = out[start:start + int(length)]
            pos = start + int(length) + 1
        yield lines, forms
