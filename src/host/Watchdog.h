// A last-resort bound on a run. The batch mode's own time-out lives on the event loop and closes
// the program in order (ports closed, message log written); when the loop itself is stuck (a
// blocking call that never returns) that cannot happen, and a script waiting on the program
// would wait for ever. The watchdog is a thread of its own that ends the process once its bound
// has passed, unless it was disarmed first.
#pragma once

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>

namespace corvex {

class Watchdog {
public:
    // After bound, writes line (and a newline) to standard error and ends the process at once
    // with exitCode, without running destructors or exit handlers.
    Watchdog(std::chrono::milliseconds bound, int exitCode, std::string line);
    // Disarms and waits for the thread.
    ~Watchdog();
    Watchdog(const Watchdog&) = delete;
    Watchdog& operator=(const Watchdog&) = delete;

private:
    void Disarm();
    void Watch(std::chrono::steady_clock::time_point deadline);

    const int m_exitCode;
    const std::string m_line;
    std::mutex m_mutex;
    std::condition_variable m_wake;
    bool m_disarmed = false;
    std::thread m_thread;
};

} // namespace corvex
