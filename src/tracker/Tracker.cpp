/*
 * Follows one step per channel from start to end. BeginChannelOp arms the time-out and gauge; the
 * step then ends through EndChannelOp, called from outside, by Fail, or by the timer tick when the
 * count reaches zero. Channels count from 1, while m_lastStatus is indexed from 0.
 */
#include "Tracker.h"

#include "GaugeModel.h"
#include "StatusText.h"

namespace corvex {

void Tracker::BeginChannelOp(int channel, std::uint16_t value, bool blockMode) {
    ChannelState& ch = m_state.channel(channel);
    ch.BlockIndex = 0;
    ch.Busy = true;
    m_lastStatus[static_cast<std::size_t>(channel - 1)].reset();
    // The start position is set before the new maximum, so it is held by the previous maximum.
    if (blockMode) {
        ch.BlockCount = value;
        ch.TimeoutTicks = StepTimeoutTicks;
        if (ch.Gauge)
            ch.Gauge->setPosition(3);
    } else {
        // Without block mode, value is both the time-out in ticks and the gauge's maximum: 300
        // waits 3 s and asks for position 300 / 10 + 2 = 32.
        ch.BlockCount = m_state.Setup.FlashSizeKB;
        ch.TimeoutTicks = value;
        if (ch.Gauge)
            ch.Gauge->setPosition(value / 10 + 2);
    }
    if (ch.Gauge) {
        ch.Gauge->setMaximum(value);
        ch.Gauge->setColour(GaugeColour::Blue);
    }
}

void Tracker::EndChannelOp(int channel, bool failed) {
    ChannelState& ch = m_state.channel(channel);
    ch.TimeoutTicks = 0;
    ch.Busy = false;
    // One flag serves all channels, so the end of one stops the advance for the others too.
    m_state.GaugeAutoAdvance = false;
    if (m_showChipSetupPage)
        m_showChipSetupPage();
    if (ch.Gauge) {
        ch.Gauge->setColour(failed ? GaugeColour::Red : GaugeColour::Blue);
        ch.Gauge->fill();
    }
    // Idle is set before m_onEnd runs, so a step begun by that callback is not undone here.
    ch.PendingOp = PendIdle;
    if (m_onEnd)
        m_onEnd(channel, failed);
}

void Tracker::NoteAnswer(int channel, std::uint8_t status) {
    m_lastStatus[static_cast<std::size_t>(channel - 1)] = status;
}

void Tracker::ReportStatus(int channel, std::uint8_t status) {
    NoteAnswer(channel, status);
    if (IsSuccess(status) && m_beep)
        m_beep();
    if (m_state.channel(channel).PendingOp != PendIdle)
        m_log.ChannelMsg(channel, StatusText(channel, status));
}

void Tracker::Fail(int channel, std::uint8_t status) {
    // Must come before EndChannelOp, which makes the channel idle, and an idle channel's status is
    // not logged.
    ReportStatus(channel, status);
    EndChannelOp(channel, true);
}

void Tracker::Timer1Timer() {
    for (int n = 1; n <= ChannelCount; ++n) {
        ChannelState& ch = m_state.channel(n);
        if (!ch.Busy)
            continue;
        --ch.TimeoutTicks;
        if (m_state.GaugeAutoAdvance && ch.Gauge)
            ch.Gauge->setPosition(ch.Gauge->position() + 1);
        if (ch.TimeoutTicks == 0) {
            // Cleared before EndChannelOp, whose callback may read lastStatus and would otherwise
            // find an answer noted earlier in the step.
            m_lastStatus[static_cast<std::size_t>(n - 1)].reset();
            m_log.ChannelMsg(n, QStringLiteral("Operation Time Out!"));
            EndChannelOp(n, true);
        }
    }
}

} // namespace corvex
