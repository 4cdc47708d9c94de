"""Checks of the Python extension module: conversions, ownership, globals."""
import ctypes
import json
import os
import tempfile
import threading
import time
import unittest

import zulta3debug as z


class DataMessageTest(unittest.TestCase):
    def test_typed_entries_round_trip(self):
        m = z.DataMessage()
        cases = [
            ("setString", "getString", "name", "hello"),
            ("setInt", "getInt", "count", -(2 ** 40)),
            ("setDouble", "getDouble", "ratio", 0.25),
            ("setTime", "getTime", "stamp", 2 ** 60),
        ]
        for setter, getter, key, value in cases:
            with self.subTest(key=key):
                self.assertTrue(getattr(m, setter)(key, value))
                self.assertEqual(getattr(m, getter)(key), value)
        self.assertTrue(m.hasString("name"))
        self.assertTrue(m.hasInteger("count"))
        self.assertFalse(m.hasKey("missing"))
        # A missing text comes back as None, not as an empty str.
        self.assertIsNone(m.getString("missing"))

    def test_text_is_utf8_both_ways(self):
        m = z.DataMessage()
        self.assertTrue(m.setString("city", "Zürich ✓"))
        self.assertEqual(m.getString("city"), "Zürich ✓")
        # The kit saw the UTF-8 bytes, not one byte per character.
        self.assertEqual(z.TextUppercase("zürich"), "ZüRICH")
        # Bytes that are not UTF-8 arrive as surrogate escapes.
        self.assertEqual(z.base64_decode("/w=="), "\udcff")

    def test_json_text_and_header_fields(self):
        t = z.MyrType()
        self.assertTrue(t.fromString("3.7.11"))
        m = z.DataMessage(t, 42)
        m.setString("greeting", "hi")
        m.setInt("answer", 42)
        self.assertEqual(m.getType().toString(), "3.7.11")
        self.assertEqual(m.getFrom(), 42)
        doc = json.loads(m.toJSON())
        self.assertEqual(doc["from"], 42)
        self.assertIn("greeting", m.toJSON())
        self.assertIn("answer", m.toXML())

    def test_attached_message_copy_is_independent(self):
        inner = z.DataMessage()
        inner.setString("k", "v")
        outer = z.DataMessage()
        self.assertTrue(outer.setAttachedMessage("inner", inner))
        copy = outer.getAttachedMessageCopy("inner")
        self.assertEqual(copy.getString("k"), "v")
        inner.setString("k", "changed")
        self.assertEqual(copy.getString("k"), "v")
        # Copies handed out by the kit belong to their proxy.
        self.assertTrue(copy.this.own())
        self.assertTrue(outer.copy().this.own())
        del copy
        self.assertEqual(type(outer.getType()).__name__, "MyrType")

    def test_pixel_and_key_pointers_cannot_be_replaced(self):
        m = z.DataMessage()
        with self.assertRaises(AttributeError):
            m._lastFindKeyResult = "x"
        b = z.Bitmap(2, 2)
        with self.assertRaises(AttributeError):
            b.data = "x"


class TypesTest(unittest.TestCase):
    def test_parsing(self):
        cases = [
            ("1.2.3", True, "1.2.3"),
            ("1..5", True, "1.5"),
            ("", False, ""),
            ("0.4", False, ""),
        ]
        for text, valid, shown in cases:
            with self.subTest(text=text):
                t = z.MyrType()
                self.assertEqual(t.fromString(text), valid)
                self.assertEqual(t.isValid(), valid)
                self.assertEqual(t.toString(), shown)

    def test_compare_and_match(self):
        a, b, w = z.MyrType(), z.MyrType(), z.MyrType()
        a.fromString("1.2")
        b.fromString("1.2")
        w.fromString("1.65535")
        self.assertTrue(a == b)
        self.assertFalse(a != b)
        self.assertTrue(a.matches(w))
        c = z.MyrContext()
        self.assertTrue(c.fromString("4.5"))
        self.assertEqual(c.toString(), "4.5")

    def test_typed_arguments_are_checked(self):
        t = z.MyrType()
        # Only a bool is a bool.
        with self.assertRaises(TypeError):
            z.LogSystem.SetLogFileOutput("", 1)
        # Negative values do not pass as unsigned.
        with self.assertRaises(OverflowError):
            t.setLevel(0, -1)
        with self.assertRaises(OverflowError):
            t.setLevel(0, 70000)
        with self.assertRaises(TypeError):
            z.DataMessage().setString("k")


class RecordFieldsTest(unittest.TestCase):
    def test_fixed_text_fields(self):
        r = z.RetrieveSpec()
        r.name = "recent"
        r.name = "x"
        # A shorter text clears the rest of the field.
        self.assertEqual(r.name, "x")
        r.name = "n" * 256
        self.assertEqual(len(r.name), 256)
        with self.assertRaises(TypeError):
            r.name = "n" * 257
        self.assertEqual(len(r.name), 256)


class BitmapAndGeometryTest(unittest.TestCase):
    def test_bitmap_pixels_and_message(self):
        b = z.Bitmap(4, 3)
        self.assertEqual((b.width, b.height), (4, 3))
        self.assertTrue(b.setPixel(1, 2, 10, 20, 30, 40))
        c = b.getPixelColor(1, 2)
        self.assertEqual((c.r, c.g, c.b), (10, 20, 30))
        self.assertFalse(b.setPixel(4, 0, 1, 1, 1, 1))
        msg = b.toMessage()
        again = z.Bitmap(msg)
        self.assertEqual((again.width, again.height), (4, 3))
        self.assertEqual(again.getPixelColor(1, 2).g, 20)

    def test_geometry_values(self):
        p = z.Point(1, 2, 0) + z.Point(3, 4, 0)
        self.assertEqual((p.x, p.y), (4, 6))
        v = z.Vector2D(1.0, 2.0) * 2.0
        self.assertEqual((v.x, v.y), (2.0, 4.0))
        self.assertEqual(z.Vector2D(1.0, 2.0) * z.Vector2D(3.0, 4.0), 11.0)


class StatsTest(unittest.TestCase):
    def test_stats(self):
        s = z.Stats()
        for v in (4.0, 1.0, 3.0, 2.0):
            s.add(v)
        self.assertEqual(s.getCount(), 4)
        self.assertEqual(s.getSum(), 10.0)
        self.assertEqual(s.getAverage(), 2.5)
        self.assertEqual(s.getMedian(), 2.5)
        self.assertAlmostEqual(s.getVariance(), 1.25)


class ContainersTest(unittest.TestCase):
    def test_vectors(self):
        sv = z.StringVector(["a", "b"])
        sv.append("c")
        self.assertEqual(list(sv), ["a", "b", "c"])
        self.assertEqual(sv[-1], "c")
        iv = z.IntVector([1, -2, 2 ** 62])
        self.assertEqual(list(iv[1:]), [-2, 2 ** 62])
        fv = z.FloatVector()
        fv.push_back(1.5)
        self.assertEqual(fv.back(), 1.5)
        self.assertEqual(len(fv), 1)
        with self.assertRaises(TypeError):
            z.IntVector(["x"])

    def test_vector_results(self):
        # A returned vector arrives as a tuple of Python values.
        self.assertEqual(tuple(z.TextCommandlineSplit('run "a b" c')), ("run", "a b", "c"))


class GlobalsTest(unittest.TestCase):
    def test_read_only_tables(self):
        for name in ("ColorMap", "MyrDays", "MyrDaysFull", "MyrMonths", "MyrMonthsFull"):
            with self.subTest(name=name):
                with self.assertRaises(AttributeError):
                    setattr(z.cvar, name, None)

    def test_writable_clock_globals(self):
        saved = z.cvar.NetTimeAdjust
        try:
            z.cvar.NetTimeAdjust = 1234
            self.assertEqual(z.cvar.NetTimeAdjust, 1234)
        finally:
            z.cvar.NetTimeAdjust = saved

    def test_control_type_of_the_api_is_writable(self):
        saved = z.MyrType()
        saved.fromString(z.cvar.MyrAPI_CTRL_TRIGGER.toString())
        changed = z.MyrType()
        changed.fromString("1.777")
        try:
            z.cvar.MyrAPI_CTRL_TRIGGER = changed
            # The class attribute reads the same native variable.
            self.assertEqual(z._zulta3debug.MyrAPI_CTRL_TRIGGER_get().toString(), "1.777")
        finally:
            z.cvar.MyrAPI_CTRL_TRIGGER = saved
        self.assertEqual(z.cvar.MyrAPI_CTRL_TRIGGER.toString(), "1.10300")

    def test_control_types(self):
        self.assertEqual(z.cvar.CTRL_TEST.toString(), "1.10001")
        self.assertEqual(z.cvar.CTRL_TRIGGER.toString(), "1.10300")
        self.assertEqual(z.DATAMESSAGEID, 0x290029)
        self.assertEqual(z.INT64_NOVALUE, 0x123456789ABCDEF0)
        self.assertEqual(z.WINSHMEMSPACE, "Local")
        self.assertEqual(z.FLOAT64_NOVALUE, 0.12345678912345678)


class FunctionsTest(unittest.TestCase):
    def test_time_texts(self):
        # Buffers the kit hands over are released by the binding.
        for _ in range(1000):
            text = z.PrintTime(z.GetTimeNow())
        self.assertRegex(text, r"^\d\d/\d\d/\d{4} \d\d:\d\d:\d\d")
        self.assertEqual(z.PrintDateStringSortableDelimiter(z.GetTimeNow(), "-", False)[4], "-")

    def test_text_helpers(self):
        self.assertEqual(z.base64_decode(z.base64_encode("zulta")), "zulta")
        self.assertEqual(z.TextTrim("  x  "), "x")
        self.assertEqual(z.GetHostFromURL("http://example.org:81/a"), "example.org")
        self.assertEqual(z.GetPortFromURL("http://example.org:81/a"), 81)

    def test_format_is_printed_literally(self):
        self.assertEqual(z.StringFormat("100% %s %d"), "100% %s %d")
        with tempfile.TemporaryDirectory() as tmp:
            path = os.path.join(tmp, "log.txt")
            z.LogSystem.SetLogFileOutput(path, False)
            try:
                self.assertTrue(z.LogSystem.LogSystemPrint(0, z.LOG_SYSTEM, 0, "50%s done %n"))
            finally:
                z.LogSystem.SetLogFileOutput(None, True)
            with open(path) as f:
                self.assertIn("50%s done %n", f.read())


def _ticks_during(call):
    """Counts how often another Python thread wakes while call runs."""
    ticks = [0]
    running = threading.Event()
    done = threading.Event()

    def ticker():
        running.set()
        while not done.is_set():
            time.sleep(0.005)
            ticks[0] += 1

    th = threading.Thread(target=ticker)
    th.start()
    running.wait()
    time.sleep(0.02)
    before = ticks[0]
    result = call()
    after = ticks[0]
    done.set()
    th.join()
    return result, after - before


class ComponentApiTest(unittest.TestCase):
    def test_message_wait_lets_other_threads_run(self):
        api = z.MyrAPI(None)
        result, ticks = _ticks_during(lambda: api.waitForNewMessage(300))
        self.assertIsNone(result)
        self.assertGreaterEqual(ticks, 10)
        result, ticks = _ticks_during(lambda: api.waitForNewMessage(300, "trigger"))
        self.assertIsNone(result)
        self.assertGreaterEqual(ticks, 10)
        # Any other blocking call keeps the interpreter lock.
        _, ticks = _ticks_during(lambda: z.Sleep(300))
        self.assertLessEqual(ticks, 2)

    def test_from_python(self):
        self.assertIsNone(z.MyrAPI.fromPython(0))
        # A host hands over the native object's address as an integer; the
        # proxy made from it does not own the object.
        api = z.MyrAPI(None)
        again = z.MyrAPI.fromPython(int(api.this))
        self.assertEqual(int(again.this), int(api.this))
        self.assertFalse(again.this.own())
        del again
        self.assertFalse(api.isRunning())
        buf = ctypes.create_string_buffer("grüße".encode())
        self.assertEqual(z.MyrAPI.fromPythonAddressOf(ctypes.addressof(buf)), "grüße")
        with self.assertRaises(OverflowError):
            z.MyrAPI.fromPython(-1)


if __name__ == "__main__":
    unittest.main()
