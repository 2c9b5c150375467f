#include "devices/session_stop.h"

#include "devices/device_time_limit.h"
#include "interp/constants.h"
#include "interp/error.h"

#include <algorithm>

namespace devices {

using namespace interp;

void SessionStop::add(PyObject* watch) {
    // A session that starts after the stop is closed as it starts; one that cannot be is not
    // registered.
    if (stopped_) {
        stop_watched_session(watch);
    }
    watches_.push_back(watch);
}

void SessionStop::remove(PyObject* watch) noexcept {
    watches_.erase(std::remove(watches_.begin(), watches_.end(), watch), watches_.end());
}

void SessionStop::stop_now() {
    stopped_ = true;
    close_again();
}

void SessionStop::close_again() {
    // Closing calls into the packages, where another thread can run and its session end (and
    // remove its watch): the watches of this round are held meanwhile.
    std::vector<Ref> round;
    round.reserve(watches_.size());
    for (PyObject* watch : watches_) {
        round.push_back(Ref::borrow(watch));
    }
    for (const Ref& watch : round) {
        stop_watched_session(watch.get());
    }
}

Ref stop_reason() {
    return require(PyObject_CallOneArg(PyExc_InterruptedError, s::run_stopped_reason));
}

} // namespace devices
