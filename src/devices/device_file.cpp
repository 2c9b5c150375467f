/*
 * Fixes a device's file names ahead of its session and later runs the session's body with the file
 * open. with_device_file only borrows the names that device_file made, and takes another path when
 * the thread's events are being collected.
 */
#include "devices/device_file.h"

#include "devices/session_events.h"
#include "interp/call.h"
#include "interp/constants.h"
#include "interp/list.h"
#include "interp/names.h"
#include "interp/state.h"
#include "interp/text.h"
#include "interp/with.h"
#include "records/file_names.h"
#include "records/numbered_file.h"

#include <utility>

namespace devices {

using namespace interp;

DeviceFile device_file(PyObject* hostname) {
    Ref name_part = records::device_file_name_part(hostname);
    Ref first_name = records::device_file_name(name_part.get(), 1);
    return DeviceFile{std::move(name_part), std::move(first_name)};
}

void with_device_file(const DeviceFile& names, const std::function<void(PyObject* f)>& body) {
    if (collected_events() != nullptr) {
        collect(list_of(s::file_event));
        body(Py_None);
        return;
    }
    Ref chosen;
    // Opening in mode "x" fails on an existing file instead of truncating it. Number 1 uses the
    // name already built; later numbers are built from name_part only when asked for.
    Ref file = records::open_numbered(
        [&](long n) {
            return n == 1 ? Ref::borrow(names.first_name.get())
                          : records::device_file_name(names.name_part.get(), n);
        },
        [](PyObject* path) { return call(state::open, path, s::x); }, chosen);
    with(file, body);
}

} // namespace devices
