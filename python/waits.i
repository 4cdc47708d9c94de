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
%{
#include <chrono>

static const uint32_t ZULTA_WAIT_SLICE_MS = 100;

// Runs call(slice) with the interpreter lock released until it reports that
// the wait is over (it found what it waited for), it comes back without
// having waited, ms have passed, or stopped() holds between two slices (the
// API is being deleted with its space).  False when a signal handler raised
// an exception, which is then set.
template <class Call, class Stopped> static bool ZultaSlicedWait(uint32_t ms, Call call, Stopped stopped) {
    typedef std::chrono::steady_clock Clock;
    const Clock::time_point end = Clock::now() + std::chrono::milliseconds(ms);
    uint32_t left = ms;
    for (;;) {
        const uint32_t slice = left < ZULTA_WAIT_SLICE_MS ? left : ZULTA_WAIT_SLICE_MS;
        bool over = false;
        const Clock::time_point began = Clock::now();
        Py_BEGIN_ALLOW_THREADS
        over = call(slice);
        Py_END_ALLOW_THREADS
        const Clock::time_point now = Clock::now();
        // A call that came back empty long before its slice was up did not
        // wait (no such signal, a lock it could not have, a wake-up with
        // nothing to take): the whole wait would have come back then too.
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
%}

// The generator's own release of the lock would wrap the whole sliced wait;
// the slices release it themselves.
%nothread tevaku::MyrAPI::waitForNewMessage;
%nothread tevaku::MyrAPI::waitForNewMessageGroup;
%nothread tevaku::MyrAPI::waitForSignal;

// A message wait is over once it has taken an input (which the API counts),
// also one that carries no message (a trigger group's).
%feature("action") tevaku::MyrAPI::waitForNewMessage(uint32_t ms) {
  if (!ZultaSlicedWait(arg2, [&](uint32_t slice) {
        const uint32_t taken = arg1->msgInputCount;
        result = arg1->waitForNewMessage(slice);
        return arg1->msgInputCount != taken;
      }, [&] { return ZultaApiForgotten(arg1); }))
    SWIG_fail;
}
%feature("action") tevaku::MyrAPI::waitForNewMessage(uint32_t ms, const char*& triggerName) {
  if (!ZultaSlicedWait(arg2, [&](uint32_t slice) {
        const uint32_t taken = arg1->msgInputCount;
        result = arg1->waitForNewMessage(slice, (char const*&)*arg3);
        return arg1->msgInputCount != taken;
      }, [&] { return ZultaApiForgotten(arg1); }))
    SWIG_fail;
}
%feature("action") tevaku::MyrAPI::waitForNewMessageGroup {
  if (!ZultaSlicedWait(arg2, [&](uint32_t slice) {
        const uint32_t taken = arg1->msgInputCount;
        result = arg1->waitForNewMessageGroup(slice, *arg3);
        return arg1->msgInputCount != taken;
      }, [&] { return ZultaApiForgotten(arg1); }))
    SWIG_fail;
}
// One wrapper for both forms (with and without the time of the last signal
// received), so that the action has every argument.
%feature("compactdefaultargs") tevaku::MyrAPI::waitForSignal;
%feature("action") tevaku::MyrAPI::waitForSignal {
  if (!ZultaSlicedWait(arg3, [&](uint32_t slice) {
        result = arg1->waitForSignal((char const*)arg2, slice, arg4);
        return result != 0;
      }, [&] { return ZultaApiForgotten(arg1); }))
    SWIG_fail;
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
    const std::map<std::string, tevaku::DataMessage*>& members = $1;
    $result = PyDict_New();
    if (!$result) SWIG_fail;
    for (std::map<std::string, tevaku::DataMessage*>::const_iterator it = members.begin();
         it != members.end(); ++it) {
      tevaku::DataMessage* copy = it->second ? it->second->copy() : 0;
      PyObject* key = SWIG_From_std_string(it->first);
      PyObject* value = copy ? SWIG_NewPointerObj(SWIG_as_voidptr(copy), $descriptor(tevaku::DataMessage*), SWIG_POINTER_OWN)
                             : SWIG_Py_Void();
      if (!key || !value || PyDict_SetItem($result, key, value) < 0) {
        Py_XDECREF(key);
        Py_XDECREF(value);
        Py_DECREF($result);
        $result = 0;
        SWIG_fail;
      }
      Py_DECREF(key);
      Py_DECREF(value);
    }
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
