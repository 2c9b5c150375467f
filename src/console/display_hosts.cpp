// display_hosts(hosts): prints the numbered "Available Devices" table. As Python:
//
//     def display_hosts(hosts):
//         table = <device table "Available Devices" of hosts>
//         console.print(table)
//
// The table is printed only once every row is built, so a failing host prints nothing at all.
#include "console/display_hosts.h"
#include "console/device_table.h"
#include "interp/call.h"
#include "interp/constants.h"
#include "interp/names.h"

namespace console {

using namespace interp;

Ref display_hosts(PyObject* hosts) {
    Ref table = device_table(s::Available_Devices, hosts);
    Ref ignored = method(global(s::console), s::print, table);
    return Ref::borrow(Py_None);
}

} // namespace console
