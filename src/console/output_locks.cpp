#include "console/output_locks.h"

#include "interp/call.h"
#include "interp/constants.h"
#include "interp/names.h"
#include "interp/with.h"

#include <utility>

namespace console {

using namespace interp;

namespace {

void under(const std::vector<Ref>& locks, std::size_t i, const std::function<void()>& body) {
    if (i == locks.size()) {
        body();
        return;
    }
    with(locks[i].get(), [&](PyObject*) { under(locks, i + 1, body); });
}

} // namespace

std::vector<Ref> output_locks(PyObject* console) {
    std::vector<Ref> locks;
    if (Ref lives = optional_attr(console, s::live_stack_attr);
        lives && PyList_Check(lives.get())) {
        Ref snapshot = require(PySequence_List(lives.get()));
        for (Py_ssize_t i = 0; i < PyList_GET_SIZE(snapshot.get()); ++i) {
            if (Ref lock = optional_attr(PyList_GET_ITEM(snapshot.get(), i), s::_lock)) {
                locks.push_back(std::move(lock));
            }
        }
    }
    if (Ref lock = optional_attr(console, s::_lock)) {
        locks.push_back(std::move(lock));
    }
    return locks;
}

void with_output_locks(PyObject* console, const std::function<void()>& body) {
    under(output_locks(console), 0, body);
}

void print_whole(PyObject* console, PyObject* renderable) {
    with_output_locks(console, [&] { Ref ignored = method(console, s::print, renderable); });
}

} // namespace console
