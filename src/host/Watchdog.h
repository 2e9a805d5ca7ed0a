// A last-resort bound on a run. The batch mode's own time-out lives on the event loop and closes
// the program in order (ports closed, message log written); when the loop itself is stuck (a
// blocking call that never returns) that cannot happen, and a script waiting on the program
// would wait for ever. The watchdog is a thread of its own that ends the process once its bound
// has passed, unless it was disarmed first; what is still to be said about the chips at work
// (LastWords) is said from that thread just before.
#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <string>
#include <thread>

namespace corvex {

class Watchdog {
public:
    // How the process ends; by default at once (std::_Exit), without running destructors or
    // exit handlers. Tests that watch the last words end it their own way.
    using Ending = std::function<void(int exitCode)>;

    // After bound, writes line (and a newline) to standard error, runs the last words and ends
    // the process with exitCode.
    Watchdog(std::chrono::milliseconds bound, int exitCode, std::string line, Ending ending = {});
    // Disarms and waits for the thread.
    ~Watchdog();
    Watchdog(const Watchdog&) = delete;
    Watchdog& operator=(const Watchdog&) = delete;

    // What runs on the watchdog's thread after its line, before the process ends; it must keep
    // within a bound of its own. Setting other words (or none) waits while they run, so that
    // whatever they reach outlives them.
    void setLastWords(std::function<void()> words);

private:
    void Disarm();
    void Watch(std::chrono::steady_clock::time_point deadline);

    const int m_exitCode;
    const std::string m_line;
    const Ending m_ending;
    std::mutex m_mutex;
    std::condition_variable m_wake;
    bool m_disarmed = false;
    std::mutex m_wordsMutex;
    std::function<void()> m_words;
    std::thread m_thread;
};

} // namespace corvex
