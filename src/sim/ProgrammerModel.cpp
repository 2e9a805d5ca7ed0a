/*
 * Simulates a chip programmer as the host sees it over a serial line. Request bytes enter through
 * receive, are unframed and checked, and are dispatched to handlers that work on the simulated
 * chip or on the two download buffers. What the unit sends back gathers in m_outbox as timed
 * pieces, which the caller drains; nothing here waits. Setup and downloaded blocks are kept for
 * stand-alone work, where InsertChip writes one chip and queues progress reports. Setup has to
 * come before the download, because accepting one wipes both buffers. Injected faults, noise and
 * chunking share one seeded random generator with the chip yield.
 */
#include "ProgrammerModel.h"

#include "Framing.h"

#include <algorithm>
#include <cstring>

namespace corvex::sim {

namespace {

constexpr std::uint8_t End = 0xC0;
constexpr std::uint8_t Esc = 0xDB;
constexpr std::uint8_t EscEnd = 0xDC;
constexpr std::uint8_t EscEsc = 0xDD;
// Stands both for idle filler on the line and for a download buffer byte that no block has
// written.
constexpr std::uint8_t Fill = 0xFF;

// A paced answer goes out in pieces of this many bytes (about 2.8 ms of line time each), so the
// host sees a long answer stream in as it would from the real line.
constexpr std::size_t PacingPiece = 256;
// Firmware version bytes at the start of the identity payload.
constexpr std::uint8_t FirmwareMajor = 1;
constexpr std::uint8_t FirmwareMinor = 4;
constexpr std::size_t ReadInfoPayloadLength = 8;
constexpr std::size_t ReadInfoProtection = 4;
constexpr std::size_t VerifyFailPayloadLength = 8;
// Offsets into the answer to a failed verify: a status byte comes first, then these two words, and
// the bytes between them stay zero.
constexpr std::size_t VerifyFailNegSum = 2;
constexpr std::size_t VerifyFailCrc = 6;
constexpr std::uint32_t UsPerSecond = 1'000'000;

// Low byte first, so 34 12 reads as 0x1234. There is no bounds check: the caller must know that at
// + 1 lies inside the span.
std::uint16_t Le16(std::span<const std::uint8_t> b, std::size_t at) {
    return static_cast<std::uint16_t>(b[at] | (b[at + 1] << 8));
}

// Each byte is widened before its shift, since a byte promoted to a signed int and moved up by 24
// could run into the sign bit.
std::uint32_t Le32(std::span<const std::uint8_t> b, std::size_t at) {
    return static_cast<std::uint32_t>(b[at]) | (static_cast<std::uint32_t>(b[at + 1]) << 8) |
           (static_cast<std::uint32_t>(b[at + 2]) << 16) |
           (static_cast<std::uint32_t>(b[at + 3]) << 24);
}

void Put16(std::vector<std::uint8_t>& b, std::size_t at, std::uint16_t v) {
    b[at] = static_cast<std::uint8_t>(v & 0xFF);
    b[at + 1] = static_cast<std::uint8_t>(v >> 8);
}

// Multiplies before it divides, so the result is rounded down once at the end and short pieces
// keep their microseconds.
std::int64_t WireUs(std::size_t bytes) {
    return static_cast<std::int64_t>(bytes) * BitsPerByte * UsPerSecond / LineBaud;
}

// A negative delay counts as zero, and the widening comes before the multiplication so that a
// large int cannot overflow.
std::int64_t MsToUs(int ms) {
    return static_cast<std::int64_t>(std::max(ms, 0)) * 1000;
}

// The flash and EEP extents the configuration asks for, held to the simulated chip's size.
std::size_t FlashBytesOf(std::uint16_t sizeKB) {
    const std::size_t bytes = static_cast<std::size_t>(sizeKB) * BlockUnit;
    // Zero and oversize both mean the whole chip, so the result is never zero and can cut a view
    // of the chip's flash without another check.
    return (bytes == 0 || bytes > SimChip::FlashSize) ? SimChip::FlashSize : bytes;
}

// Same rule as for the flash, but this size is already in bytes and is not scaled.
std::size_t EepBytesOf(std::uint16_t size) {
    return (size == 0 || size > SimChip::EepSize) ? SimChip::EepSize : size;
}

// The commands that count toward an injected hang-up in hangUpNow; others pass without touching
// that countdown.
bool IsBlockCommand(std::uint8_t code) {
    switch (static_cast<Command>(code)) {
    case Command::MainData:
    case Command::EepData:
    case Command::ProgData:
    case Command::EepWriteData:
    case Command::ReadData:
    case Command::ReadEepData:
        return true;
    default:
        return false;
    }
}

// Compares as many bytes as SupportedChipCode has and ignores what follows, so callers may pass
// the rest of a config block from the code onward. A shorter span would be read past its end.
bool ChipCodeSupported(std::span<const std::uint8_t> code) {
    return std::equal(SupportedChipCode.begin(), SupportedChipCode.end(), code.begin());
}

} // namespace

// Unpacks the stored config bytes into named values. The serial number and count settings lie
// outside the config block in the setup packet, so they come from their own members. Sizes are
// given raw here; flashBytes and eepBytes give them held to the chip.
SetupFields SetupSettings::fields() const {
    const std::span<const std::uint8_t> c(config);
    SetupFields f;
    std::copy_n(config.begin() + CfgChipCode, f.chipCode.size(), f.chipCode.begin());
    f.autoDetect = config[CfgAutoDetect];
    f.flashSizeKB = Le16(c, CfgFlashSizeKB);
    f.eepSize = Le16(c, CfgEepSize);
    f.geometryA = Le16(c, CfgGeometryA);
    f.geometryB = Le16(c, CfgGeometryB);
    f.optionFlags = config[CfgOptionFlags];
    f.signalFlags = config[CfgSignalFlags];
    f.eepMode = config[CfgEepMode];
    f.protectionMode = config[CfgProtectionMode];
    f.protectFlags = config[CfgProtectFlags];
    f.chipStart = Le32(c, CfgChipStart);
    f.eepStart = Le32(c, CfgEepStart);
    f.mainCrc = Le16(c, CfgMainCrc);
    f.mainSum = Le16(c, CfgMainSum);
    f.eepCrc = Le16(c, CfgEepCrc);
    f.eepAcc = Le16(c, CfgEepAcc);
    f.inTime = config[CfgInTime];
    f.offTime = config[CfgOffTime];
    f.powerOnTime = config[CfgPowerOnTime];
    f.constByte52 = config[CfgConst52];
    f.snEnable = snEnable;
    f.snLength = snLength;
    f.snStep = snStep;
    f.snAddress = snAddress;
    f.serialNumber = serialNumber;
    f.snHigh = snHigh;
    f.countEnable = countEnable;
    f.countLimit = countLimit;
    return f;
}

// Goes through the same helper as doVerify, so stand-alone work and a host verify agree on the
// extent for the same config word.
std::size_t SetupSettings::flashBytes() const {
    return FlashBytesOf(configWord(CfgFlashSizeKB));
}

std::size_t SetupSettings::eepBytes() const {
    return EepBytesOf(configWord(CfgEepSize));
}

// Both download buffers span the whole simulated chip whatever size a later setup asks for, so
// doDownload checks blocks against the chip and not against the configured size.
ProgrammerModel::ProgrammerModel(SimKnobs knobs)
    : m_knobs(knobs), m_rng(knobs.seed), m_chip(knobs.initialChip),
      m_downMain(SimChip::FlashSize, Fill), m_downEep(SimChip::EepSize, Fill) {
    // takeByte stores no more than this many bytes and clear keeps the capacity, so gathering a
    // frame does not reallocate.
    m_packet.reserve(MaxPacketLength);
}

// Reseeding restarts the random sequence even when the seed is unchanged. The chip now in place is
// left alone; a new initialChip takes effect at the next InsertChip.
void ProgrammerModel::setKnobs(const SimKnobs& knobs) {
    m_knobs = knobs;
    m_rng.seed(knobs.seed);
}

void ProgrammerModel::receive(const QByteArray& bytes) {
    receive(std::span(reinterpret_cast<const std::uint8_t*>(bytes.constData()),
                      static_cast<std::size_t>(bytes.size())));
}

void ProgrammerModel::receive(std::span<const std::uint8_t> bytes) {
    for (const std::uint8_t b : bytes)
        takeByte(b);
}

// A streaming SLIP reader: it keeps its place between calls, so the host's writes may arrive cut
// anywhere. Every END closes what was gathered and opens the next frame at once, so whatever
// garbage came before is lost up to the next END only. What is gathered between frames (idle
// fill) is too short to be a packet and is passed over.
void ProgrammerModel::takeByte(std::uint8_t b) {
    // Past the limit the byte is dropped and the frame marked, so a stream with no END cannot grow
    // the buffer; finish then counts it as one bad frame.
    auto store = [this](std::uint8_t value) {
        if (m_packet.size() < MaxPacketLength)
            m_packet.push_back(value);
        else
            m_overlong = true;
    };
    // The count starts at 1 for the END that has just arrived, as it also opens the next frame.
    // Escapes are counted as received, so m_wireBytes gives line time rather than packet length.
    auto restart = [this] {
        m_state = FrameState::InFrame;
        m_packet.clear();
        m_overlong = false;
        m_wireBytes = 1;
    };
    auto finish = [&] {
        if (m_overlong) {
            ++m_counts.badFrames;
        } else if (m_packet.size() >= HeaderLength) {
            // The handler gets a view of m_packet, so it must be done with it before restart
            // clears the buffer below. Two ENDs in a row leave an empty packet, which passes the
            // fill test of the next branch and is not counted as bad.
            handlePacket(m_packet, m_wireBytes);
        } else if (!std::all_of(m_packet.begin(), m_packet.end(),
                                [](std::uint8_t v) { return v == Fill; })) {
            ++m_counts.badFrames; // a short scrap that is not idle fill
        }
        restart();
    };

    switch (m_state) {
    // Bytes ahead of the first END are skipped and not counted as a bad frame.
    case FrameState::Hunting:
        if (b == End)
            restart();
        return;
    case FrameState::InFrame:
        ++m_wireBytes;
        if (b == End)
            finish();
        else if (b == Esc)
            m_state = FrameState::Escaped;
        else
            store(b);
        return;
    case FrameState::Escaped:
        ++m_wireBytes;
        if (b == EscEnd) {
            store(End);
            m_state = FrameState::InFrame;
        } else if (b == EscEsc) {
            store(Esc);
            m_state = FrameState::InFrame;
        } else if (b == End) {
            finish(); // a dangling escape before the closing END is dropped
        } else {
            // An unknown escape spoils the frame, and the rest is skipped up to the next END. If
            // that END was the spoiled frame's own closing one, it now opens an empty frame, so
            // the request after it still arrives whole.
            ++m_counts.badFrames;
            m_state = FrameState::Hunting;
        }
        return;
    }
}

// Needs at least HeaderLength bytes, which takeByte has checked. The order of the tests matters:
// the packet is recorded first, even when damaged or when the unit is hung up, then come checksum,
// length, forced status and hang-up, and only then does a command act.
void ProgrammerModel::handlePacket(std::span<const std::uint8_t> packet, std::size_t wireBytes) {
    ReceivedPacket rq;
    rq.command = packet[OffsetCommand];
    rq.parameter = Le16(packet, OffsetParameter);
    std::copy_n(packet.begin() + OffsetChipCode, rq.chipCode.size(), rq.chipCode.begin());
    std::copy_n(packet.begin() + OffsetGuard, rq.guard.size(), rq.guard.begin());
    rq.payloadLength = Le16(packet, OffsetPayloadLength);
    rq.length = packet.size();
    // The size test guards the two subtractions and keeps the CRC from overlapping the header. In
    // a 100-byte packet the last index passed is 97, and the CRC sits at 98 and 99.
    rq.crcOk = packet.size() >= HeaderLength + CrcLength &&
               CalcCrc16(packet, 0, static_cast<std::uint32_t>(packet.size() - 3)) ==
                   Le16(packet, packet.size() - 2);
    m_received.push_back(rq);
    // A hung-up unit still records what it is sent but neither acts nor answers until reconnect.
    if (m_hungUp)
        return;
    // Kept for queueFrame, which adds it to the answer's delay. A command that gets no answer
    // leaves it standing, and the next request overwrites it.
    m_requestWireUs = m_knobs.pacing ? WireUs(wireBytes) : 0;

    if (!rq.crcOk) {
        answerStatus(rq, status::PacketChecksum, 0);
        return;
    }
    // The subtraction cannot wrap, because a packet too short for header and CRC has already
    // failed the checksum test.
    if (rq.payloadLength != packet.size() - HeaderLength - CrcLength) {
        answerStatus(rq, status::DataPacketError, 0);
        return;
    }
    // A forced status replaces the work: the chip and the buffers stay as they were, stand-alone
    // mode goes on, and a block answered this way does not count toward the hang-up.
    if (const auto forced = overriddenStatus(rq)) {
        answerStatus(rq, *forced, 0);
        return;
    }
    // Comes before the dispatch, so the block on which the unit hangs up is neither carried out
    // nor answered.
    if (hangUpNow(rq))
        return;

    const auto command = static_cast<Command>(rq.command);
    // The host taking the unit back with any command but the probe ends stand-alone work.
    if (m_standAlone && command != Command::Probe)
        m_standAlone = false;
    const std::span<const std::uint8_t> payload = packet.subspan(HeaderLength, rq.payloadLength);

    switch (command) {
    case Command::Probe:
        answerIdentity(rq);
        return;
    case Command::Setup:
        doSetup(rq, packet);
        return;
    case Command::MainData:
    case Command::EepData:
        doDownload(rq, payload);
        return;
    case Command::AfterProtect:
    case Command::StandAlone:
        // A StandAlone command has just ended any running stand-alone work above, and doGuarded
        // turns it on again. With a wrong guard the mode therefore stays off.
        doGuarded(rq);
        return;
    case Command::ChipOp:
        doChipOp(rq, payload);
        return;
    case Command::ProgData:
    case Command::EepWriteData:
        doProgram(rq, payload);
        return;
    case Command::ReadData:
    case Command::ReadEepData:
        doRead(rq, payload);
        return;
    // Reports travel from the unit to the host only, so one that arrives here is answered like an
    // unknown command.
    case Command::ProgressReport:
        break;
    }
    answerStatus(rq, status::UnknownCommand, 0);
}

// The first matching entry wins, in list order. An entry without an op matches each op of its
// command. With remaining at 2 it answers twice and is then removed; with remaining at 0 it stays
// until clearFaults.
std::optional<std::uint8_t> ProgrammerModel::overriddenStatus(const ReceivedPacket& rq) {
    for (auto it = m_overrides.begin(); it != m_overrides.end(); ++it) {
        if (static_cast<std::uint8_t>(it->command) != rq.command)
            continue;
        if (it->op && static_cast<std::uint8_t>(*it->op) != rq.op())
            continue;
        // Copied out first, since the erase below ends the life of the entry.
        const std::uint8_t forced = it->status;
        if (it->remaining > 0 && --it->remaining == 0)
            m_overrides.erase(it);
        return forced;
    }
    return std::nullopt;
}

// Counts block commands down to the hang-up. With the counter at 2, two blocks pass and the third
// hangs the unit; -1 means off, and the counter returns there so that it strikes once.
bool ProgrammerModel::hangUpNow(const ReceivedPacket& rq) {
    if (m_hangUpAfterBlocks < 0 || !IsBlockCommand(rq.command))
        return false;
    if (m_hangUpAfterBlocks > 0) {
        --m_hangUpAfterBlocks;
        return false;
    }
    m_hangUpAfterBlocks = -1;
    m_hungUp = true;
    // The entry carries no bytes and queues behind output already waiting, so earlier answers
    // still reach the host first. In the other mode the unit just falls silent.
    if (m_hangUpMode == HangUpMode::Disconnect)
        m_outbox.push_back({0, {}, true});
    return true;
}

// The fixed length is tested first because the checks and copies below read at fixed offsets. No
// setup, buffer or serial number changes until each check has passed, so a refused setup leaves
// the earlier download usable.
void ProgrammerModel::doSetup(const ReceivedPacket& rq, std::span<const std::uint8_t> packet) {
    if (packet.size() != SetupPacketLength) {
        answerStatus(rq, status::DataPacketError, 0);
        return;
    }
    std::vector<std::uint8_t> clear(packet.begin(), packet.end());
    // The key is the packet's own parameter XORed with the scramble word. With parameter 0x1234
    // and word 0x00FF it is 0x12CB: payload bytes at even offsets take 0xCB, those at odd offsets
    // 0x12. The header and the closing CRC are not scrambled.
    const auto keyLow = static_cast<std::uint8_t>((rq.parameter ^ m_knobs.scrambleWord) & 0xFF);
    const auto keyHigh = static_cast<std::uint8_t>((rq.parameter ^ m_knobs.scrambleWord) >> 8);
    for (std::size_t i = HeaderLength; i < packet.size() - CrcLength; ++i)
        clear[i] ^= ((i - HeaderLength) % 2 == 0) ? keyLow : keyHigh;

    const std::span<const std::uint8_t> c(clear);
    // Takes the last index as part of the range, so the sums can be given the same bounds as the
    // CRC calls beside them.
    auto sumOver = [&](std::size_t first, std::size_t last) {
        return ImageSum16(c.subspan(first, last - first + 1));
    };
    // Each check covers the bytes from the tag up to just before its own field. A wrong key
    // normally shows up here, as the tag then comes out garbled.
    const bool valid =
        std::equal(SetupTag.begin(), SetupTag.end(), clear.begin() + SetupTagOffset) &&
        CalcCrc16(c, SetupTagOffset, SetupCrc1 - 1) == Le16(c, SetupCrc1) &&
        sumOver(SetupTagOffset, SetupSum1 - 1) == Le16(c, SetupSum1) &&
        CalcCrc16(c, SetupTagOffset, SetupCrc2 - 1) == Le16(c, SetupCrc2) &&
        sumOver(SetupTagOffset, SetupSum2 - 1) == Le16(c, SetupSum2);
    if (!valid) {
        answerStatus(rq, status::DataError, m_knobs.timings.setupMs);
        return;
    }
    // Tested only after the block has proved valid; otherwise a badly unscrambled block would be
    // reported as a wrong chip type.
    if (!ChipCodeSupported(c.subspan(SetupConfigOffset + CfgChipCode))) {
        answerStatus(rq, status::ChipTypeError, m_knobs.timings.setupMs);
        return;
    }

    SetupSettings s;
    s.parameter = rq.parameter;
    std::copy_n(clear.begin() + SetupConfigOffset, s.config.size(), s.config.begin());
    s.snEnable = clear[SetupSnEnable];
    s.snLength = clear[SetupSnLength];
    s.snStep = Le16(c, SetupSnStep);
    s.snAddress = Le32(c, SetupSnAddress);
    s.serialNumber = Le32(c, SetupSerialNumber);
    s.snHigh = Le32(c, SetupSnHigh);
    s.countEnable = clear[SetupCountEnable];
    s.countLimit = Le32(c, SetupCountLimit);
    m_setup = s;

    // A setup block starts a new download: the old image and the chip count go.
    std::fill(m_downMain.begin(), m_downMain.end(), Fill);
    std::fill(m_downEep.begin(), m_downEep.end(), Fill);
    // The high half joins in only for eight-byte numbers: serialNumber 2 with snHigh 1 gives
    // 0x100000002. For other lengths snHigh is ignored and the upper half stays zero.
    m_nextSerial = s.serialNumber;
    if (s.snLength == 8)
        m_nextSerial |= static_cast<std::uint64_t>(s.snHigh) << 32;
    m_goodChips = 0;
    answerStatus(rq, status::Ok, m_knobs.timings.setupMs);
}

// Fills the unit's own buffers, not the chip; InsertChip writes them out later. The parameter is
// an address in BlockUnit steps and a whole block has to fit, so a block that would cross the end
// is refused and leaves the buffer untouched.
void ProgrammerModel::doDownload(const ReceivedPacket& rq, std::span<const std::uint8_t> payload) {
    const auto command = static_cast<Command>(rq.command);
    std::vector<std::uint8_t>& target = command == Command::MainData ? m_downMain : m_downEep;
    const std::size_t address = static_cast<std::size_t>(rq.parameter) * BlockUnit;
    std::uint8_t result = status::Ok;
    if (payload.size() != BlockLength || address + BlockLength > target.size())
        result = status::DataPacketError;
    else
        std::copy(payload.begin(), payload.end(), target.begin() + address);
    // Refused blocks are recorded too, with the status the host was given.
    m_blocks.push_back({command, rq.parameter, result});
    answerStatus(rq, result, m_knobs.timings.downloadBlockMs);
}

// Works from the config sent in this request, not from the stored setup, so these operations need
// no Setup first. Header and config must both name the supported chip. Payload bytes past the
// config are ignored.
void ProgrammerModel::doChipOp(const ReceivedPacket& rq, std::span<const std::uint8_t> payload) {
    const OpTimings& t = m_knobs.timings;
    if (payload.size() < ConfigLength) {
        answerStatus(rq, status::DataPacketError, 0);
        return;
    }
    const std::span<const std::uint8_t> config = payload.first(ConfigLength);
    if (!ChipCodeSupported(rq.chipCode) || !ChipCodeSupported(config.subspan(CfgChipCode))) {
        answerStatus(rq, status::ChipTypeError, 0);
        return;
    }
    switch (static_cast<ChipOp>(rq.op())) {
    case ChipOp::BlankCheck: {
        // Protection is tested first, so a protected chip reports that even when it is blank.
        const std::uint8_t s = m_chip.isProtected() ? status::Protected
                               : m_chip.isBlank()   ? status::Ok
                                                    : status::NotBlank;
        answerStatus(rq, s, t.blankCheckMs);
        return;
    }
    // Unlike verify, programming and reading, erase is not refused on a protected chip.
    case ChipOp::Erase:
        m_chip.erase();
        answerStatus(rq, status::Ok, t.eraseMs);
        return;
    case ChipOp::Verify:
        doVerify(rq, config, Memory::Flash);
        return;
    case ChipOp::VerifyEep:
        doVerify(rq, config, Memory::Eep);
        return;
    case ChipOp::Protect:
        // Mode 0 is "no protection": the chip stays open.
        m_chip.setProtection(config[CfgProtectionMode]);
        answerStatus(rq, status::Ok, t.protectMs);
        return;
    // Answers for a protected chip as well, since the protection code is part of what it reports.
    // Bytes not set here stay zero.
    case ChipOp::ReadInfo: {
        std::vector<std::uint8_t> info(ReadInfoPayloadLength, 0);
        info[0] = ProductIdHigh;
        info[2] = ProductIdLow;
        info[ReadInfoProtection] = m_chip.protectionCode();
        answerPayload(rq, info, t.readInfoMs);
        return;
    }
    }
    answerStatus(rq, status::UnknownCommand, 0);
}

// Computes sum and CRC over the configured extent of the chip and compares them with the values
// the host sent in the config; no image is compared byte by byte.
void ProgrammerModel::doVerify(const ReceivedPacket& rq, std::span<const std::uint8_t> config,
                               Memory which) {
    const int delayMs = m_knobs.timings.verifyMs;
    if (m_chip.isProtected()) {
        answerStatus(rq, status::Protected, delayMs);
        return;
    }
    const bool flash = which == Memory::Flash;
    const std::size_t length =
        flash ? FlashBytesOf(Le16(config, CfgFlashSizeKB)) : EepBytesOf(Le16(config, CfgEepSize));
    const auto contents = m_chip.memory(which).first(length);
    const std::uint16_t sum = ImageSum16(contents);
    const std::uint16_t crc = ImageCrc16(contents);
    // The two's complement in 16 bits: a sum of 0x1234 gives 0xEDCC, and a sum of 0 gives 0x10000,
    // which the cast brings back to 0.
    const auto negSum = static_cast<std::uint16_t>(0x10000 - sum);
    // The config holds the flash sum as it is but the EEP sum negated, so the two memories are
    // compared in different forms.
    const bool match = flash
                           ? (crc == Le16(config, CfgMainCrc) && sum == Le16(config, CfgMainSum))
                           : (crc == Le16(config, CfgEepCrc) && negSum == Le16(config, CfgEepAcc));
    if (match) {
        answerStatus(rq, status::Ok, delayMs);
        return;
    }
    // The host shows the chip's sum (it negates the word it finds here) and CRC beside its own.
    std::vector<std::uint8_t> fail(VerifyFailPayloadLength, 0);
    fail[0] = status::ChipChecksum;
    Put16(fail, VerifyFailNegSum, negSum);
    Put16(fail, VerifyFailCrc, crc);
    answerPayload(rq, fail, delayMs);
}

// The payload is a config block followed by one data block. Each way out goes through finish, so
// the block record and the answer carry the same status.
void ProgrammerModel::doProgram(const ReceivedPacket& rq, std::span<const std::uint8_t> payload) {
    const auto command = static_cast<Command>(rq.command);
    const int delayMs = m_knobs.timings.programBlockMs;
    auto finish = [&](std::uint8_t result) {
        m_blocks.push_back({command, rq.parameter, result});
        answerStatus(rq, result, delayMs);
    };
    // Has to come first: the subspans taken below rely on this exact length.
    if (payload.size() != ConfigLength + BlockLength)
        return finish(status::DataPacketError);
    if (!ChipCodeSupported(rq.chipCode) || !ChipCodeSupported(payload.subspan(CfgChipCode)))
        return finish(status::ChipTypeError);
    if (m_chip.isProtected())
        return finish(status::Protected);
    const Memory which = command == Command::ProgData ? Memory::Flash : Memory::Eep;
    // The range is not tested here; the chip's program call reports it, and the host sees the same
    // status as for a malformed payload.
    const std::size_t address = static_cast<std::size_t>(rq.parameter) * BlockUnit;
    switch (m_chip.program(which, address, payload.subspan(ProgDataOffset, BlockLength))) {
    case ProgramResult::Ok:
        return finish(status::Ok);
    case ProgramResult::OutOfRange:
        return finish(status::DataPacketError);
    case ProgramResult::NotErased:
        return finish(status::FlashMemoryError);
    }
}

// Mirrors doProgram with a payload of config only. Failures answer with a status, while success
// answers with the bare block, so the host has to tell the two apart by payload length.
void ProgrammerModel::doRead(const ReceivedPacket& rq, std::span<const std::uint8_t> payload) {
    const auto command = static_cast<Command>(rq.command);
    const int delayMs = m_knobs.timings.readBlockMs;
    auto fail = [&](std::uint8_t result) {
        m_blocks.push_back({command, rq.parameter, result});
        answerStatus(rq, result, delayMs);
    };
    if (payload.size() != ConfigLength)
        return fail(status::DataPacketError);
    if (!ChipCodeSupported(rq.chipCode) || !ChipCodeSupported(payload.subspan(CfgChipCode)))
        return fail(status::ChipTypeError);
    if (m_chip.isProtected())
        return fail(status::Protected);
    const auto memory = m_chip.memory(command == Command::ReadData ? Memory::Flash : Memory::Eep);
    const std::size_t address = static_cast<std::size_t>(rq.parameter) * BlockUnit;
    // A block ending exactly at the end of memory is allowed. The limit is the simulated chip's
    // size, not the size in the config.
    if (address + BlockLength > memory.size())
        return fail(status::DataPacketError);
    m_blocks.push_back({command, rq.parameter, status::Ok});
    answerPayload(rq, memory.subspan(address, BlockLength), delayMs);
}

// Success is silent for both commands: no answer is queued, so the host cannot wait for one. A
// stand-alone request without a setup, or with the count already used up, is passed over just as
// silently.
void ProgrammerModel::doGuarded(const ReceivedPacket& rq) {
    // Without the exact guard value the command is not one the unit knows.
    if (!std::equal(m_knobs.guardValue.begin(), m_knobs.guardValue.end(), rq.guard.begin())) {
        answerStatus(rq, status::UnknownCommand, 0);
        return;
    }
    if (static_cast<Command>(rq.command) == Command::AfterProtect) {
        ++m_afterProtect;
        return;
    }
    // Stand-alone work needs a setup to work from, and ends at the count limit.
    if (m_setup && !(m_setup->countOn() && m_goodChips >= m_setup->countLimit))
        m_standAlone = true;
}

void ProgrammerModel::answerStatus(const ReceivedPacket& rq, std::uint8_t result, int delayMs) {
    const std::array<std::uint8_t, 2> payload{result, 0};
    answerPayload(rq, payload, delayMs);
}

// Echoes command, parameter and chip code so the host can match the answer to its request. Header
// bytes not set here stay zero, and the CRC bytes are only reserved, because queueFrame may still
// change the packet before sealing it.
void ProgrammerModel::answerPayload(const ReceivedPacket& rq, std::span<const std::uint8_t> payload,
                                    int delayMs) {
    std::vector<std::uint8_t> packet(HeaderLength + payload.size() + CrcLength);
    packet[OffsetCommand] = rq.command;
    Put16(packet, OffsetParameter, rq.parameter);
    std::copy(rq.chipCode.begin(), rq.chipCode.end(), packet.begin() + OffsetChipCode);
    Put16(packet, OffsetPayloadLength, static_cast<std::uint16_t>(payload.size()));
    std::copy(payload.begin(), payload.end(), packet.begin() + HeaderLength);
    queueFrame(std::move(packet), Kind::Answer, delayMs);
}

// This answer opens with the signature instead of the echoed command and parameter, so it cannot
// go through answerPayload. Two bytes of the request's chip code are returned behind it.
void ProgrammerModel::answerIdentity(const ReceivedPacket& rq) {
    std::vector<std::uint8_t> payload(IdentityPayloadLength, 0);
    payload[0] = FirmwareMajor;
    payload[1] = FirmwareMinor;
    // The name, then zeros: the zero byte right after it ends the name for the host.
    std::memcpy(payload.data() + IdentityNameOffset, ModelName, sizeof(ModelName) - 1);
    std::vector<std::uint8_t> packet(HeaderLength + payload.size() + CrcLength);
    std::copy(IdentitySignature.begin(), IdentitySignature.end(), packet.begin());
    packet[4] = rq.chipCode[1];
    packet[5] = rq.chipCode[2];
    Put16(packet, OffsetPayloadLength, static_cast<std::uint16_t>(payload.size()));
    std::copy(payload.begin(), payload.end(), packet.begin() + HeaderLength);
    queueFrame(std::move(packet), Kind::Answer, m_knobs.timings.probeMs);
}

// Reports have a short layout of their own, without the common header. Their last byte before the
// CRC makes all report bytes add up to zero modulo 256: a sum of 0x35 is closed with 0xCB.
void ProgrammerModel::queueReport(std::uint8_t stepCode, std::uint8_t result,
                                  std::uint16_t progress, std::uint16_t maximum, int delayMs) {
    std::vector<std::uint8_t> packet(ReportLength + CrcLength);
    packet[0] = static_cast<std::uint8_t>(Command::ProgressReport);
    packet[1] = stepCode;
    packet[2] = result;
    Put16(packet, 3, progress);
    Put16(packet, 5, maximum);
    std::uint8_t sum = 0;
    for (std::size_t i = 0; i < ReportLength - 1; ++i)
        sum = static_cast<std::uint8_t>(sum + packet[i]);
    packet[ReportLength - 1] = static_cast<std::uint8_t>(0x100 - sum);
    queueFrame(std::move(packet), Kind::Report, delayMs);
}

// The one way out for answers and reports. Dropping, lateness, emptying and corruption strike
// answers only, while garbled frames, noise, filler and chunking go with reports too.
void ProgrammerModel::queueFrame(std::vector<std::uint8_t> packet, Kind kind, int delayMs) {
    std::int64_t delayUs = MsToUs(delayMs);
    if (kind == Kind::Answer) {
        // The request's line time is charged once, to the first answer, and then cleared.
        delayUs += m_requestWireUs;
        m_requestWireUs = 0;
        // A dropped answer leaves here at once, so it does not use up a pending late, empty or
        // corrupt fault; those wait for the next answer.
        if (m_dropAnswers > 0) {
            --m_dropAnswers;
            ++m_counts.dropped;
            return;
        }
        if (m_lateAnswers > 0) {
            --m_lateAnswers;
            delayUs += MsToUs(m_lateMs);
        }
        ++m_counts.answers;
        if (m_emptyAnswers > 0) {
            --m_emptyAnswers;
            // Cut down and given a zero length before the CRC is computed, so the host receives a
            // valid frame that merely carries nothing.
            packet.resize(HeaderLength + CrcLength);
            Put16(packet, OffsetPayloadLength, 0);
        }
    } else {
        ++m_counts.reports;
    }
    // Computed after the changes above and before the corruption below; the order decides whether
    // a fault yields a valid frame or a broken one.
    const std::size_t bodyLength = packet.size() - CrcLength;
    Put16(packet, bodyLength, CalcCrc16(packet, 0, static_cast<std::uint32_t>(bodyLength - 1)));
    if (kind == Kind::Answer && m_corruptAnswers > 0) {
        --m_corruptAnswers;
        // XOR with a nonzero value always changes the byte, so the stored CRC is certain to differ
        // from the computed one.
        packet[bodyLength] ^= 0xA5;
    }

    QByteArray wire;
    // A complete frame ahead of the real one, with an escape followed by 0x41, which SLIP does not
    // define. The host has to discard it and still find the next frame.
    if (m_garbledFrames) {
        const std::uint8_t garbled[] = {End, 0x93, 0x00, Esc, 0x41, 0x00, End};
        wire.append(reinterpret_cast<const char*>(garbled), sizeof garbled);
    }
    // Draws from 255 values and steps over END: 0xBF stays, 0xC0 becomes 0xC1 and 0xFE becomes
    // 0xFF, so each other byte value is equally likely.
    std::uniform_int_distribution<int> noise(0, 0xFE);
    for (int i = 0; i < m_noiseBytes; ++i) {
        // Noise never holds END, which would open a frame of its own and swallow the real one.
        const int value = noise(m_rng);
        wire.append(static_cast<char>(value >= End ? value + 1 : value));
    }
    wire.append(m_idleFillBytes, static_cast<char>(Fill));
    // Room for the worst case, in which each byte needs an escape and takes two places, plus the
    // framing; the buffer is then cut to the encoded length.
    std::vector<std::uint8_t> frame(2 * packet.size() + 7);
    frame.resize(SlipEncode(packet, frame));
    wire.append(reinterpret_cast<const char*>(frame.data()), static_cast<qsizetype>(frame.size()));

    // The upper bound is held to at least 1, because a range from 1 to 0 is not valid for the
    // distribution even when chunking is off and it is never drawn from.
    std::uniform_int_distribution<int> chunk(1, std::max(m_maxChunk, 1));
    for (qsizetype at = 0; at < wire.size();) {
        // A chunk limit takes precedence over pacing, and with neither the whole wire goes out as
        // one piece. With pacing alone, 600 bytes leave as 256, 256 and 88.
        qsizetype length = wire.size() - at;
        if (m_maxChunk > 0)
            length = std::min<qsizetype>(length, chunk(m_rng));
        else if (m_knobs.pacing)
            length = std::min<qsizetype>(length, PacingPiece);
        Transmission t;
        // Only the first piece bears the answer's delay; later ones wait for the chunk gap, plus
        // their own line time when pacing is on.
        t.delayUs = at == 0 ? delayUs : m_chunkGapUs;
        t.bytes = wire.mid(at, length);
        if (m_knobs.pacing)
            t.delayUs += WireUs(static_cast<std::size_t>(length));
        m_outbox.push_back(std::move(t));
        at += length;
    }
}

// Hands out the oldest piece, or a default one when nothing waits. Keeping to delayUs is left to
// the caller.
Transmission ProgrammerModel::takeOutput() {
    if (m_outbox.empty())
        return {};
    Transmission t = std::move(m_outbox.front());
    m_outbox.pop_front();
    return t;
}

// Joins all waiting bytes and discards their delays; a queued disconnect adds no bytes and is lost
// with them.
QByteArray ProgrammerModel::takeAllOutput() {
    QByteArray all;
    while (!m_outbox.empty())
        all += takeOutput().bytes;
    return all;
}

// Reads m_setup without a test, so it may be called only once a setup exists, as InsertChip makes
// sure. It works on a copy, so the downloaded image stays free of serial numbers for the next
// chip.
std::vector<std::uint8_t> ProgrammerModel::standAloneImage() const {
    const SetupSettings& s = *m_setup;
    std::vector<std::uint8_t> image(m_downMain.begin(), m_downMain.begin() + s.flashBytes());
    if (!s.snOn())
        return image;
    // The number goes where the host's own patch puts it: three bytes past the address, low
    // byte first unless the big-endian option is set.
    const std::size_t count = s.snLength == 8 ? 8 : 4;
    // Added in 64 bits so that an address near the top of the 32-bit range cannot wrap back into
    // the image. Address 0x100 puts a four-byte number at 0x103 to 0x106.
    const std::uint64_t address = static_cast<std::uint64_t>(s.snAddress) + 3;
    if (address + count > image.size())
        return image; // a number outside the flash is not written
    std::vector<std::uint8_t> bytes(count);
    // Number 0x12345678 becomes 78 56 34 12 here, and 12 34 56 78 after the reversal below.
    for (std::size_t i = 0; i < count; ++i)
        bytes[i] = static_cast<std::uint8_t>(m_nextSerial >> (8 * i));
    if (s.config[CfgOptionFlags] & OptionSnBigEndian)
        std::reverse(bytes.begin(), bytes.end());
    std::copy(bytes.begin(), bytes.end(), image.begin() + static_cast<std::ptrdiff_t>(address));
    return image;
}

// Writes the image block by block, reporting zero first and then one step per finished block. On
// failure it stops without a report, leaving the earlier blocks written; the caller then sends the
// closing report.
std::uint8_t ProgrammerModel::standAloneProgram(Memory which, std::span<const std::uint8_t> image,
                                                std::uint8_t stepCode,
                                                std::optional<std::size_t> failAtBlock) {
    // Rounds up, so a remainder shorter than a block still gets its own step, and the last piece
    // is cut to what is left.
    const std::size_t blocks = (image.size() + BlockLength - 1) / BlockLength;
    const auto maximum = static_cast<std::uint16_t>(blocks);
    queueReport(stepCode, 0, 0, maximum, 0);
    for (std::size_t k = 0; k < blocks; ++k) {
        const std::size_t at = k * BlockLength;
        const auto piece = image.subspan(at, std::min(BlockLength, image.size() - at));
        // An empty failAtBlock equals no k, so nothing fails on purpose. At the chosen block the
        // comparison short-circuits and that block is not written.
        if (failAtBlock == k || m_chip.program(which, at, piece) != ProgramResult::Ok)
            return status::FlashMemoryError;
        queueReport(stepCode, 0, static_cast<std::uint16_t>(k + 1), maximum,
                    m_knobs.timings.programBlockMs);
    }
    return status::Ok;
}

// Runs one chip through the whole stand-alone job in a single call; the time it takes exists only
// as delays on the queued reports. True means a chip was handled, good or bad, and false means the
// unit was not ready for one.
bool ProgrammerModel::InsertChip() {
    if (!m_standAlone || !m_setup)
        return false;
    const SetupSettings& s = *m_setup;
    if (s.countOn() && m_goodChips >= s.countLimit) {
        m_standAlone = false;
        return false;
    }
    const OpTimings& t = m_knobs.timings;
    m_chip.reset(m_knobs.initialChip);

    // A bad chip fails either while it is being written or when it is read back.
    std::uniform_real_distribution<double> draw(0.0, 1.0);
    // The draw is at least 0 and below 1, so a yield of 0 makes each chip bad. Fate and place of
    // failure are settled before the first report, because queueFrame draws its noise and chunks
    // from the same generator.
    const bool good = draw(m_rng) < m_knobs.yield;
    std::optional<std::size_t> failAtBlock;
    bool failAtVerify = false;
    const std::size_t flashBytes = s.flashBytes();
    if (!good) {
        if (std::uniform_int_distribution<int>(0, 1)(m_rng) == 0) {
            const std::size_t blocks = (flashBytes + BlockLength - 1) / BlockLength;
            // With zero blocks the subtraction would wrap to a huge bound, hence the floor of one.
            failAtBlock = std::uniform_int_distribution<std::size_t>(
                0, std::max<std::size_t>(blocks, 1) - 1)(m_rng);
        } else {
            failAtVerify = true;
        }
    }

    queueReport(step::Start, 0, 0, 0, 0);
    queueReport(step::BlankCheck, 0, 0, 0, t.blankCheckMs);
    // A chip that arrives blank and open skips the erase and its report.
    if (!m_chip.isBlank() || m_chip.isProtected()) {
        m_chip.erase();
        queueReport(step::Erase, 0, 0, 0, t.eraseMs);
    }
    const std::vector<std::uint8_t> image = standAloneImage();
    // A view rather than a copy, since the serial number goes into the flash image only.
    const auto eepImage = std::span<const std::uint8_t>(m_downEep).first(s.eepBytes());
    std::uint8_t result = standAloneProgram(Memory::Flash, image, step::Program, failAtBlock);
    if (result == status::Ok && s.eepEnabled())
        result = standAloneProgram(Memory::Eep, eepImage, step::ProgramEep, std::nullopt);
    if (result == status::Ok) {
        queueReport(step::Verify, 0, 0, 0, t.verifyMs);
        // Inverting one byte in the middle guarantees a difference, for instance 0x3C turns into
        // 0xC3, so the comparison that follows fails by itself.
        if (failAtVerify)
            m_chip.flash()[flashBytes / 2] = static_cast<std::uint8_t>(~image[flashBytes / 2]);
        if (!std::equal(image.begin(), image.end(), m_chip.flash().begin()))
            result = status::ChipChecksum;
    }
    if (result == status::Ok && s.eepEnabled()) {
        queueReport(step::VerifyEep, 0, 0, 0, t.verifyMs);
        if (!std::equal(eepImage.begin(), eepImage.end(), m_chip.eep().begin()))
            result = status::ChipChecksum;
    }
    // Needs both the flag and a nonzero mode, and comes after both verify steps, so a chip that
    // failed is left open.
    if (result == status::Ok && (s.config[CfgProtectFlags] & ProtectFlagChosen) &&
        s.protectionMode() != 0) {
        queueReport(step::Protect, 0, 0, 0, t.protectMs);
        m_chip.setProtection(s.protectionMode());
    }
    const bool passed = result == status::Ok;
    // Sent whatever the outcome, so each run ends with exactly one completion report carrying
    // either Good or the error.
    queueReport(step::Completed, passed ? status::Good : result, 0, 0, 0);

    StandAloneChip record;
    record.result = passed ? status::Good : result;
    if (passed) {
        if (s.snOn()) {
            record.serialNumber = m_nextSerial;
            // A failed chip keeps its number for the next one; four-byte numbers wrap.
            m_nextSerial += s.snStep;
            // After 0xFFFFFFFF a step of 1 leads back to 0 here, while eight-byte numbers use the
            // full 64 bits.
            if (s.snLength != 8)
                m_nextSerial &= 0xFFFFFFFFu;
        }
        ++m_goodChips;
    }
    m_standAloneChips.push_back(record);
    // Only good chips count toward the limit. The mode ends with the last of them, so the next
    // InsertChip returns false.
    if (s.countOn() && m_goodChips >= s.countLimit)
        m_standAlone = false;
    return true;
}

// Cancels faults still to come, not those that have struck: a unit already hung up stays so until
// reconnect, and frames already queued keep their damage.
void ProgrammerModel::clearFaults() {
    m_dropAnswers = 0;
    m_corruptAnswers = 0;
    m_emptyAnswers = 0;
    m_garbledFrames = false;
    m_overrides.clear();
    m_noiseBytes = 0;
    m_idleFillBytes = 0;
    m_maxChunk = 0;
    m_chunkGapUs = 0;
    m_hangUpAfterBlocks = -1;
    m_lateMs = 0;
    m_lateAnswers = 0;
}

// Drops a half-received frame and waits for a fresh END, which also resets the overlong mark and
// the byte count. Setup, downloaded images, chip and queued output survive.
void ProgrammerModel::reconnect() {
    m_hungUp = false;
    m_state = FrameState::Hunting;
    m_packet.clear();
}

// Clears only what was recorded for inspection. The good-chip count and the next serial number
// steer stand-alone work and are kept.
void ProgrammerModel::clearRecord() {
    m_received.clear();
    m_blocks.clear();
    m_afterProtect = 0;
    m_counts = {};
    m_standAloneChips.clear();
}

} // namespace corvex::sim
