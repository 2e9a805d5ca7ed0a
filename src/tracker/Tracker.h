// Per-channel operation tracking: arming a step, ending it with a blue or red gauge, the status
// texts, and the 10 ms tick that counts every busy channel's time-out down.
#pragma once

#include "ChannelState.h"
#include "MessageLog.h"

#include <array>
#include <functional>
#include <optional>

namespace corvex {

// Time-outs, in ticks of the 10 ms timer.
inline constexpr std::uint16_t StepTimeoutTicks = 500;   // a step waits 5 s for its answer
inline constexpr std::uint16_t ChunkTimeoutTicks = 1000; // reload on every received chunk
inline constexpr std::uint16_t ReadInfoTimeoutTicks = 300;
inline constexpr int TimerIntervalMs = 10;

class Tracker {
public:
    Tracker(HostState& state, MessageLog& log) : m_state(state), m_log(log) {}

    // Called on every end (the window brings its "Chip Setup" page to the front).
    void setShowChipSetupPage(std::function<void()> f) { m_showChipSetupPage = std::move(f); }
    // The system's default message sound.
    void setBeep(std::function<void()> f) { m_beep = std::move(f); }
    // Told of every end of a channel's operation (after the gauge shows it).
    void setOnEnd(std::function<void(int channel, bool failed)> f) { m_onEnd = std::move(f); }

    void BeginChannelOp(int channel, std::uint16_t value, bool blockMode);
    void EndChannelOp(int channel, bool failed);
    void ReportStatus(int channel, std::uint8_t status);
    // ReportStatus, then EndChannelOp as failed.
    void Fail(int channel, std::uint8_t status);
    void Timer1Timer();

    // The programmer's answer to the channel's current step, as the receive path took it; kept
    // (with the code ReportStatus shows) for those who record how an operation ended.
    void NoteAnswer(int channel, std::uint8_t status);
    // The status code behind the channel's last end: the last code reported or answered since
    // its step began; none after a time-out, which no programmer answered.
    std::optional<std::uint8_t> lastStatus(int channel) const {
        return m_lastStatus[static_cast<std::size_t>(channel - 1)];
    }

private:
    HostState& m_state;
    MessageLog& m_log;
    std::function<void()> m_showChipSetupPage;
    std::function<void()> m_beep;
    std::function<void(int, bool)> m_onEnd;
    std::array<std::optional<std::uint8_t>, ChannelCount> m_lastStatus{};
};

} // namespace corvex
