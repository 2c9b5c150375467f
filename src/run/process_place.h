// The sessions of a run on local worker processes (the run option "processes", the command's
// --processes N): each worker is this same installation started afresh, reading the same
// config.yaml for sessions only (command/session_worker.cpp), and runs up to `workers` sessions
// at once on threads of its own, collecting what each session would record
// (devices/session_events.h). This process, the driver, sends the devices out and replays each
// record as it comes (devices/replay_session.h): one CSV file, one results/ directory, one log
// with the workers' times, as a local run makes them. As Python:
//
//     workers = [Popen([sys.executable, "-P", "-c", WORKER], stdin=PIPE, stdout=PIPE,
//                      process_group=0) for _ in range(processes)]   # Ctrl-C reaches the driver
//     for w in workers:
//         write_frame(w.stdin, {"sessions": workers_per_process,
//                               "rules": {**options_as_given, "outcomes": <left out>},
//                               "plans": parsing,    # the run's, read once here (or None)
//                               **({"password": default_password} if <replaced> else {})})
//         Thread(target=read_news, args=(w.stdout, w, news), daemon=True).start()
//     queue = deque(range(len(hosts)))
//     fill()   # each device to the worker with the fewest sessions, none beyond its sessions
//
//     def fill():
//         while queue and (w := min(live workers, key=sessions)).sessions < workers_per_process:
//             i = queue.popleft()
//             write_frame(w.stdin, ["session", i, <position in hosts_config>, hostname])
//             w.sessions.add(i)
//
//     def take(worker, message):                     # what news.get() brought
//         if message is None:                        # the worker died (or broke its pipe)
//             for i in worker.sessions:
//                 if i in ran_on_a_dead_worker or withdrawn:
//                     fail(i, f"the worker process running it died ({how})")
//                 else:
//                     ran_on_a_dead_worker.add(i); queue.appendleft(i)   # once more, elsewhere
//             <start a replacement while there is work and replacements are left>
//         else:
//             i, record = message
//             worker.sessions.remove(i)
//             fill()                                 # the next session before the recording
//             replay_session({"host": hosts[i]["hostname"], ...}, record["events"])
//             outcomes[i].update(record["outcome"])
//             ends.ended(i, None)
//
// The driver holds the queue, so a worker has only sessions that have started: withdrawing them
// is not sending them, and stopping them is the message ["stop"], which closes a worker's
// sessions at once (devices/session_stop.h). The pipes carry the devices by their position in
// the inventory that both read; only a password that replaced the inventory's (--ask-pass,
// NETSWEEP_PASSWORD), which the driver holds, goes with them, and a host record that is not in
// the inventory (a host program's own) goes whole. The recording, panels included, is the
// driver's: the workers' cores run the sessions alone.
#pragma once

#include "interp/ref.h"
#include "run/run_options.h"
#include "run/session_place.h"

#include <chrono>
#include <map>
#include <set>
#include <vector>

namespace run {

class ProcessPlace final : public SessionPlace {
  public:
    // `parsing`: the run's plans (parse/run_parsing.h), or null; the workers parse with them.
    ProcessPlace(PyObject* hosts, PyObject* outcomes, const RunOptions& options, PyObject* parsing);
    ProcessPlace(const ProcessPlace&) = delete;
    ProcessPlace& operator=(const ProcessPlace&) = delete;
    ~ProcessPlace() = default;

    void begin(Ends& ends) override;
    void wait(double seconds, Ends& ends) override;
    [[nodiscard]] bool finished() const override { return queue_.empty() && under_way() == 0; }
    void withdraw_queued() override;
    [[nodiscard]] Py_ssize_t under_way() const override;
    [[nodiscard]] Py_ssize_t not_started() const override { return not_started_; }
    void stop_now() override;
    [[nodiscard]] bool stopped() const override { return stopped_; }
    void close_again() override;
    [[nodiscard]] Py_ssize_t running() const override { return under_way(); }

    // Ends the worker processes: their requests closed (a worker then closes the sessions it
    // still has and leaves), each waited for a few seconds and then killed, their readers
    // joined. Errors on the way are left out: the workers are going anyway.
    void close() noexcept;

  private:
    using Clock = std::chrono::steady_clock;

    struct Worker {
        interp::Ref process;
        interp::Ref input;
        interp::Ref reader;
        std::set<Py_ssize_t> sessions;
        bool alive = true;
    };

    void spawn();
    void fill();
    void send(Worker& worker, PyObject* message);
    void take(PyObject* news, Ends& ends);
    void record(Worker& worker, PyObject* message, Ends& ends);
    void died(Worker& worker, Ends& ends);
    void fail(Py_ssize_t index, PyObject* reason, Ends& ends);
    [[nodiscard]] interp::Ref session_message(Py_ssize_t index);

    PyObject* hosts_;
    PyObject* outcomes_;
    long processes_;
    long sessions_;
    interp::Ref begin_message_;
    // id(host record) -> its position in hosts_config.
    interp::Ref positions_;
    // queue.SimpleQueue of (worker number, message or None), and its queue.Empty.
    interp::Ref news_;
    interp::Ref empty_;
    interp::Ref read_news_;
    std::vector<Worker> workers_;
    // The devices still to send, the next one last (a device run again goes last, to go next).
    std::vector<Py_ssize_t> queue_;
    std::set<Py_ssize_t> ran_on_a_dead_worker_;
    std::map<Py_ssize_t, Clock::time_point> sent_;
    long replacements_ = 0;
    bool withdrawn_ = false;
    bool stopped_ = false;
    Py_ssize_t not_started_ = 0;
};

} // namespace run
