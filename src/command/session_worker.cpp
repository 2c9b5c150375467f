/*
 * The order matters: the three signals are set before main is imported, so a Ctrl-C during that
 * import is already ignored. The result of main's serve_sessions is then handed back unchanged.
 */
#include "command/session_worker.h"

#include "command/import_main.h"
#include "interp/call.h"
#include "interp/constants.h"
#include "interp/error.h"

namespace command {

using namespace interp;

Ref serve_sessions() {
    Ref signal = require(PyImport_ImportModule("signal"));
    Ref ignore = attr(signal, s::SIG_IGN);
    Ref ignored = call(attr(signal, s::signal), attr(signal, s::SIGINT), ignore);
    ignored = call(attr(signal, s::signal), attr(signal, s::SIGHUP), ignore);
    ignored = call(attr(signal, s::signal), attr(signal, s::SIGTERM), attr(signal, s::SIG_DFL));
    Ref main = import_main(s::sessions_only);
    return call(attr(main, s::serve_sessions));
}

} // namespace command
