#include "devices/device_file.h"

#include "devices/session_events.h"
#include "interp/call.h"
#include "interp/constants.h"
#include "interp/list.h"
#include "interp/names.h"
#include "interp/state.h"
#include "interp/text.h"
#include "interp/with.h"
#include "module/numbered_file.h"

#include <utility>

namespace devices {

using namespace interp;

namespace {

// The hostname as a file-name part that stays inside the results directory: path separators
// and NUL become "_".
Ref file_name_part(PyObject* hostname) {
    Ref name = str(hostname);
    name = require(PyUnicode_Replace(name.get(), s::slash, s::underscore, -1));
    return require(PyUnicode_Replace(name.get(), k::nul, s::underscore, -1));
}

// results_dir/NAME_TIMESTAMP.txt, then NAME_TIMESTAMP_2.txt, ...
Ref output_file_name(PyObject* name_part, long n) {
    Ref file_name = text(name_part, s::underscore, global(s::timestamp), module::numbered_suffix(n),
                         s::dot_txt);
    return method(attr(global(s::os), s::path), s::join, global(s::results_dir), file_name);
}

} // namespace

DeviceFile device_file(PyObject* hostname) {
    Ref name_part = file_name_part(hostname);
    Ref first_name = output_file_name(name_part.get(), 1);
    return DeviceFile{std::move(name_part), std::move(first_name)};
}

void with_device_file(const DeviceFile& names, const std::function<void(PyObject* f)>& body) {
    if (collected_events() != nullptr) {
        collect(list_of(s::file_event));
        body(Py_None);
        return;
    }
    Ref chosen;
    Ref file = module::open_numbered(
        [&](long n) {
            return n == 1 ? Ref::borrow(names.first_name.get())
                          : output_file_name(names.name_part.get(), n);
        },
        [](PyObject* path) { return call(state::open, path, s::x); }, chosen);
    with(file, body);
}

} // namespace devices
