#include "Watchdog.h"

#include <cstdio>
#include <cstdlib>

#if defined(__unix__)
#include <unistd.h>
#endif

namespace corvex {

Watchdog::Watchdog(std::chrono::milliseconds bound, int exitCode, std::string line, Ending ending)
    : m_exitCode(exitCode), m_line(std::move(line)), m_ending(std::move(ending)) {
    const auto deadline = std::chrono::steady_clock::now() + bound;
    m_thread = std::thread([this, deadline] { Watch(deadline); });
}

Watchdog::~Watchdog() {
    Disarm();
    if (m_thread.joinable())
        m_thread.join();
}

void Watchdog::setLastWords(std::function<void()> words) {
    const std::lock_guard lock(m_wordsMutex);
    m_words = std::move(words);
}

void Watchdog::Disarm() {
    {
        const std::lock_guard lock(m_mutex);
        m_disarmed = true;
    }
    m_wake.notify_all();
}

void Watchdog::Watch(std::chrono::steady_clock::time_point deadline) {
    std::unique_lock lock(m_mutex);
    if (m_wake.wait_until(lock, deadline, [this] { return m_disarmed; }))
        return;
    const std::string text = m_line + '\n';
#if defined(__unix__)
    // Straight to the descriptor: the stuck thread may hold the lock of stdio's stream.
    [[maybe_unused]] const auto written = ::write(2, text.data(), text.size());
#else
    std::fputs(text.c_str(), stderr);
    std::fflush(stderr);
#endif
    lock.unlock();
    {
        const std::lock_guard words(m_wordsMutex);
        if (m_words)
            m_words();
    }
    if (m_ending) {
        m_ending(m_exitCode);
        return;
    }
    // The main thread is stuck somewhere unknown; running destructors or exit handlers from
    // here could block on it as well.
    std::_Exit(m_exitCode);
}

} // namespace corvex
