/*
 * Builds the host's packets in the channel's own PacketBuffer and writes them to its port. A send
 * method puts down the header, then the payload (configuration block, image block, both, or the
 * setup block), and hands the length to SendPacket, which appends the CRC, frames the result and
 * writes it. Values come from the shared setup and images, with a channel's own patch bytes laid
 * over them. The buffer also receives answers, so building a packet destroys the answer held
 * there.
 */
#include "Packets.h"

#include "Framing.h"
#include "ProgramSettings.h"
#include "SerialPort.h"

#include <QLoggingCategory>
#include <QRegularExpression>
#include <QStringList>
#include <algorithm>
#include <cstring>
#include <optional>

Q_LOGGING_CATEGORY(lcProtocolTx, "corvex.protocol.tx", QtWarningMsg)

namespace corvex {

namespace {

// Numbers go out low byte first: 0x1234 is written as 0x34, 0x12.
void Put16(std::uint8_t* at, std::uint16_t value) {
    at[0] = static_cast<std::uint8_t>(value);
    at[1] = static_cast<std::uint8_t>(value >> 8);
}

void Put32(std::uint8_t* at, std::uint32_t value) {
    for (int i = 0; i < 4; ++i)
        at[i] = static_cast<std::uint8_t>(value >> (8 * i));
}

// Adds the bytes modulo 65,536; the cast drops the carry at every step.
std::uint16_t Sum16(const std::uint8_t* data, std::size_t count) {
    std::uint16_t sum = 0;
    for (std::size_t i = 0; i < count; ++i)
        sum = static_cast<std::uint16_t>(sum + data[i]);
    return sum;
}

// The setup block's two text fields: the text padded with zeros, "?" when empty.
void PutSetupText(std::uint8_t* at, std::size_t size, const std::string& text) {
    std::memset(at, 0, size);
    // A longer text is cut to the field. One that fills the field exactly has no zero behind it.
    const std::size_t length = std::min(text.size(), size);
    if (length == 0)
        at[0] = '?';
    else
        std::memcpy(at, text.data(), length);
}

// Payloads start right behind the 8-byte header. In the setup block the 4-byte tag comes first,
// which moves the configuration to 12.
constexpr std::uint16_t ChipConfigOffset = 8;
constexpr std::uint16_t ImageBlockOffset = ChipConfigOffset + ChipConfigBlockSize;
constexpr std::uint16_t SetupConfigOffset = 12;
// Where the configuration block carries the main image's checksums.
constexpr std::size_t ConfigMainCrc = 32;
// Counted from the start of the configuration block, not of the packet.
constexpr std::size_t ConfigMainSum = 34;
constexpr char SetupTag[4] = {'Q', 'L', 'D', 'N'};

} // namespace

namespace {

const QString GuardValueKey = QStringLiteral("GuardValue");
const QString ScrambleWordKey = QStringLiteral("ScrambleWord");
constexpr std::size_t GuardLetters = 4;
constexpr std::uint8_t GuardLastAbove = 0x7F;

// The five guard bytes of a text of ten hex digits, or nothing when the text is of the wrong
// shape. The hex parser alone would skip stray characters and take a cut-down value.
std::optional<std::array<std::uint8_t, GuardValueSize>> ParseGuard(const QString& text) {
    static const QRegularExpression shape(QStringLiteral("^[0-9A-Fa-f]{10}$"));
    if (!shape.match(text).hasMatch())
        return std::nullopt;
    const QByteArray bytes = QByteArray::fromHex(text.toLatin1());
    std::array<std::uint8_t, GuardValueSize> guard{};
    // The shape test above guarantees ten digits and so five bytes, which keeps this copy inside
    // the array.
    std::copy(bytes.begin(), bytes.end(), guard.begin());
    // Example: 4142434480 passes, being the letters A to D and then 0x80. With 7F as the last byte
    // it is refused.
    for (std::size_t i = 0; i < GuardLetters; ++i) {
        if (guard[i] < 'A' || guard[i] > 'Z')
            return std::nullopt;
    }
    if (guard[GuardLetters] <= GuardLastAbove)
        return std::nullopt;
    return guard;
}

std::optional<std::uint16_t> ParseScrambleWord(const QString& text) {
    static const QRegularExpression shape(QStringLiteral("^[0-9A-Fa-f]{1,4}$"));
    if (!shape.match(text).hasMatch())
        return std::nullopt;
    // Four digits at most always fit 16 bits, so neither a range check nor a conversion flag is
    // needed. "1F" gives 0x001F.
    return static_cast<std::uint16_t>(text.toUInt(nullptr, 16));
}

} // namespace

// Starts from the defaults and replaces a key only when its setting exists and has the right
// shape. The two are judged separately, so one bad setting does not discard the other. A missing
// setting is no problem; problem may be null, and is cleared when nothing is wrong.
ProtocolKeys ProtocolKeys::FromSettings(QString* problem) {
    ProtocolKeys keys;
    const auto settings = ProgramSettings();
    settings->beginGroup(QStringLiteral("Protocol"));
    QStringList wrong;
    if (settings->contains(GuardValueKey)) {
        const QString text = settings->value(GuardValueKey).toString();
        if (const auto guard = ParseGuard(text))
            keys.GuardValue = *guard;
        else
            wrong << QStringLiteral("GuardValue \"%1\" (ten hex digits: four ASCII capitals, "
                                    "then a byte above 7F)")
                         .arg(text);
    }
    if (settings->contains(ScrambleWordKey)) {
        const QString text = settings->value(ScrambleWordKey).toString();
        if (const auto word = ParseScrambleWord(text))
            keys.ScrambleWord = *word;
        else
            wrong << QStringLiteral("ScrambleWord \"%1\" (one to four hex digits)").arg(text);
    }
    if (problem) {
        problem->clear();
        if (!wrong.isEmpty())
            *problem = QStringLiteral("[Protocol] setting of the wrong shape, the default is "
                                      "used instead: %1.")
                           .arg(wrong.join(QStringLiteral("; ")));
    }
    return keys;
}

std::array<std::uint8_t, ChipConfigBlockSize> ChipConfigBlock(const SetupValues& s,
                                                              Random& random) {
    // Zeroed first, so offsets that get no value below, such as 17 or 40 to 47, go out as 0.
    std::array<std::uint8_t, ChipConfigBlockSize> b{};
    std::uint8_t* p = b.data();
    p[0] = 0;
    std::copy(s.ChipCode.begin(), s.ChipCode.end(), p + 1);
    // This byte and the word at 6 are drawn anew on each call, so two blocks made from the same
    // setup will usually differ.
    p[4] = random.Byte();
    p[5] = s.AutoDetect;
    Put16(p + 6, random.Word());
    Put16(p + 10, s.FlashSizeKB);
    Put16(p + 12, s.EepSize);
    Put16(p + 14, s.GeometryA);
    p[16] = s.OptionFlags;
    p[18] = s.SignalFlags;
    p[19] = s.EepMode;
    p[20] = s.ProtectionMode;
    Put16(p + 24, s.GeometryB);
    Put32(p + 26, s.ChipStartAddress);
    Put16(p + ConfigMainCrc, s.MainCrc);
    Put16(p + ConfigMainSum, s.MainSum);
    Put16(p + 36, s.EepCrc);
    Put16(p + 38, s.EepAcc);
    p[48] = s.InTime;
    p[49] = s.OffTime;
    p[50] = s.PowerOnTime;
    p[51] = 2;
    p[52] = s.ConstByte52;
    p[53] = s.ProtectFlags;
    Put32(p + 54, s.EepStartAddress);
    std::copy(s.Password.begin(), s.Password.end(), p + 64);
    return b;
}

// Fills the 8 header bytes: command at 0, parameter at 1, chip code from 3, payload length at 6.
// The length counts the payload only, without header or CRC, and must match what the caller puts
// behind it.
void PacketBuilder::PutHeader(int channel, std::uint8_t command, std::uint16_t parameter,
                              std::uint16_t payloadLength) {
    std::uint8_t* p = m_state.channel(channel).PacketBuffer.data();
    p[0] = command;
    Put16(p + 1, parameter);
    std::copy(m_state.Setup.ChipCode.begin(), m_state.Setup.ChipCode.end(), p + 3);
    Put16(p + 6, payloadLength);
}

void PacketBuilder::PutConfigBlock(int channel, std::uint16_t offset) {
    ChannelState& ch = m_state.channel(channel);
    const auto block = ChipConfigBlock(m_state.Setup, m_random);
    std::copy(block.begin(), block.end(), ch.PacketBuffer.begin() + offset);
    // A channel with bytes of its own is told the checksums of those bytes: its verify then
    // checks its own serial number as well.
    if (ch.Patch.active()) {
        // Changes the packet's copy only, so the shared setup keeps the image's own checksums for
        // the other channels. In the setup block, where the offset is 12, the CRC lands at 44 and
        // the sum at 46.
        Put16(ch.PacketBuffer.data() + offset + ConfigMainCrc, ch.Patch.mainCrc);
        Put16(ch.PacketBuffer.data() + offset + ConfigMainSum, ch.Patch.mainSum);
    }
}

// The length covers header and payload and must not be 0. The buffer needs two more bytes for the
// CRC: a length of 8 puts the CRC of bytes 0 to 7 at 8 and 9, and 10 bytes are framed. Returns
// false when the channel has no port or the write fails.
bool PacketBuilder::SendPacket(int channel, std::uint16_t length) {
    ChannelState& ch = m_state.channel(channel);
    std::uint8_t* p = ch.PacketBuffer.data();
    Put16(p + length, CalcCrc16(ch.PacketBuffer, 0, length - 1u));
    const std::size_t frameLength =
        SlipEncode(std::span<const std::uint8_t>(p, length + 2u), ch.TxFrame);
    qCDebug(lcProtocolTx) << "channel" << channel << "sends command" << Qt::hex << p[0]
                          << "parameter" << (p[1] | (p[2] << 8)) << Qt::dec << length + 2u
                          << "bytes," << frameLength << "framed";
    if (!ch.Port)
        return false;
    return ch.Port->write(std::span<const std::uint8_t>(ch.TxFrame.data(), frameLength));
}

bool PacketBuilder::SendShortCmd(int channel, std::uint8_t command, std::uint16_t parameter) {
    PutHeader(channel, command, parameter, 0);
    return SendPacket(channel, 8);
}

// Does not use PutHeader: the guard value takes bytes 1 to 5, where other packets carry the
// parameter and chip code. The two payload bytes are written as 0 explicitly because the buffer
// still holds an earlier packet.
bool PacketBuilder::SendGuardedCmd(int channel, std::uint8_t command) {
    std::uint8_t* p = m_state.channel(channel).PacketBuffer.data();
    p[0] = command;
    std::copy(m_keys.GuardValue.begin(), m_keys.GuardValue.end(), p + 1);
    Put16(p + 6, 2);
    p[8] = 0;
    p[9] = 0;
    return SendPacket(channel, 10);
}

// The parameter is an operation code for chip commands and a block index for reads; the payload is
// the configuration block either way.
bool PacketBuilder::SendConfigCmd(int channel, std::uint8_t command, std::uint16_t parameter) {
    PutHeader(channel, command, parameter, ChipConfigBlockSize);
    PutConfigBlock(channel, ChipConfigOffset);
    return SendPacket(channel, ChipConfigOffset + ChipConfigBlockSize);
}

namespace {
// Main-image blocks count from the main data base address rounded down to 16 bytes.
std::size_t MainBlockStart(const SetupValues& s, std::uint16_t block) {
    return (s.MainDataBaseAddress & ~0xFu) + block * std::size_t{1024};
}

void CopyBlock(std::uint8_t* to, std::span<const std::uint8_t> image, std::size_t start) {
    // Block parameters stay inside the images; past the end a block reads as unprogrammed.
    const std::size_t available = start < image.size() ? image.size() - start : 0;
    // An image of 10,240 bytes read from 8,192 has 2,048 left: those are copied and the other
    // 2,048 bytes become 0xFF. From past the end the count is 0 and the whole block is 0xFF.
    const std::size_t count = std::min(available, ImageBlockSize);
    if (count)
        std::memcpy(to, image.data() + start, count);
    std::memset(to + count, 0xFF, ImageBlockSize - count);
}
} // namespace

void PacketBuilder::PutMainBlock(int channel, std::size_t offset, std::uint16_t block) {
    ChannelState& ch = m_state.channel(channel);
    const std::size_t start = MainBlockStart(m_state.Setup, block);
    // The image goes in first and the channel's own bytes over it; the other way round the image
    // would wipe them out. Only the packet changes, so the channels can share one image.
    CopyBlock(ch.PacketBuffer.data() + offset, m_images.main(), start);
    ch.Patch.LayOver(std::span(ch.PacketBuffer.data() + offset, ImageBlockSize), start);
}

bool PacketBuilder::SendMainData(int channel, std::uint8_t command, std::uint16_t block) {
    PutHeader(channel, command, block, ImageBlockSize);
    PutMainBlock(channel, ChipConfigOffset, block);
    return SendPacket(channel, ChipConfigOffset + ImageBlockSize);
}

bool PacketBuilder::SendEepData(int channel, std::uint16_t block) {
    PutHeader(channel, CmdEepData, block, ImageBlockSize);
    CopyBlock(m_state.channel(channel).PacketBuffer.data() + ChipConfigOffset, m_images.eep(),
              block * std::size_t{1024});
    return SendPacket(channel, ChipConfigOffset + ImageBlockSize);
}

// Sends configuration and data together, so the payload length is the sum of both and the image
// block starts behind the configuration.
bool PacketBuilder::SendProgData(int channel, std::uint8_t command, std::uint16_t block) {
    PutHeader(channel, command, block, ChipConfigBlockSize + ImageBlockSize);
    PutConfigBlock(channel, ChipConfigOffset);
    PutMainBlock(channel, ImageBlockOffset, block);
    return SendPacket(channel, ImageBlockOffset + ImageBlockSize);
}

// Laid out like a programming packet, but with the EEP image, which gets no channel bytes laid
// over it.
bool PacketBuilder::SendEepWriteData(int channel, std::uint16_t block) {
    PutHeader(channel, CmdEepWriteData, block, ChipConfigBlockSize + ImageBlockSize);
    PutConfigBlock(channel, ChipConfigOffset);
    CopyBlock(m_state.channel(channel).PacketBuffer.data() + ImageBlockOffset, m_images.eep(),
              block * std::size_t{1024});
    return SendPacket(channel, ImageBlockOffset + ImageBlockSize);
}

// The block is already scrambled when SendPacket computes the packet's CRC, so that CRC covers the
// bytes as they are sent.
bool PacketBuilder::SendSetupBlock(int channel, std::uint16_t parameter) {
    SetupBlock(channel, parameter);
    return SendPacket(channel, static_cast<std::uint16_t>(8 + SetupPayloadSize));
}

// The order of the steps counts: later writes replace parts of earlier ones, the inner checksums
// need their ranges finished, and the scrambling comes last.
void PacketBuilder::SetupBlock(int channel, std::uint16_t parameter) {
    SetupValues& s = m_state.Setup;
    std::uint8_t* p = m_state.channel(channel).PacketBuffer.data();
    PutHeader(channel, CmdSetup, parameter, SetupPayloadSize);
    std::memcpy(p + 8, SetupTag, sizeof SetupTag);
    // Must come before the filler that follows: the password, at 64 in the configuration, lands at
    // 76 and is overwritten there. The serial number fields from 92 on are then written over the
    // filler in turn.
    PutConfigBlock(channel, SetupConfigOffset);
    // The password row never goes out in the setup block.
    for (int i = 76; i <= 101; ++i)
        p[i] = m_random.Byte();
    // Stored back in the shared setup. With a gain of 1 and four devices the step is 4 and the
    // channels start one apart, so series that advance by the step do not meet.
    s.SnStep = static_cast<std::uint16_t>(s.SnGain * m_state.DeviceCount);
    p[92] = s.SnEnable;
    p[93] = s.SnLength;
    Put16(p + 94, s.SnStep);
    Put32(p + 96, s.SnAddress);
    if (m_state.AllocatedBase) {
        // A block of an allocation: each programmer's own start, carried into the high word.
        const std::uint64_t first =
            *m_state.AllocatedBase + static_cast<std::uint64_t>(channel - 1) * s.SnGain;
        // The sum is made in 64 bits. A base of 0xFFFFFFFF with a gain of 1 gives channel 2 a low
        // word of 0 and, for 8-byte numbers, a high word of 1.
        Put32(p + 100, static_cast<std::uint32_t>(first));
        Put32(p + 104, s.SnLength == 8 ? static_cast<std::uint32_t>(first >> 32) : s.SnHigh);
    } else {
        Put32(p + 100, s.SerialNumber + static_cast<std::uint32_t>(channel - 1) * s.SnGain);
        Put32(p + 104, s.SnHigh);
    }
    p[108] = s.CountEnable;
    p[109] = 8;
    Put32(p + 110, s.CountLimit);
    // Filler, including the stretches that carry no field (246-259 and 520-1,543): fresh random
    // bytes rather than whatever an earlier packet left in the buffer.
    for (int i = 114; i <= 259; ++i)
        p[i] = m_random.Byte();
    for (int i = 520; i <= 1543; ++i)
        p[i] = m_random.Byte();
    // Covers bytes 8 to 259, filler included, so that stretch must not change after this. The sum
    // on the next line runs to 261 and takes in this CRC.
    Put16(p + 260, CalcCrc16(m_state.channel(channel).PacketBuffer, 8, 259));
    Put16(p + 262, Sum16(p + 8, 254));
    PutSetupText(p + 264, 16, s.SetupTextA);
    PutSetupText(p + 280, 48, s.SetupTextB);
    for (int i = 328; i <= 519; ++i)
        p[i] = m_random.Byte();
    // The second pair covers everything from 8 on, the first pair and the text fields included. It
    // replaces the last four filler bytes just written.
    Put16(p + 516, CalcCrc16(m_state.channel(channel).PacketBuffer, 8, 515));
    Put16(p + 518, Sum16(p + 8, 510));
    // The parameter, which the header carries unscrambled, is combined with the scramble word. A
    // parameter of 0x1234 and a word of 0x00FF give 0x12CB: 0xCB for even payload offsets, 0x12
    // for odd ones.
    const std::uint8_t even = static_cast<std::uint8_t>(parameter ^ m_keys.ScrambleWord);
    const std::uint8_t odd = static_cast<std::uint8_t>((parameter ^ m_keys.ScrambleWord) >> 8);
    for (std::size_t i = 0; i < SetupPayloadSize / 2; ++i) {
        // Starts behind the header and changes the inner checksums too, so those hold only for the
        // unscrambled block.
        p[8 + 2 * i] ^= even;
        p[9 + 2 * i] ^= odd;
    }
}

} // namespace corvex
