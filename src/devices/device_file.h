// The device's text file under the results directory: "results/" + hostname + "_" + timestamp +
// ".txt", or "_2", "_3", ... before the extension when that name is taken, so that no session
// truncates a file that another one wrote.
#pragma once

#include "interp/ref.h"

#include <functional>

namespace devices {

struct DeviceFile {
    interp::Ref name_part;
    // results_dir/NAME_TIMESTAMP.txt
    interp::Ref first_name;
};

// The names of the file of the device `hostname`; built before the session starts, so that a
// hostname that cannot make one fails before anything is logged.
DeviceFile device_file(PyObject* hostname);

// with <the device's new file> as f: body(f). A session that collects its events
// (devices/session_events.h) collects ["file"] instead and runs body(None): the driver creates
// the file.
void with_device_file(const DeviceFile& names, const std::function<void(PyObject* f)>& body);

} // namespace devices
