"""help() and __doc__ of the module: the main classes say what they are,
and methods show their signatures with the kit's types and a line of text."""
import pydoc

import pytest

import _zulta3debug
import zulta3debug as z

# Class: a phrase its own text holds.
CLASSES = {
    "MyrSpace": "host of components",
    "MyrAPI": "component API",
    "DataMessage": "named, typed",
    "MyrType": "dotted decimals",
    "MyrContext": "system context",
    "MessageIndex": "retrieve records",
    "MessagePlayer": "Records a stream",
    "LogSystem": "process's log",
    "Stats": "statistics",
    "MovingAverage": "average",
    "Bitmap": "RGBA image",
    "TriggerSpec": "trigger record",
}

# (class, method, the signature it shows, a phrase of its text).
METHODS = [
    ("MyrSpace", "connect", "connect(MyrSpace self, uint16_t systemID, bool isMaster=False, "
     "char const * cmdline=None) -> bool", "Attaches to the node"),
    ("MyrSpace", "getCrankAPI", "getCrankAPI(MyrSpace self, char const * name) -> MyrAPI", "None"),
    ("MyrSpace", "registerCrankCallback", "registerCrankCallback(MyrSpace self, char const * name,",
     "after connect"),
    ("MyrSpace", "start", "start(MyrSpace self, uint16_t threadCount=5) -> bool", "pool"),
    ("MyrSpace", "shutdown", "shutdown(MyrSpace self) -> bool", "posts are refused"),
    ("MyrAPI", "waitForNewMessage", "waitForNewMessage(MyrAPI self, uint32_t ms) -> DataMessage",
     "other Python threads run"),
    ("MyrAPI", "postOutputMessage", "postOutputMessage(MyrAPI self, MyrType msgType, DataMessage msg=None) "
     "-> int32_t", "takes msg over"),
    ("MyrAPI", "fromPython", "fromPython(uint64_t address) -> MyrAPI", "native address"),
    ("DataMessage", "setString", "setString(DataMessage self, char const * key, char const * value) -> bool",
     "text entry"),
    ("DataMessage", "getData", "getData(DataMessage self, char const * key", "surrogate escapes"),
    ("DataMessage", "__init__", "__init__(DataMessage self, MyrType type, uint32_t _from) -> DataMessage",
     "An empty message"),
    ("MyrType", "fromString", "fromString(MyrType self, char const * text) -> bool", "dotted type"),
    ("MyrType", "matches", "matches(MyrType self, MyrType other) -> bool", "65535"),
    ("LogSystem", "SetLogFileOutput", "SetLogFileOutput(char const * logfile, bool printOut) -> bool",
     "standard output"),
]


@pytest.mark.parametrize("name,phrase", sorted(CLASSES.items()))
def test_class_says_what_it_is(name, phrase):
    cls = getattr(z, name)
    assert cls.__doc__ and phrase in cls.__doc__, cls.__doc__
    page = pydoc.render_doc(cls, renderer=pydoc.plaintext)
    assert phrase in page
    # Every method on the page shows its signature with the kit's types.
    assert f"({name} self" in page, page[:2000]


@pytest.mark.parametrize("cls,method,signature,phrase", METHODS)
def test_method_shows_signature_and_text(cls, method, signature, phrase):
    doc = getattr(getattr(z, cls), method).__doc__
    assert doc and signature in doc, doc
    assert phrase in doc, doc
    # The text comes after the signatures, on lines of its own.
    text = [l.strip() for l in doc.strip().splitlines() if l.strip() and "(" not in l.split(" ")[0]]
    assert text, doc


def test_functions_and_flat_entries_show_signatures():
    assert z.GetTimeNow.__doc__.strip() == "GetTimeNow() -> uint64_t"
    assert "MyrType_fromString(MyrType self, char const * text) -> bool" in _zulta3debug.MyrType_fromString.__doc__
    page = pydoc.render_doc(z.MyrAPI, renderer=pydoc.plaintext)
    for line in ("waitForSignal(MyrAPI self, char const * name, uint32_t timeout", "The next signal of that name"):
        assert line in page


# Every call whose result in Python is a list: (the call's name, what its
# page says it gives, a call to make (None: its arguments cannot be made in
# Python), the items the call gives). Every signature on the call's page
# claims that list.
LIST_RESULTS = [
    ("DataMessage.getData", "[data, size]", "m.getData('k')", ["abc", 3]),
    ("DataMessage.getDataCopy", "[data, size]", "m.getDataCopy('k')", ["abc", 3]),
    ("MyrAPI.getPrivateDataCopy", "[data, size]", "api.getPrivateDataCopy('p')", [None, 0]),
    ("MyrAPI.waitForNewMessageGroup", "[members, name]", "api.waitForNewMessageGroup(0)", [{}, ""]),
    ("MyrSpace.query", "[code, reply]", "z.MyrSpace('q', True, 0, False).query(z.DataMessage(), 10)",
     [1, None]),
    ("MyrAPI.retrieve", "[code, messages]", "api.retrieve('hist')", [1, []]),
    ("MyrAPI.retrieveTimeParam", "[code, messages]", "api.retrieveTimeParam('hist', 1)", [1, []]),
    ("MyrAPI.retrieveStringParam", "[code, messages]", "api.retrieveStringParam('hist', 'a')", [1, []]),
    ("MyrAPI.retrieveIntegerParam", "[code, messages]", "api.retrieveIntegerParam('hist', 1)", [1, []]),
    ("MyrAPI.retrieveFloatParam", "[code, messages]", "api.retrieveFloatParam('hist', 1.5)", [1, []]),
    ("MessageIndex.queryMessages", "[block, size, count]", "z.MessageIndex().queryMessages(z.RetrieveSpec())",
     [None, 0, 0]),
    ("HasCommandLineArg", "[found, value]", "z.HasCommandLineArg('no-such-key')", [False, ""]),
    ("ReadProcessOutput", "[read, out, err]", "z.ReadProcessOutput(1)", [False, "", ""]),
    ("StringSingleReplace", "[count, text]", "z.StringSingleReplace('aXa', 'X', 'b', False)", [1, "aba"]),
    ("StringMultiReplace", "[count, text]", None, None),
    ("StringScriptReplace", "[count, text]", None, None),
    ("ReadAFile", "[data, length]", "z.ReadAFile(str(tmp / 'a.txt'))", ["xyz", 3]),
    ("GetFileList", "[name, count]", "z.GetFileList(str(tmp), 'txt', False)", ["a.txt", 1]),
    ("GetLocalIPAddresses", "[addresses, count]", "z.GetLocalIPAddresses()", None),
    ("GetLocalMACAddresses", "[addresses, count]", "z.GetLocalMACAddresses()", None),
    ("GetLocalInterfaces", "[interfaces, count]", "z.GetLocalInterfaces()", None),
]


def _help_page(path):
    obj = z
    for part in path.split("."):
        obj = getattr(obj, part)
    return pydoc.render_doc(obj, renderer=pydoc.plaintext)


@pytest.mark.parametrize("path,claims,call,gives", LIST_RESULTS, ids=[c[0] for c in LIST_RESULTS])
def test_a_call_that_gives_a_list_says_so(tmp_path, path, claims, call, gives):
    page = _help_page(path)
    name = path.split(".")[-1]
    signatures = [line.strip() for line in page.splitlines()
                  if line.strip().startswith(name + "(") and "->" in line]
    assert signatures, page
    for line in signatures:
        assert line.endswith("-> " + claims) and line.count("->") == 1, page
    if call is None:
        return
    (tmp_path / "a.txt").write_text("xyz")
    m = z.DataMessage()
    assert m.setData("k", "abc", 3)
    api = z.MyrAPI(None)
    result = eval(call, {"z": z, "m": m, "api": api, "tmp": tmp_path})
    assert isinstance(result, list) and len(result) == claims.count(",") + 1, result
    if gives is not None:
        assert result == gives
    else:
        items, count = result
        assert isinstance(items, tuple) and len(items) == count


def test_message_wait_takes_the_trigger_name_as_input():
    page = _help_page("MyrAPI.waitForNewMessage")
    assert "waitForNewMessage(MyrAPI self, uint32_t ms) -> DataMessage" in page
    assert "waitForNewMessage(MyrAPI self, uint32_t ms, char const * triggerName) -> DataMessage" in page
    assert "*&" not in page and "currentTriggerName" in page, page
    # The name given stays as it was.
    api = z.MyrAPI(None)
    name = "in"
    assert api.waitForNewMessage(0, name) is None and name == "in"


def test_current_trigger_record_has_a_text():
    doc = z.MyrAPI.currentTriggerSpec.__doc__
    assert "current trigger's record" in doc and "TriggerSpec" in doc, doc
    assert "current trigger's record" in _help_page("MyrAPI")


def test_every_signature_stands_on_a_line_of_its_own():
    # Overloads whose signatures are written out keep one to a line.
    docs = []
    for name in dir(z):
        obj = getattr(z, name)
        docs.append(getattr(obj, "__doc__", None))
        if isinstance(obj, type):
            docs.extend(getattr(member, "__doc__", None) for member in vars(obj).values())
    joined = [line for doc in docs if isinstance(doc, str) for line in doc.splitlines() if line.count(" -> ") > 1]
    assert not joined, joined[:5]
