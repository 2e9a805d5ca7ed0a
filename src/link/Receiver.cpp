// Receive path: gathering chunks, cutting frames, decoding, checking and dispatching packets.
#include "Receiver.h"

#include "Framing.h"
#include "Tracker.h"

#include <algorithm>
#include <cstring>

Q_LOGGING_CATEGORY(lcLinkRx, "corvex.link.rx", QtWarningMsg)

namespace corvex {

namespace {
// Command code of a programmer's unsolicited progress report; it skips the CRC check.
constexpr std::uint8_t ProgressReportCode = 0xFD;
// How much of each packet the trace shows: the header and the first payload bytes.
constexpr std::size_t TraceHeadBytes = 16;
} // namespace

void Receiver::ReceiveData(int channel, std::span<const std::uint8_t> chunk) {
    if (channel < 1 || channel > ChannelCount || chunk.empty())
        return;
    const auto index = static_cast<std::size_t>(channel - 1);
    if (m_inPass[index]) {
        m_deferred[index].insert(m_deferred[index].end(), chunk.begin(), chunk.end());
        return;
    }
    m_inPass[index] = true;
    std::vector<std::uint8_t> pending;
    for (;;) {
        while (!chunk.empty()) {
            const std::size_t count = std::min(chunk.size(), RxChunkMax);
            ReceivePiece(channel, chunk.first(count));
            chunk = chunk.subspan(count);
        }
        if (m_deferred[index].empty())
            break;
        pending.swap(m_deferred[index]);
        m_deferred[index].clear();
        chunk = pending;
    }
    m_inPass[index] = false;
}

void Receiver::ReceivePiece(int channel, std::span<const std::uint8_t> piece) {
    ChannelState& ch = m_state.channel(channel);
    const auto index = static_cast<std::size_t>(channel - 1);
    // Data flowing keeps the channel's time-out alive, busy or not.
    ch.TimeoutTicks = ChunkTimeoutTicks;
    bool reusedEnd = m_keptOpensAtReusedEnd[index] && ch.RxLength == m_keptLength[index];
    if (ch.RxLength > RxDiscardThreshold) {
        qCDebug(lcLinkRx) << "channel" << channel << "discards" << ch.RxLength
                          << "bytes without a frame";
        ch.RxLength = 0;
        reusedEnd = false;
    }
    // RxLength <= RxDiscardThreshold and piece <= RxChunkMax, so this fits RxBuffer.
    std::memcpy(ch.RxBuffer.data() + ch.RxLength, piece.data(), piece.size());
    ch.RxLength = static_cast<std::uint16_t>(ch.RxLength + piece.size());
    ProcessFrames(channel, reusedEnd);
}

void Receiver::ProcessFrames(int channel, bool reusedEnd) {
    ChannelState& ch = m_state.channel(channel);
    const std::uint16_t held = ch.RxLength;
    std::size_t pos = 0;
    std::size_t start = 0;
    std::size_t frameLength = 0;
    for (;;) {
        start = pos;
        if (!ExtractFrame(channel, pos, frameLength))
            break;
        std::size_t packetLength = 0;
        std::size_t remaining = frameLength;
        const std::uint8_t result = SlipDecode(std::span(ch.FrameBuffer.data(), frameLength),
                                               ch.PacketBuffer, packetLength, remaining);
        const bool decoded = result == SlipDecoded;
        if (!decoded || (reusedEnd && !PacketCrcMatches(ch.PacketBuffer, packetLength))) {
            qCDebug(lcLinkRx) << "channel" << channel << "drops a" << (decoded ? "noise" : "bad")
                              << "frame of" << frameLength << "bytes";
            // The closing END of a bad frame may open the next one, so a stray END on the line
            // costs at most the bytes in front of it, never the frame that follows.
            --pos;
            reusedEnd = true;
            continue;
        }
        reusedEnd = false;
        ch.PacketLength = static_cast<std::uint16_t>(packetLength);
        const std::uint8_t command = ch.PacketBuffer[0];
        if (command == ProgressReportCode) {
            qCDebug(lcLinkRx) << "channel" << channel << "progress report," << packetLength
                              << "bytes";
            m_handlers.HandleProgressReport(channel);
        } else {
            const std::uint8_t status = CheckRxPacket(ch.PacketBuffer, packetLength);
            qCDebug(lcLinkRx) << "channel" << channel << "packet of" << packetLength
                              << "bytes, status" << status << "head"
                              << QByteArray(reinterpret_cast<const char*>(ch.PacketBuffer.data()),
                                            static_cast<qsizetype>(std::min<std::size_t>(
                                                packetLength, TraceHeadBytes)))
                                     .toHex(' ');
            if (ch.DeviceFound)
                m_handlers.DispatchAnswer(channel, status);
            else
                m_handlers.HandleProbeAnswer(channel);
        }
        // A handler that starts afresh empties the receive buffer; what was held is then gone.
        if (ch.RxLength != held) {
            const auto index = static_cast<std::size_t>(channel - 1);
            m_keptOpensAtReusedEnd[index] = false;
            m_keptLength[index] = ch.RxLength;
            return;
        }
    }
    KeepRest(channel, start, reusedEnd);
}

void Receiver::KeepRest(int channel, std::size_t start, bool reusedEnd) {
    ChannelState& ch = m_state.channel(channel);
    const auto index = static_cast<std::size_t>(channel - 1);
    const std::uint16_t held = ch.RxLength;
    // Bytes in front of the first END (idle fill, noise) can never belong to a frame. When the
    // last search began at a reused END, that END is the first one kept.
    const std::uint8_t* base = ch.RxBuffer.data();
    const auto* end = static_cast<const std::uint8_t*>(
        start < held ? std::memchr(base + start, SlipEnd, held - start) : nullptr);
    if (!end) {
        ch.RxLength = 0;
        m_keptOpensAtReusedEnd[index] = false;
        m_keptLength[index] = 0;
        return;
    }
    const auto from = static_cast<std::size_t>(end - base);
    const std::size_t rest = held - from;
    if (from > 0)
        std::memmove(ch.RxBuffer.data(), base + from, rest);
    ch.RxLength = static_cast<std::uint16_t>(rest);
    m_keptOpensAtReusedEnd[index] = reusedEnd;
    m_keptLength[index] = ch.RxLength;
}

bool Receiver::ExtractFrame(int channel, std::size_t& pos, std::size_t& frameLength) {
    ChannelState& ch = m_state.channel(channel);
    frameLength = 0;
    const std::size_t held = std::min<std::size_t>(ch.RxLength, ch.RxBuffer.size());
    if (pos >= held)
        return false;
    const std::uint8_t* base = ch.RxBuffer.data();
    const auto* open =
        static_cast<const std::uint8_t*>(std::memchr(base + pos, SlipEnd, held - pos));
    if (!open) {
        pos = held;
        return false;
    }
    const auto begin = static_cast<std::size_t>(open - base);
    const auto* close =
        static_cast<const std::uint8_t*>(std::memchr(open + 1, SlipEnd, held - begin - 1));
    if (!close) {
        pos = held;
        return false;
    }
    const auto last = static_cast<std::size_t>(close - base);
    frameLength = last - begin + 1;
    // FrameBuffer is as large as RxBuffer, so any frame held fits.
    std::memcpy(ch.FrameBuffer.data(), open, frameLength);
    pos = last + 1;
    return true;
}

} // namespace corvex
