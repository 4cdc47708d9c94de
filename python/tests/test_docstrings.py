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
