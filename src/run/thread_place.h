// The sessions of a run on threads of this process: a pool of `workers` threads, one session per
// device (run_device_task, run/run_hosts.h). As Python:
//
//     futures = {}                                   # future -> index
//     for index, (host, outcome) in enumerate(zip(hosts, outcomes)):
//         future = executor.submit(task, host, outcome)
//         futures[future] = index
//         future.add_done_callback(done.put)          # done: a queue.SimpleQueue
//
//     def wait(seconds):                             # the ends of the sessions since the last
//         for future in <done.get(timeout=seconds), then all that are on done>:
//             if future in pending:                  # a cancelled one has gone already
//                 pending.remove(future)
//                 ends.ended(futures[future], future.exception())
//
// Withdrawing cancels the futures that have not started; stopping closes the sessions through
// the run's SessionStop (devices/session_stop.h).
#pragma once

#include "devices/session_stop.h"
#include "interp/ref.h"
#include "run/session_place.h"

#include <vector>

namespace run {

class ThreadPlace final : public SessionPlace {
  public:
    // `executor` (a ThreadPoolExecutor) runs `task(host, outcome)` for each of `hosts` and
    // `outcomes` (lists); `stop` closes its sessions.
    ThreadPlace(PyObject* executor, PyObject* task, PyObject* hosts, PyObject* outcomes,
                devices::SessionStop& stop);

    void begin(Ends& ends) override;
    void wait(double seconds, Ends& ends) override;
    [[nodiscard]] bool finished() const override { return pending_.empty(); }
    void withdraw_queued() override;
    [[nodiscard]] Py_ssize_t under_way() const override {
        return static_cast<Py_ssize_t>(pending_.size());
    }
    [[nodiscard]] Py_ssize_t not_started() const override { return cancelled_ + not_submitted_; }
    void stop_now() override { stop_.stop_now(); }
    [[nodiscard]] bool stopped() const override { return stop_.stopped(); }
    void close_again() override { stop_.close_again(); }
    [[nodiscard]] Py_ssize_t running() const override {
        return static_cast<Py_ssize_t>(stop_.running());
    }

  private:
    void take(PyObject* future, Ends& ends);

    PyObject* executor_;
    PyObject* task_;
    PyObject* hosts_;
    PyObject* outcomes_;
    devices::SessionStop& stop_;
    // future -> index
    interp::Ref futures_;
    // The futures whose end has not been seen, in the order of submission.
    std::vector<interp::Ref> pending_;
    // queue.SimpleQueue of the futures done, and its queue.Empty.
    interp::Ref done_;
    interp::Ref empty_;
    Py_ssize_t cancelled_ = 0;
    Py_ssize_t not_submitted_ = 0;
};

} // namespace run
