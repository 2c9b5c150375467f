// serve_sessions(): the sessions of a worker process of a run on local processes
// (run/process_place.h), served until its driver closes its requests. The module is imported for
// sessions only (no run files); the driver's messages come on standard input and the records go
// out on standard output, each a frame (run/frames.h). As Python:
//
//     requests, replies = open(dup(0), "rb"), open(dup(1), "wb")
//     dup2(<os.devnull>, 0); dup2(2, 1)         # whatever prints goes to standard error
//     begin = read_frame(requests)              # {"sessions": N, "rules": {<run options>},
//                                               #  "password"?}
//     rules = read_run_options(begin["rules"]).session; rules.stop = stop
//     rules.parsing = begin["plans"]            # the driver's plans, or None (parse/)
//     if "password" in begin: default_password = begin["password"]
//     with ThreadPoolExecutor(max_workers=begin["sessions"]) as pool:
//         while (message := read_frame(requests)) is not None:
//             match message:
//                 case ["session", index, position, hostname]:   # the inventory's host
//                     pool.submit(session, index, <hosts_config[position], if it is hostname's>)
//                 case ["session", index, None, host]:           # a record the driver holds
//                     pool.submit(session, index, host)
//                 case ["stop"]:
//                     stop.stop_now() if not stop.stopped() else stop.close_again()
//         stop.stop_now()                       # the driver is gone: nothing is recorded
//
//     def session(index, host):                 # on a pool thread
//         record = collect_host_session(host, hostname, rules)    # run/collect_session.h
//         with lock:
//             write_frame(replies, [index, record])   # or [index, None, why] if it cannot go
//
// Returns 0.
#pragma once

#include "interp/ref.h"

namespace run {

[[nodiscard]] interp::Ref serve_sessions();

} // namespace run
