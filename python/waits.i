// The component API's waits as Python calls them, and the calls that hand
// back texts through non-const string references.
//
// Included by zulta3debug.i before the kit's headers, so that the typemaps
// below apply to their declarations.

// ---------------------------------------------------------------------------
// Waits that let other Python threads run.  A wait made from Python runs in
// slices of at most ZULTA_WAIT_SLICE_MS with the interpreter lock released;
// between two slices it takes the lock back and runs the handlers of the
// signals that arrived meanwhile, so that Ctrl-C (or any signal whose
// handler raises) ends the wait with that exception within a slice instead
// of after the whole time-out.  Otherwise the wait is the kit's: it ends as
// soon as the kit's wait finds what it waits for, and after the time given
// (0 looks once) when nothing came.
//
// Waits on one API run side by side, each with its own time-out and its own
// slices: what a wait takes over from the API is copied while the kit's wait
// still holds the API's lock, the only moment a wait on another thread
// cannot free it.
%{
#include <chrono>
#include <map>
#include <new>
#include <string>

#include "MyrAPIInternal.h"
#include <zulta/MyrTime.h>

static const uint32_t ZULTA_WAIT_SLICE_MS = 100;

// Runs call(slice) with the interpreter lock released until it reports that
// the wait is over (it found what it waited for), it comes back without
// having waited, ms have passed, or stopped() holds between two slices (the
// API is being deleted with its space, or may be).  False when a signal
// handler raised an exception, which is then set.
template <class Call, class Stopped> static bool ZultaSlicedWait(uint32_t ms, Call call, Stopped stopped) {
    typedef std::chrono::steady_clock Clock;
    const Clock::time_point end = Clock::now() + std::chrono::milliseconds(ms);
    uint32_t left = ms;
    for (;;) {
        const uint32_t slice = left < ZULTA_WAIT_SLICE_MS ? left : ZULTA_WAIT_SLICE_MS;
        bool over = false;
        const Clock::time_point began = Clock::now();
        PyThreadState* state = PyEval_SaveThread();
        over = call(slice);
        ZultaTakeLockBack(state);
        const Clock::time_point now = Clock::now();
        // A call that came back empty long before its slice was up did not
        // wait (no such signal, a lock it could not have, a space that shut
        // down): the whole wait would have come back then too.
        const long long spent =
            (long long)std::chrono::duration_cast<std::chrono::microseconds>(now - began).count();
        if (over || spent * 2 < (long long)slice * 1000)
            return true;
        if (now >= end || stopped())
            return true;
        if (PyErr_CheckSignals() < 0)
            return false;
        const long long rest =
            (long long)std::chrono::duration_cast<std::chrono::milliseconds>(end - now).count();
        left = rest < 1 ? 1 : (uint32_t)rest;
    }
}

// A signal wait given no time of the last signal received (0) waits, in
// the kit, for the next signal; between two slices no kit wait is under way
// to be woken. From its second slice on, such a wait first looks (without
// waiting) for a signal stored since it began, so that one emitted between
// two slices is taken rather than lost. The time to give that look: 0 when
// the wait was given a time (each slice looks with it) or the clock could
// not be read.
static uint64_t ZultaSignalsSince(uint64_t lastReceivedTime) {
    if (lastReceivedTime) return 0;
    const uint64_t now = tevaku::GetTimeNow();
    return now > 1 ? now - 1 : 0;
}

// What a Python wait takes over from the API, made by the kit's wait while
// it holds the API's lock: a copy of what the API keeps (its current
// message, its group members or its signal), or the message the API gives
// away (auto-delete off).  What is not handed on to Python is freed with it.
class ZultaHandOver : public tevaku::MyrAPIHandOver {
public:
    enum Kind { MESSAGE, GROUP, SIGNAL };
    explicit ZultaHandOver(Kind k) : kind(k) {}
    ~ZultaHandOver() {
        delete message;
        for (auto& m : members) delete m.second;
    }
    void taken(tevaku::MyrAPI* api, tevaku::DataMessage* msg) override {
        took = true;
        try {
            if (kind == GROUP) {
                for (auto& m : api->currentGroupMap) {
                    tevaku::DataMessage* copy = m.second ? new tevaku::DataMessage(*m.second) : nullptr;
                    try {
                        members[m.first] = copy;
                    } catch (...) {
                        delete copy;
                        throw;
                    }
                }
            } else if (msg && (kind == SIGNAL || msg == api->currentMsg)) {
                message = new tevaku::DataMessage(*msg);
            } else {
                message = msg;
            }
        } catch (const std::bad_alloc&) {
            failed = true;
        }
    }
    // The message, now the caller's.
    tevaku::DataMessage* release() {
        tevaku::DataMessage* m = message;
        message = nullptr;
        return m;
    }
    // The members, now the caller's.
    std::map<std::string, tevaku::DataMessage*> releaseMembers() {
        std::map<std::string, tevaku::DataMessage*> m;
        m.swap(members);
        return m;
    }
    bool took = false;
    bool failed = false;

private:
    const Kind kind;
    tevaku::DataMessage* message = nullptr;
    std::map<std::string, tevaku::DataMessage*> members;
};
%}

// The generator's own release of the lock would wrap the whole sliced wait;
// the slices release it themselves.
%nothread tevaku::MyrAPI::waitForNewMessage;
%nothread tevaku::MyrAPI::waitForNewMessageGroup;
%nothread tevaku::MyrAPI::waitForSignal;

// A message wait is over once it has taken an input, also one that carries
// no message (a trigger group's).
%feature("action") tevaku::MyrAPI::waitForNewMessage(uint32_t ms) {
  ZultaHandOver handOver(ZultaHandOver::MESSAGE);
  if (!ZultaSlicedWait(arg2, [&](uint32_t slice) {
        tevaku::MyrAPIHandOverScope scope(&handOver);
        arg1->waitForNewMessage(slice);
        return handOver.took;
      }, [&] { return ZultaApiWaitsEnd(arg1); }))
    SWIG_fail;
  if (handOver.failed) SWIG_exception_fail(SWIG_MemoryError, "out of memory");
  result = handOver.release();
}
%feature("action") tevaku::MyrAPI::waitForNewMessage(uint32_t ms, const char*& triggerName) {
  ZultaHandOver handOver(ZultaHandOver::MESSAGE);
  if (!ZultaSlicedWait(arg2, [&](uint32_t slice) {
        tevaku::MyrAPIHandOverScope scope(&handOver);
        arg1->waitForNewMessage(slice, (char const*&)*arg3);
        return handOver.took;
      }, [&] { return ZultaApiWaitsEnd(arg1); }))
    SWIG_fail;
  if (handOver.failed) SWIG_exception_fail(SWIG_MemoryError, "out of memory");
  result = handOver.release();
}
%feature("action") tevaku::MyrAPI::waitForNewMessageGroup {
  ZultaHandOver handOver(ZultaHandOver::GROUP);
  if (!ZultaSlicedWait(arg2, [&](uint32_t slice) {
        tevaku::MyrAPIHandOverScope scope(&handOver);
        arg1->waitForNewMessageGroup(slice, *arg3);
        return handOver.took;
      }, [&] { return ZultaApiWaitsEnd(arg1); }))
    SWIG_fail;
  if (handOver.failed) SWIG_exception_fail(SWIG_MemoryError, "out of memory");
  result = handOver.releaseMembers();
}
// One wrapper for both forms (with and without the time of the last signal
// received), so that the action has every argument.
%feature("compactdefaultargs") tevaku::MyrAPI::waitForSignal;
%feature("action") tevaku::MyrAPI::waitForSignal {
  ZultaHandOver handOver(ZultaHandOver::SIGNAL);
  const uint64_t since = ZultaSignalsSince(arg4);
  bool later = false;
  if (!ZultaSlicedWait(arg3, [&](uint32_t slice) {
        tevaku::MyrAPIHandOverScope scope(&handOver);
        if (later && since) arg1->waitForSignal((char const*)arg2, 0, since);
        later = true;
        if (!handOver.took) arg1->waitForSignal((char const*)arg2, slice, arg4);
        return handOver.took;
      }, [&] { return ZultaApiWaitsEnd(arg1); }))
    SWIG_fail;
  if (handOver.failed) SWIG_exception_fail(SWIG_MemoryError, "out of memory");
  result = handOver.release();
}
// The space's signal wait runs in slices the same way; a reset or deletion
// of the space ends it (with None) before the space's signals go.
%nothread tevaku::MyrSpace::waitForSignal;
%feature("compactdefaultargs") tevaku::MyrSpace::waitForSignal;
%feature("action") tevaku::MyrSpace::waitForSignal {
  result = nullptr;
  bool failed = false;
  ZultaSignalWait wait(arg1);
  const uint64_t since = ZultaSignalsSince(arg4);
  bool later = false;
  if (wait.open() && !ZultaSlicedWait(arg3, [&](uint32_t slice) {
        if (!wait.enterKit()) return true;
        try {
          if (later && since) result = arg1->waitForSignal(arg2, 0, since);
          later = true;
          if (!result) result = arg1->waitForSignal(arg2, slice, arg4);
        } catch (const std::bad_alloc&) {
          failed = true;
        }
        wait.leftKit();
        return result != nullptr || failed;
      }, [&] { return wait.ended(); }))
    SWIG_fail;
  if (failed) SWIG_exception_fail(SWIG_MemoryError, "out of memory");
}
// The message waits give the program's own message (the space's signal
// wait gives a new one too).
%typemap(out, noblock=1) tevaku::DataMessage* waitForNewMessage, tevaku::DataMessage* waitForSignal {
  $result = ZultaOwnedMessage($1);
  if (!$result) SWIG_fail;
}

// ---------------------------------------------------------------------------
// The group wait hands back the members and the group's name:
// [members, name].  Members is a dict from member name to message; each
// message is a copy that belongs to its proxy (the API frees its own
// members at its next wait), so it stays readable after later waits.
%typemap(in, numinputs=0, noblock=1) std::string& groupName (std::string temp) {
  $1 = &temp;
}
%typemap(argout, noblock=1) std::string& groupName {
  %append_output(SWIG_From_std_string(*$1));
}
%typemap(out, noblock=1) std::map<std::string, tevaku::DataMessage*> waitForNewMessageGroup {
  {
    // The result holds the map of copies; its address gives the map.
    std::map<std::string, tevaku::DataMessage*>& members = *&$1;
    $result = PyDict_New();
    for (std::map<std::string, tevaku::DataMessage*>::iterator it = members.begin(); it != members.end(); ++it) {
      if (!$result) {
        delete it->second;
        continue;
      }
      PyObject* key = SWIG_From_std_string(it->first);
      PyObject* value = ZultaOwnedMessage(it->second);
      if (!value) delete it->second;
      if (!key || !value || PyDict_SetItem($result, key, value) < 0) Py_CLEAR($result);
      Py_XDECREF(key);
      Py_XDECREF(value);
    }
    if (!$result) SWIG_fail;
  }
}

// ---------------------------------------------------------------------------
// Texts handed back through non-const string references arrive as further
// results: HasCommandLineArg(key) gives [found, value], ReadProcessOutput(pid)
// [read, out, err] (what was available now), and the replacers take the text
// and give [count, the replaced text].
%typemap(in, numinputs=0, noblock=1) std::string& value (std::string temp) {
  $1 = &temp;
}
%typemap(argout, noblock=1) std::string& value {
  %append_output(SWIG_From_std_string(*$1));
}
%typemap(in, numinputs=0, noblock=1) (std::string& out, std::string& err) (std::string out_text, std::string err_text) {
  $1 = &out_text;
  $2 = &err_text;
}
%typemap(argout, noblock=1) (std::string& out, std::string& err) {
  %append_output(SWIG_From_std_string(*$1));
  %append_output(SWIG_From_std_string(*$2));
}
// (Read-only texts of that name stay plain arguments: the generator would
// otherwise fall back on the typemaps below for them.)
%apply const std::string& { const std::string& text };
%typemap(argout) const std::string& text "";
%typemap(in, noblock=1) std::string& text (std::string temp) {
  {
    std::string* given = 0;
    int res = SWIG_AsPtr_std_string($input, &given);
    if (!SWIG_IsOK(res) || !given) {
      int code = SWIG_IsOK(res) ? SWIG_TypeError : res;
      %argument_fail(code, "std::string &", $symname, $argnum);
    }
    temp = *given;
    if (SWIG_IsNewObj(res)) delete given;
  }
  $1 = &temp;
}
%typemap(typecheck, noblock=1, precedence=SWIG_TYPECHECK_STRING) std::string& text {
  $1 = PyUnicode_Check($input) ? 1 : 0;
}
%typemap(argout, noblock=1) std::string& text {
  %append_output(SWIG_From_std_string(*$1));
}

// The host's arguments, given as one list of texts (argument 0 first):
// SetCommandLine(sys.argv).  The kit needs at least argument 0.
%typemap(in, noblock=1) (int argc, const char* const* argv) (std::vector<std::string> texts, std::vector<const char*> ptrs) {
  {
    if (PyUnicode_Check($input) || PyBytes_Check($input)) {
      SWIG_exception_fail(SWIG_TypeError, "in method '$symname', argument 1: a list of texts is expected");
    }
    PyObject* seq = PySequence_Fast($input, "in method '$symname', argument 1: a list of texts is expected");
    if (!seq) SWIG_fail;
    Py_ssize_t n = PySequence_Fast_GET_SIZE(seq);
    for (Py_ssize_t i = 0; i < n; i++) {
      std::string* item = 0;
      int res = SWIG_AsPtr_std_string(PySequence_Fast_GET_ITEM(seq, i), &item);
      if (!SWIG_IsOK(res) || !item) {
        Py_DECREF(seq);
        SWIG_exception_fail(SWIG_TypeError, "in method '$symname', argument 1: every argument must be a text");
      }
      texts.push_back(*item);
      if (SWIG_IsNewObj(res)) delete item;
    }
    Py_DECREF(seq);
    if (texts.empty()) {
      SWIG_exception_fail(SWIG_ValueError, "in method '$symname', argument 1: the list needs at least the program's path");
    }
    for (size_t i = 0; i < texts.size(); i++) ptrs.push_back(texts[i].c_str());
    if (texts.size() > 0x7fffffff) {
      SWIG_exception_fail(SWIG_OverflowError, "in method '$symname', argument 1: too many arguments");
    }
    $1 = (int)texts.size();
    $2 = ($2_ltype)&ptrs[0];
  }
}
%typemap(typecheck, noblock=1, precedence=SWIG_TYPECHECK_STRING_ARRAY) (int argc, const char* const* argv) {
  $1 = (PyList_Check($input) || PyTuple_Check($input)) ? 1 : 0;
}
