// Inventory checks that keep netmiko's sessions from harming what netsweep records or runs: part
// of the check of the connection options at load (inventory/connection_options.h), before any
// device is contacted.
#pragma once

#include "interp/error.h"
#include "interp/ref.h"

#include <functional>

namespace inventory {

using Fail = std::function<void(const interp::Ref& message)>;

// The session logs of the hosts. netmiko opens a `session_log` with mode "w" (unless
// `session_log_file_mode` is "append"), so one that is netsweep's log file, a results CSV file,
// a file in the results directory, or the file of another host (a top-level `session_log` is
// every host's) would destroy records: each such host is an error, naming the hosts.
class SessionLogs {
  public:
    // `merged`: the host's checked connection parameters; `where` names the host in messages.
    void add(PyObject* where, PyObject* merged, const Fail& fail);
    // Reports the files that several hosts share.
    void finish(const Fail& fail) const;

  private:
    // {real path: [where, ...]} of the session logs opened for writing
    interp::Ref writers_ = interp::require(PyDict_New());
};

// With an `ssh_config_file`, netmiko hands the hostname to ssh for a ProxyJump
// ("ssh -F CONFIG -W HOST:PORT JUMP", split like a shell line) and paramiko hands it to the
// config's `Match exec` commands (run by a shell): a hostname holding white space, quotes, any of
// ;|&$<> or backquote, or starting with "-", is an error; so is a config file whose full path
// holds white space, quotes or backslashes, which that command line cannot carry.
//
// check_ssh_config: the hostname of `host`, when `merged` (its checked connection parameters)
// names an ssh_config_file; `where` names the host in messages.
void check_ssh_config(PyObject* host, PyObject* merged, PyObject* where, const Fail& fail);
// check_ssh_config_path: the ssh_config_file of `options`, one source of options (a host's
// `connection_options` or the top-level ones), which `source` names in messages.
void check_ssh_config_path(PyObject* options, const interp::Ref& source, const Fail& fail);

} // namespace inventory
