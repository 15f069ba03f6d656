// flow_start, flow_read, flow_halt.
#include "lib/ops.hpp"
#include "platform/python/args.hpp"

namespace tovik::lib {
namespace {

using py::OpResult;
using Lists = std::vector<std::vector<py::Bytes>>;

// Shared body of flow_start, flow_read and flow_halt: `which` picks the queue's flow script and
// `name` only labels argument errors. Both `flow_id` and `args` are required.
PyObject* flow_call(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames, const char* name,
                    queue::Queue::FlowScript which) {
  PyObject* a[2];
  if (!py::parse_args(name, args, nargs, kwnames, {"flow_id", "args"}, 2, a)) return nullptr;
  auto id = py::to_str(a[0], "flow_id");
  if (!id) return nullptr;
  // Lists and tuples are used as they are and other iterables are copied; a non-iterable raises
  // TypeError with this message.
  py::Ref seq = py::Ref::steal(PySequence_Fast(a[1], "args must be a sequence of str or bytes"));
  if (!seq) return nullptr;
  std::vector<std::string> words;
  const Py_ssize_t n = PySequence_Fast_GET_SIZE(seq.get());
  words.reserve(static_cast<std::size_t>(n));
  for (Py_ssize_t i = 0; i < n; ++i) {
    PyObject* item = PySequence_Fast_GET_ITEM(seq.get(), i);
    // str items go through to_str and every other item through to_bytes; the first item that fails
    // returns null with its error set.
    auto word = PyUnicode_Check(item) ? py::to_str(item, "args") : py::to_bytes(item, "args");
    if (!word) return nullptr;
    words.push_back(std::move(*word));
  }
  Core& core = core_of(self);
  return spawn_with_conn(core, [q = core.queue, which, id = std::move(*id), words = std::move(words)](
                                   const redis::Connection& conn) -> asio::awaitable<OpResult<Lists>> {
    // The reply is a list of lists of strings; each string becomes bytes and the nesting is kept,
    // e.g. [["a"]] becomes [[b"a"]].
    auto calling = q->flow_call(conn, which, id, words);
    auto r = co_await std::move(calling);
    if (!r) co_return fail(std::move(r).error());
    Lists out;
    out.reserve(r->size());
    for (auto& list : *r) {
      auto& o = out.emplace_back();
      o.reserve(list.size());
      for (auto& s : list) o.push_back(py::Bytes{std::move(s)});
    }
    co_return out;
  });
}

// flow_start, flow_read and flow_halt differ only in the name and the script they pass.
PyObject* flow_start(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return flow_call(self, args, nargs, kwnames, "flow_start", queue::Queue::FlowScript::Start);
}

PyObject* flow_read(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return flow_call(self, args, nargs, kwnames, "flow_read", queue::Queue::FlowScript::Read);
}

PyObject* flow_halt(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return flow_call(self, args, nargs, kwnames, "flow_halt", queue::Queue::FlowScript::Halt);
}

}  // namespace

PyMethodDef kWorkflowMethods[] = {
    {"flow_start", TOVIK_PY_METHOD(flow_start), METH_FASTCALL | METH_KEYWORDS,
     "flow_start($self, flow_id, args)\n--\n\nEnqueues a workflow (flow_start.lua); `[[id]]` when an id is taken."},
    {"flow_read", TOVIK_PY_METHOD(flow_read), METH_FASTCALL | METH_KEYWORDS,
     "flow_read($self, flow_id, args)\n--\n\nA workflow's record and results (flow_read.lua), one list per request."},
    {"flow_halt", TOVIK_PY_METHOD(flow_halt), METH_FASTCALL | METH_KEYWORDS,
     "flow_halt($self, flow_id, args)\n--\n\nStops a workflow at a dead job whose dead letter is gone (flow_halt.lua)."},
    {nullptr, nullptr, 0, nullptr},
};

}  // namespace tovik::lib
