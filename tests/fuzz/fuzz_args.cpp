// libFuzzer target for the argument converters, inside an embedded
// interpreter. The input is a little program that builds Python values on a
// stack (ints at the 64-bit edges, strings with lone surrogates, objects whose
// __index__ raises or returns a non-int, sequences that lie about their
// length, int subclasses); every converter then runs on the value built last,
// and the keyword parser on the whole stack. Each conversion must give a
// value or an exception, never both and never neither, agree with what Python
// itself makes of the value, and leave every reference count as it found it.
//
// The interpreter uses the C allocator, so that a reference dropped once too
// often shows up as a use after free instead of hiding in Python's own pools.

#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <string>
#include <vector>

#include "platform/python/args.hpp"

namespace {

void check(bool ok) {
  if (!ok) {
    if (PyErr_Occurred()) PyErr_Print();
    std::abort();
  }
}

// The helpers and the reference model, in Python: `expect_*` return what the
// conversion must give, or None where it must raise.
constexpr const char* kHelpers = R"PY(
import operator

class Idx:
    def __init__(self, v):
        self.v = v
    def __index__(self):
        return self.v

class BadIdx:
    def __index__(self):
        raise KeyError("from __index__")

class TwoArgError(Exception):
    def __init__(self, a, b):
        super().__init__(a, b)

class TwoArgIdx:
    def __index__(self):
        raise TwoArgError(1, 2)

class BadStrError(Exception):
    def __str__(self):
        raise RuntimeError("no text")

class BadStrIdx:
    def __index__(self):
        raise BadStrError()

class IntSub(int):
    pass

class Seq:
    def __init__(self, items, extra):
        self.items = list(items)
        self.extra = extra
    def __len__(self):
        return max(0, len(self.items) + self.extra)
    def __getitem__(self, i):
        return self.items[i]

def is_index(v):
    if isinstance(v, (float, str, bytes)):
        return False
    try:
        operator.index(v)
        return True
    except Exception:
        return False

def expect_i64(v):
    if not is_index(v):
        return None
    i = operator.index(v)
    return i if -2**63 <= i < 2**63 else None

def expect_u64(v):
    if not is_index(v):
        return None
    i = operator.index(v)
    return i if 0 <= i < 2**64 else None

def expect_str(v):
    if not isinstance(v, str):
        return None
    try:
        return v.encode("utf-8")
    except UnicodeEncodeError:
        return None

def expect_bytes(v):
    if isinstance(v, (bytes, bytearray)):
        return bytes(v)
    if isinstance(v, (str, dict)) or not hasattr(type(v), "__getitem__"):
        return None
    try:
        items = list(v)
    except Exception:
        return None
    if all(isinstance(x, int) and 0 <= x < 256 for x in items):
        return bytes(items)
    return None
)PY";

PyObject* g_ns = nullptr;  // the helpers' namespace

PyObject* helper(const char* name) {
  PyObject* f = PyDict_GetItemString(g_ns, name);
  check(f != nullptr);
  return f;
}

// Calls the model; returns a new reference (Py_None where it must raise).
PyObject* expect(const char* name, PyObject* v) {
  PyObject* r = PyObject_CallOneArg(helper(name), v);
  check(r != nullptr);
  return r;
}

// Reads the input; past its end it yields zeros.
struct Reader {
  const std::uint8_t* p;
  std::size_t n;
  bool done() const { return n == 0; }
  std::uint8_t byte() {
    if (n == 0) return 0;
    --n;
    return *p++;
  }
  std::string take(std::size_t want) {
    const std::size_t k = want < n ? want : n;
    std::string s(reinterpret_cast<const char*>(p), k);
    p += k;
    n -= k;
    return s;
  }
};

PyObject* edge_int(Reader& in) {
  // Values at and around every limit the converters check.
  static const char* const kEdges[] = {"0", "1", "-1", "255", "256", "2**31", "2**63 - 1", "2**63",
                                       "-2**63", "-2**63 - 1", "2**64 - 1", "2**64", "-2**64",
                                       "10**40", "-10**40"};
  const std::uint8_t pick = in.byte();
  const int delta = static_cast<std::int8_t>(in.byte()) % 3;
  std::string expr = std::string("(") + kEdges[pick % (sizeof kEdges / sizeof kEdges[0])] +
                     ") + (" + std::to_string(delta) + ")";
  PyObject* v = PyRun_String(expr.c_str(), Py_eval_input, g_ns, g_ns);
  check(v != nullptr);
  return v;
}

PyObject* call_helper(const char* name, PyObject* arg) {
  PyObject* r = arg ? PyObject_CallOneArg(helper(name), arg) : PyObject_CallNoArgs(helper(name));
  check(r != nullptr);
  return r;
}

// Pops up to `k` values into a new list (the oldest first).
PyObject* pop_list(std::vector<PyObject*>& stack, std::size_t k) {
  if (k > stack.size()) k = stack.size();
  PyObject* list = PyList_New(static_cast<Py_ssize_t>(k));
  check(list != nullptr);
  for (std::size_t i = 0; i < k; ++i) {
    PyList_SET_ITEM(list, static_cast<Py_ssize_t>(i), stack[stack.size() - k + i]);
  }
  stack.resize(stack.size() - k);
  return list;
}

PyObject* build_one(Reader& in, std::vector<PyObject*>& stack) {
  switch (in.byte() % 16) {
    case 0: return PyLong_FromLong(static_cast<std::int8_t>(in.byte()));
    case 1: return edge_int(in);
    case 2: return PyBool_FromLong(in.byte() & 1);
    case 3: return PyFloat_FromDouble(static_cast<double>(static_cast<std::int8_t>(in.byte())) / 4);
    case 4: {
      // "surrogatepass" lets the input make lone surrogates.
      const std::string raw = in.take(in.byte() % 16);
      PyObject* s = PyUnicode_DecodeUTF8(raw.data(), static_cast<Py_ssize_t>(raw.size()), "surrogatepass");
      if (s == nullptr) {
        PyErr_Clear();
        s = PyUnicode_DecodeLatin1(raw.data(), static_cast<Py_ssize_t>(raw.size()), nullptr);
      }
      return s;
    }
    case 5: {
      const std::string raw = in.take(in.byte() % 16);
      return PyBytes_FromStringAndSize(raw.data(), static_cast<Py_ssize_t>(raw.size()));
    }
    case 6: {
      const std::string raw = in.take(in.byte() % 16);
      return PyByteArray_FromStringAndSize(raw.data(), static_cast<Py_ssize_t>(raw.size()));
    }
    case 7: return pop_list(stack, in.byte() % 5);
    case 8: {
      PyObject* list = pop_list(stack, in.byte() % 5);
      PyObject* t = PyList_AsTuple(list);
      Py_DECREF(list);
      return t;
    }
    case 9:
    case 10: {
      if (stack.empty()) return call_helper("BadIdx", nullptr);
      PyObject* v = stack.back();
      stack.pop_back();
      // IntSub(v) may refuse v: the caller drops the value then.
      PyObject* r = PyObject_CallOneArg(helper(in.byte() & 1 ? "IntSub" : "Idx"), v);
      Py_DECREF(v);
      return r;
    }
    case 11: {
      static const char* const kRaising[] = {"BadIdx", "TwoArgIdx", "BadStrIdx"};
      return call_helper(kRaising[in.byte() % 3], nullptr);
    }
    case 12: {
      PyObject* list = pop_list(stack, in.byte() % 5);
      PyObject* extra = PyLong_FromLong(static_cast<long>(in.byte() % 5) - 2);
      PyObject* seq = PyObject_CallFunctionObjArgs(helper("Seq"), list, extra, nullptr);
      Py_DECREF(list);
      Py_DECREF(extra);
      check(seq != nullptr);
      return seq;
    }
    case 13: {
      const std::string raw = in.take(in.byte() % 16);
      PyObject* b = PyBytes_FromStringAndSize(raw.data(), static_cast<Py_ssize_t>(raw.size()));
      PyObject* m = PyMemoryView_FromObject(b);
      Py_DECREF(b);
      return m;
    }
    case 14: return Py_NewRef(Py_None);
    default: return PyDict_New();
  }
}

// Runs one conversion and checks its contract against the model.
template <class Convert, class Same>
void run(const char* model, PyObject* v, const char* name, Convert convert, Same same) {
  const Py_ssize_t refs = Py_REFCNT(v);
  auto got = convert(v, name);
  const bool raised = PyErr_Occurred() != nullptr;
  check(got.has_value() != raised);
  if (raised) {
    if (name != nullptr) {
      // Every error names the argument, unless its own text cannot be read.
      PyObject *type, *value, *tb;
      PyErr_Fetch(&type, &value, &tb);
      PyErr_NormalizeException(&type, &value, &tb);
      PyObject* text = PyObject_Str(value);
      if (text != nullptr) {
        const char* utf8 = PyUnicode_AsUTF8(text);
        check(utf8 != nullptr && std::strstr(utf8, "argument 'value'") != nullptr);
        Py_DECREF(text);
      }
      Py_XDECREF(type);
      Py_XDECREF(value);
      Py_XDECREF(tb);
    }
    PyErr_Clear();
  }
  check(Py_REFCNT(v) == refs);
  PyObject* want = expect(model, v);
  if (got) {
    check(want != Py_None && same(*got, want));
  } else {
    check(want == Py_None);
  }
  Py_DECREF(want);
}

void convert_all(PyObject* v, const char* name) {
  run("expect_i64", v, name, tovik::py::to_i64, [](std::int64_t x, PyObject* w) {
    return PyLong_AsLongLong(w) == x;
  });
  run("expect_u64", v, name, tovik::py::to_u64, [](std::uint64_t x, PyObject* w) {
    return PyLong_AsUnsignedLongLong(w) == x;
  });
  run("expect_str", v, name, tovik::py::to_str, [](const std::string& s, PyObject* w) {
    return static_cast<std::size_t>(PyBytes_GET_SIZE(w)) == s.size() &&
           std::memcmp(PyBytes_AS_STRING(w), s.data(), s.size()) == 0;
  });
  run("expect_bytes", v, name, tovik::py::to_bytes, [](const std::string& s, PyObject* w) {
    return static_cast<std::size_t>(PyBytes_GET_SIZE(w)) == s.size() &&
           std::memcmp(PyBytes_AS_STRING(w), s.data(), s.size()) == 0;
  });
  const Py_ssize_t refs = Py_REFCNT(v);
  auto b = tovik::py::to_bool(v, name);
  check(b.has_value() == PyBool_Check(v));
  if (b) check(*b == (v == Py_True));
  PyErr_Clear();
  check(Py_REFCNT(v) == refs);
}

// The keyword parser on a call made of the stack: `shape` picks how many
// values go by position and how many are required, `names` (three bits each)
// which names the rest are passed under.
void parse_call(std::uint8_t shape, std::uint16_t names, const std::vector<PyObject*>& stack) {
  static const char* const kNames[] = {"alpha", "beta", "gamma", "delta"};
  static const char* const kPassed[] = {"alpha", "beta", "gamma", "delta", "other", "", "alpha", "beta"};
  const std::size_t nargs = (shape & 7) % (stack.size() + 1);
  const std::size_t nkw = stack.size() - nargs;
  PyObject* kwnames = nkw ? PyTuple_New(static_cast<Py_ssize_t>(nkw)) : nullptr;
  for (std::size_t k = 0; k < nkw; ++k) {
    PyTuple_SET_ITEM(kwnames, static_cast<Py_ssize_t>(k), PyUnicode_FromString(kPassed[(names >> (3 * k)) & 7]));
  }
  const std::size_t required = (shape >> 3) % 5;
  PyObject* out[4];
  const bool ok = tovik::py::parse_args("f", stack.data(), static_cast<Py_ssize_t>(nargs), kwnames,
                                        {"alpha", "beta", "gamma", "delta"}, required, out);
  check(ok == (PyErr_Occurred() == nullptr));
  if (ok) {
    // Every value lands in exactly one slot, each required slot is filled.
    check(nargs <= 4);
    std::size_t filled = 0;
    for (std::size_t i = 0; i < 4; ++i) {
      if (out[i] != nullptr) ++filled;
      if (i < required) check(out[i] != nullptr);
      if (i < nargs) check(out[i] == stack[i]);
    }
    check(filled == stack.size());
    for (std::size_t k = 0; k < nkw; ++k) {
      const char* passed = PyUnicode_AsUTF8(PyTuple_GET_ITEM(kwnames, static_cast<Py_ssize_t>(k)));
      bool found = false;
      for (std::size_t i = 0; i < 4; ++i) {
        if (std::strcmp(kNames[i], passed) == 0) found = out[i] == stack[nargs + k];
      }
      check(found);
    }
  }
  PyErr_Clear();
  Py_XDECREF(kwnames);
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  PyPreConfig pre;
  PyPreConfig_InitIsolatedConfig(&pre);
  pre.allocator = PYMEM_ALLOCATOR_MALLOC;
  check(!PyStatus_Exception(Py_PreInitialize(&pre)));
  PyConfig config;
  PyConfig_InitIsolatedConfig(&config);
  config.site_import = 0;
  config.install_signal_handlers = 0;
  check(!PyStatus_Exception(Py_InitializeFromConfig(&config)));
  PyConfig_Clear(&config);
  g_ns = PyDict_New();
  check(g_ns != nullptr);
  check(PyDict_SetItemString(g_ns, "__builtins__", PyEval_GetBuiltins()) == 0);
  PyObject* r = PyRun_String(kHelpers, Py_file_input, g_ns, g_ns);
  check(r != nullptr);
  Py_DECREF(r);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  Reader in{data, size};
  const char* name = in.byte() & 1 ? "value" : nullptr;
  const std::uint8_t shape = in.byte();
  const std::uint16_t names = static_cast<std::uint16_t>(in.byte() << 8 | in.byte());
  std::vector<PyObject*> stack;
  while (!in.done() && stack.size() < 16) {
    PyObject* v = build_one(in, stack);
    if (v == nullptr) {
      PyErr_Clear();
      continue;
    }
    stack.push_back(v);
  }
  if (!stack.empty()) convert_all(stack.back(), name);
  if (stack.size() <= 4) parse_call(shape, names, stack);
  for (PyObject* v : stack) Py_DECREF(v);
  check(!PyErr_Occurred());
  return 0;
}
