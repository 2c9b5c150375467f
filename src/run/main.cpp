// main(): one run, from the device table to the completion message. As Python:
//
//     def main():
//         display_hosts(hosts_config)
//         selected_hosts = get_user_selection(hosts_config)
//         run_hosts(selected_hosts)  # the run path, with every default (run/run_hosts.h)
//
// The `netsweep` command runs the same path, with the devices and options of its command line.
#include "run/main.h"

#include "interp/call.h"
#include "interp/constants.h"
#include "interp/names.h"
#include "run/run_hosts.h"

namespace run {

using namespace interp;

Ref main() {
    Ref ignored = call(global(s::display_hosts), global(s::hosts_config));
    Ref selected_hosts = call(global(s::get_user_selection), global(s::hosts_config));
    ignored = run_hosts(selected_hosts.get(), default_run_options());
    return Ref::borrow(Py_None);
}

} // namespace run
