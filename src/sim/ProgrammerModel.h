// One simulated Corvex718KLT programmer unit, without any transport: the bytes the host writes go
// in through receive() in whatever pieces they arrive, and the bytes the unit sends come out of
// takeOutput() as timed transmissions (wait this long, then put these bytes on the line). The
// unit checks every packet, keeps the setup and downloaded image, runs a simulated chip through
// blank check, erase, program, verify, protect and read-back, and in stand-alone mode programs
// chips on its own and reports each step. Knobs and faults change how it answers; everything it
// received is recorded for tests.
#pragma once

#include "SimChip.h"
#include "SimKnobs.h"
#include "SimWire.h"

#include <QByteArray>
#include <array>
#include <cstdint>
#include <deque>
#include <optional>
#include <random>
#include <span>
#include <vector>

namespace corvex::sim {

// Bytes to put on the line after waiting delayUs from the end of the previous transmission (or
// from now when nothing is queued). A transmission with hangUp set carries no bytes: the line
// goes away at that moment.
struct Transmission {
    std::int64_t delayUs = 0;
    QByteArray bytes;
    bool hangUp = false;
};

// A packet as the unit received it.
struct ReceivedPacket {
    std::uint8_t command = 0;
    std::uint16_t parameter = 0;
    std::array<std::uint8_t, 3> chipCode{};
    std::uint16_t payloadLength = 0;
    std::size_t length = 0; // decoded packet length, CRC included
    bool crcOk = false;
    // Bytes 1-5: the guard value of the guarded commands.
    std::array<std::uint8_t, 5> guard{};

    std::uint8_t op() const { return static_cast<std::uint8_t>(parameter & 0xFF); }
};

// The fields of an accepted setup block that mean something to a unit, without its random
// filler: two blocks with the same fields set a unit up for the same work.
struct SetupFields {
    std::array<std::uint8_t, 3> chipCode{};
    std::uint8_t autoDetect = 0;
    std::uint16_t flashSizeKB = 0;
    std::uint16_t eepSize = 0;
    std::uint16_t geometryA = 0;
    std::uint16_t geometryB = 0;
    std::uint8_t optionFlags = 0;
    std::uint8_t signalFlags = 0;
    std::uint8_t eepMode = 0;
    std::uint8_t protectionMode = 0;
    std::uint8_t protectFlags = 0;
    std::uint32_t chipStart = 0;
    std::uint32_t eepStart = 0;
    std::uint16_t mainCrc = 0;
    std::uint16_t mainSum = 0;
    std::uint16_t eepCrc = 0;
    std::uint16_t eepAcc = 0;
    std::uint8_t inTime = 0;
    std::uint8_t offTime = 0;
    std::uint8_t powerOnTime = 0;
    std::uint8_t constByte52 = 0;
    std::uint8_t snEnable = 0;
    std::uint8_t snLength = 0;
    std::uint16_t snStep = 0;
    std::uint32_t snAddress = 0;
    std::uint32_t serialNumber = 0;
    std::uint32_t snHigh = 0;
    std::uint8_t countEnable = 0;
    std::uint32_t countLimit = 0;

    friend bool operator==(const SetupFields&, const SetupFields&) = default;
};

// The settings a unit keeps from an accepted setup block.
struct SetupSettings {
    std::uint16_t parameter = 0;
    std::array<std::uint8_t, SetupConfigLength> config{}; // chip configuration rows 0-3
    std::uint8_t snEnable = 0;
    std::uint8_t snLength = 0;
    std::uint16_t snStep = 0;
    std::uint32_t snAddress = 0;
    std::uint32_t serialNumber = 0;
    std::uint32_t snHigh = 0;
    std::uint8_t countEnable = 0;
    std::uint32_t countLimit = 0;

    std::uint16_t configWord(std::size_t offset) const {
        return static_cast<std::uint16_t>(config[offset] | (config[offset + 1] << 8));
    }
    std::size_t flashBytes() const;
    std::size_t eepBytes() const;
    bool eepEnabled() const { return config[CfgEepMode] == EepModeOn; }
    std::uint8_t protectionMode() const { return config[CfgProtectionMode]; }
    bool snOn() const { return snEnable == FunctionOn; }
    bool countOn() const { return countEnable == FunctionOn; }
    SetupFields fields() const;
};

// A 4 KB block the host downloaded or wrote.
struct BlockRecord {
    Command command = Command::MainData;
    std::uint16_t block = 0;
    std::uint8_t status = 0;
};

// One chip programmed in stand-alone mode.
struct StandAloneChip {
    std::uint8_t result = 0; // 6 good, otherwise the failing status
    std::optional<std::uint64_t> serialNumber;
};

// Counts of what the unit sent or held back.
struct AnswerCounts {
    int answers = 0;   // answers put on the line
    int reports = 0;   // stand-alone progress reports
    int dropped = 0;   // answers swallowed by the drop fault
    int badFrames = 0; // frames that did not decode (bad escape, too short, too long)
};

class ProgrammerModel {
public:
    explicit ProgrammerModel(SimKnobs knobs = {});

    // Bytes written by the host, in any chunking.
    void receive(std::span<const std::uint8_t> bytes);
    void receive(const QByteArray& bytes);

    bool hasOutput() const { return !m_outbox.empty(); }
    Transmission takeOutput();
    // Everything queued, concatenated, ignoring delays (and hang-ups). Handy for tests.
    QByteArray takeAllOutput();

    // --- stand-alone mode ---
    bool inStandAlone() const { return m_standAlone; }
    // Puts a fresh chip (in the knobs' initial state) into the socket and programs it from the
    // downloaded data, queuing the progress reports. False, and nothing sent, when the unit is
    // not in stand-alone mode (or has just reached its count limit).
    bool InsertChip();
    const std::vector<StandAloneChip>& standAloneChips() const { return m_standAloneChips; }
    // The next serial number the unit hands out (low 32 bits, and the high word for 8 bytes).
    std::uint64_t nextSerialNumber() const { return m_nextSerial; }

    // --- knobs ---
    const SimKnobs& knobs() const { return m_knobs; }
    void setKnobs(const SimKnobs& knobs);
    void setTimings(const OpTimings& timings) { m_knobs.timings = timings; }
    void setPacing(bool on) { m_knobs.pacing = on; }
    void setYield(double yield) { m_knobs.yield = yield; }

    // --- faults ---
    void dropNextAnswers(int count = 1) { m_dropAnswers += count; }
    void corruptNextAnswerCrc(int count = 1) { m_corruptAnswers += count; }
    // The next `count` answers go out as header and CRC only: no payload, not even a status.
    void emptyNextAnswers(int count = 1) { m_emptyAnswers += count; }
    void overrideStatus(const StatusOverride& rule) { m_overrides.push_back(rule); }
    void overrideStatus(Command command, std::optional<ChipOp> op, std::uint8_t status,
                        int times = 1) {
        m_overrides.push_back({command, op, status, times});
    }
    // Random bytes (never END) and then idle fill in front of every frame the unit sends.
    void setInterFrameNoise(int noiseBytes, int idleFillBytes) {
        m_noiseBytes = noiseBytes;
        m_idleFillBytes = idleFillBytes;
    }
    // A frame with an invalid escape in front of every frame the unit sends (and in front of
    // the noise), as a line that garbles a frame now and then.
    void setGarbledFrames(bool on) { m_garbledFrames = on; }
    // Cuts every frame into random pieces of 1..maxChunk bytes, each its own transmission
    // gapUs apart; 0 turns it off.
    void setRandomChunks(int maxChunk, std::int64_t gapUs = 0) {
        m_maxChunk = maxChunk;
        m_chunkGapUs = gapUs;
    }
    // After the unit has answered `blocks` more block commands (download, program, read), the
    // next one gets no answer and the unit hangs up.
    void hangUpAfterBlocks(int blocks, HangUpMode mode = HangUpMode::Disconnect) {
        m_hangUpAfterBlocks = blocks;
        m_hangUpMode = mode;
    }
    // The next `count` answers come delayMs late (on top of the operation time).
    void answerLate(int delayMs, int count = 1) {
        m_lateMs = delayMs;
        m_lateAnswers = count;
    }
    void clearFaults();
    bool isHungUp() const { return m_hungUp; }
    // Back on the line after a hang-up: the unit answers again (its memory is kept).
    void reconnect();

    // --- what the unit received and holds ---
    const std::vector<ReceivedPacket>& received() const { return m_received; }
    const std::vector<BlockRecord>& blocks() const { return m_blocks; }
    const std::optional<SetupSettings>& setup() const { return m_setup; }
    // The image downloaded with CmdMainData / CmdEepData (0xFF where nothing came).
    std::span<const std::uint8_t> downloadedMain() const { return m_downMain; }
    std::span<const std::uint8_t> downloadedEep() const { return m_downEep; }
    int afterProtectCount() const { return m_afterProtect; }
    const AnswerCounts& counts() const { return m_counts; }
    void clearRecord();

    SimChip& chip() { return m_chip; }
    const SimChip& chip() const { return m_chip; }

private:
    enum class FrameState { Hunting, InFrame, Escaped };
    enum class Kind { Answer, Report };

    void takeByte(std::uint8_t b);
    void handlePacket(std::span<const std::uint8_t> packet, std::size_t wireBytes);
    std::optional<std::uint8_t> overriddenStatus(const ReceivedPacket& request);
    bool hangUpNow(const ReceivedPacket& request);

    // Each returns the answer's payload, or a status for a two-byte status answer, and sets
    // delayMs to the operation's time.
    void doSetup(const ReceivedPacket& rq, std::span<const std::uint8_t> packet);
    void doDownload(const ReceivedPacket& rq, std::span<const std::uint8_t> payload);
    void doChipOp(const ReceivedPacket& rq, std::span<const std::uint8_t> payload);
    void doProgram(const ReceivedPacket& rq, std::span<const std::uint8_t> payload);
    void doRead(const ReceivedPacket& rq, std::span<const std::uint8_t> payload);
    void doGuarded(const ReceivedPacket& rq);
    void doVerify(const ReceivedPacket& rq, std::span<const std::uint8_t> config, Memory which);

    void answerStatus(const ReceivedPacket& rq, std::uint8_t status, int delayMs);
    void answerPayload(const ReceivedPacket& rq, std::span<const std::uint8_t> payload,
                       int delayMs);
    void answerIdentity(const ReceivedPacket& rq);
    void queueReport(std::uint8_t step, std::uint8_t result, std::uint16_t progress,
                     std::uint16_t maximum, int delayMs);
    void queueFrame(std::vector<std::uint8_t> packet, Kind kind, int delayMs);

    // Stand-alone programming of one memory from an image, with reports; false on failure.
    std::uint8_t standAloneProgram(Memory which, std::span<const std::uint8_t> image,
                                   std::uint8_t stepCode, std::optional<std::size_t> failAtBlock);
    std::vector<std::uint8_t> standAloneImage() const;

    SimKnobs m_knobs;
    std::mt19937 m_rng;
    SimChip m_chip;

    // Frame reader.
    FrameState m_state = FrameState::Hunting;
    std::vector<std::uint8_t> m_packet;
    std::size_t m_wireBytes = 0;
    bool m_overlong = false;

    std::deque<Transmission> m_outbox;
    // Extra wait for the next answer: the time the request took on the line (pacing).
    std::int64_t m_requestWireUs = 0;

    std::optional<SetupSettings> m_setup;
    std::vector<std::uint8_t> m_downMain;
    std::vector<std::uint8_t> m_downEep;

    bool m_standAlone = false;
    std::uint64_t m_nextSerial = 0;
    std::uint32_t m_goodChips = 0;
    std::vector<StandAloneChip> m_standAloneChips;

    // Faults.
    int m_dropAnswers = 0;
    int m_corruptAnswers = 0;
    int m_emptyAnswers = 0;
    bool m_garbledFrames = false;
    std::vector<StatusOverride> m_overrides;
    int m_noiseBytes = 0;
    int m_idleFillBytes = 0;
    int m_maxChunk = 0;
    std::int64_t m_chunkGapUs = 0;
    int m_hangUpAfterBlocks = -1;
    HangUpMode m_hangUpMode = HangUpMode::Disconnect;
    int m_lateMs = 0;
    int m_lateAnswers = 0;
    bool m_hungUp = false;

    // Record.
    std::vector<ReceivedPacket> m_received;
    std::vector<BlockRecord> m_blocks;
    int m_afterProtect = 0;
    AnswerCounts m_counts;
};

} // namespace corvex::sim
