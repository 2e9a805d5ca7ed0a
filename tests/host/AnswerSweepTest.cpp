// Every answer a programmer can give to every step the host waits for: each status byte 0 to 255
// in each step, and the answers that carry no trustworthy status at all (a bad CRC, no payload, a
// payload shorter than its length field), a programmer that never answers and one that hangs up.
// The host core runs in this process with its commands, its receive path and its chip events, on
// ports that only record what the host writes; the answers go into the receive path as a serial
// port delivers them.
//
// The expectations come from the protocol as the programmers speak it, written out here: 0 and
// 6 are the only success codes; a blank check tells "not blank" (21) and "protected" (16, 19)
// apart; the verify steps judge by the first payload byte; a read-back answer is a whole 4 KB
// block; the status texts are those of the programmers' status table. A success line, a blue
// gauge or a chip result marked good must come from a success code and from nothing else.
#include "AnswerOracle.h"
#include "EventLoopWait.h"
#include "WireReference.h"

#include "Commands.h"
#include "ControlValues.h"
#include "FakePrompt.h"
#include "MemoryPort.h"
#include "ProgrammerHost.h"

#include <gtest/gtest.h>

#include <functional>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

using namespace corvex;
using corvex::test::Bytes;

static void PrintTo(const QString& text, std::ostream* os) {
    *os << '"' << text.toStdString() << '"';
}

namespace {

// Wire codes, written out rather than taken from the production headers.
constexpr std::uint8_t WireMainData = 85;
constexpr std::uint8_t WireAfterProtect = 134;
constexpr std::uint8_t WireStandAlone = 138;
constexpr std::uint8_t WireChipOp = 147;
constexpr std::uint8_t WireProgData = 149;
constexpr std::uint8_t WireReadData = 155;
constexpr std::uint8_t WireReadEepData = 157;
constexpr std::uint8_t WireReport = 0xFD;
constexpr std::uint16_t OpErase = 3;
constexpr std::uint16_t OpVerify = 9;

constexpr std::size_t BlockBytes = 4096;
constexpr int Units = 2;
// More ticks than any step waits (1,000 after a received chunk).
constexpr int TickBound = 1100;

struct Request {
    std::uint8_t command = 0;
    std::uint16_t parameter = 0;
};

// Ports that record what the host writes and deliver what the test injects at once.
class RecordingPorts : public PortProvider {
public:
    QStringList Candidates() override {
        QStringList names;
        for (int k = 1; k <= Units; ++k)
            names << QStringLiteral("SWEEP%1").arg(k);
        return names;
    }
    std::unique_ptr<SerialPort> Create(const QString& name) override {
        if (!Candidates().contains(name))
            return nullptr;
        auto port = std::make_unique<MemoryPort>(name);
        port->setImmediate(true);
        return port;
    }
};

// What the host did with one answer on one channel.
struct Outcome {
    QStringList lines;             // channel lines written since the answer
    std::vector<Request> requests; // packets the host sent since the answer
    std::vector<ChipEvent> results;
    bool busy = false;
    GaugeColour colour = GaugeColour::Blue;
};

class SweepHost {
public:
    SweepHost() : host(prompt, settings, ports), commands(host) {
        host.timer().stop();
        host.setOpenSettleMs(0);
        host.log().setClock([] { return QDateTime(QDate(2021, 3, 3), QTime(14, 5, 33)); });
        QObject::connect(&host.log(), &MessageLog::channelLineAppended,
                         [this](int n, const QString& text) { m_lines[n].append(text); });
        QObject::connect(&host, &ProgrammerHost::chipResult,
                         [this](const ChipEvent& e) { m_results[e.channel].push_back(e); });
        host.FormShow();
        Identify();
        host.images().ImageLoaded = true;
    }

    // Answers the identity query on every port, as a Corvex718KLT programmer does.
    void Identify() {
        for (int n = 1; n <= Units; ++n) {
            Bytes p(83, 0);
            const Bytes signature{0x3D, 0x71, 0x8A, 0x5C};
            std::copy(signature.begin(), signature.end(), p.begin());
            p[6] = 73;
            const std::string name = "Corvex718KLT";
            std::copy(name.begin(), name.end(), p.begin() + 28);
            const std::uint16_t crc = test::RefCrc(p.data(), p.size() - 2);
            p[81] = static_cast<std::uint8_t>(crc);
            p[82] = static_cast<std::uint8_t>(crc >> 8);
            Deliver(n, test::RefFrame(p));
        }
        ASSERT_EQ(host.state().DeviceCount, Units);
        for (int n = 1; n <= Units; ++n)
            Sent(n);
    }

    MemoryPort& port(int n) { return *static_cast<MemoryPort*>(host.port(n).backend()); }

    void Deliver(int n, const Bytes& bytes) {
        port(n).inject(QByteArray(reinterpret_cast<const char*>(bytes.data()),
                                  static_cast<qsizetype>(bytes.size())));
    }
    void Answer(int n, const Bytes& packet) { Deliver(n, test::RefFrame(packet)); }

    // The packets channel n wrote since the last call.
    std::vector<Request> Sent(int n) {
        const QByteArray raw = port(n).takeWritten();
        std::vector<Request> out;
        for (const Bytes& p : test::RefDeframe(Bytes(raw.begin(), raw.end()))) {
            EXPECT_TRUE(test::RefCrcOk(p));
            out.push_back({p[0], static_cast<std::uint16_t>(p[1] | (p[2] << 8))});
        }
        return out;
    }

    // Forgets what was written, logged and announced so far.
    void Forget() {
        for (int n = 1; n <= Units; ++n) {
            Sent(n);
            m_lines[n].clear();
            m_results[n].clear();
        }
        host.log().Clear();
    }

    Outcome Take(int n) {
        Outcome o;
        o.lines = m_lines[n];
        o.requests = Sent(n);
        o.results = m_results[n];
        o.busy = host.channel(n).Busy;
        o.colour = host.gauge(n).colour();
        return o;
    }

    // Ticks of the 10 ms timer, by hand, until no channel is busy.
    void TickUntilIdle() {
        for (int i = 0; i < TickBound && !host.allIdle(); ++i)
            host.tracker().Timer1Timer();
    }

private:
    struct AppFirst {
        AppFirst() { test::EnsureCoreApp(); }
    } m_app;

public:
    FakePrompt prompt;
    PlainSettingsPanel settings;
    RecordingPorts ports;
    ProgrammerHost host;
    Commands commands;

private:
    std::map<int, QStringList> m_lines;
    std::map<int, std::vector<ChipEvent>> m_results;
};

Bytes Block(std::uint8_t seed) {
    Bytes b(BlockBytes);
    for (std::size_t i = 0; i < b.size(); ++i)
        b[i] = static_cast<std::uint8_t>(seed + i * 13);
    return b;
}

// A programmer's good answer to a request: a whole block for a read-back, else status 0.
Bytes GoodAnswer(const Request& r) {
    if (r.command == WireReadData || r.command == WireReadEepData)
        return test::RefPacket(r.command, Block(static_cast<std::uint8_t>(r.parameter)),
                               r.parameter);
    return test::RefPacket(r.command, {0}, r.parameter);
}

// A packet whose length field says `declared` while it holds `payload`, with a good CRC.
Bytes Declaring(std::uint8_t command, const Bytes& payload, std::uint16_t declared) {
    Bytes p = test::RefPacket(command, payload);
    p[6] = static_cast<std::uint8_t>(declared);
    p[7] = static_cast<std::uint8_t>(declared >> 8);
    const std::uint16_t crc = test::RefCrc(p.data(), p.size() - 2);
    p[p.size() - 2] = static_cast<std::uint8_t>(crc);
    p[p.size() - 1] = static_cast<std::uint8_t>(crc >> 8);
    return p;
}

// ---- The steps and what a success does in each ----------------------------------------------

enum class Judge {
    Status,    // the status byte of a short answer; a longer answer carries data: success
    FirstByte, // the verify steps: the first payload byte, whatever the length
    Block,     // read-back: a success is a whole 4 KB block, nothing less
};

const std::set<int> Both{1, 2};

struct Step {
    const char* name;
    std::function<void(Commands&)> command;
    OperatorCommand result; // the command a chip result names
    int answersBefore = 0;  // good answers that lead to the step
    bool lastBlock = false; // a transfer's blocks before its last count as acknowledged
    std::set<int> channels = Both;
    Judge judge = Judge::Status;
    bool blankCheck = false;
    bool inAuto = false;
    bool eep = false; // "Program EEP Data" ticked
    // On success: the request that continues the operation, or the line that ends it well and
    // what the host sends after that end.
    std::optional<Request> next = std::nullopt;
    const char* successLine = nullptr;
    std::vector<std::uint8_t> afterEnd = {};
};

using C = Commands;
using Op = OperatorCommand;

// clang-format off
const Step Steps[] = {
    {.name = "setup block", .command = &C::SpdBtnDownLoadClick, .result = Op::Download,
     .next = Request{WireMainData, 0}},
    {.name = "first main-image block", .command = &C::SpdBtnDownLoadClick, .result = Op::Download,
     .answersBefore = 1, .next = Request{WireMainData, 4}},
    {.name = "last main-image block", .command = &C::SpdBtnDownLoadClick, .result = Op::Download,
     .answersBefore = 1, .lastBlock = true, .successLine = "Download Success!",
     .afterEnd = {WireStandAlone}},
    {.name = "last EEP-image block", .command = &C::SpdBtnDownLoadClick, .result = Op::Download,
     .answersBefore = 2, .lastBlock = true, .eep = true,
     .successLine = "Download EEP Data Success!",
     .afterEnd = {WireStandAlone}},
    {.name = "blank check", .command = &C::SpdBtnBlankClick, .result = Op::Blank,
     .blankCheck = true, .successLine = "Current Chip is blank!"},
    {.name = "blank check in Auto", .command = &C::AutoSpdBtnClick, .result = Op::Auto,
     .blankCheck = true, .inAuto = true, .next = Request{WireProgData, 0}},
    {.name = "erase", .command = &C::SpdBtnEraseClick, .result = Op::Erase,
     .successLine = "Chip has been erased!"},
    {.name = "first program block", .command = &C::SpdBtnProgClick, .result = Op::Prog,
     .next = Request{WireProgData, 4}},
    {.name = "last program block", .command = &C::SpdBtnProgClick, .result = Op::Prog,
     .lastBlock = true, .successLine = "Programming Success!"},
    {.name = "last program block in Auto", .command = &C::AutoSpdBtnClick, .result = Op::Auto,
     .answersBefore = 1, .lastBlock = true, .inAuto = true,
     .next = Request{WireChipOp, OpVerify}},
    {.name = "last EEP write block", .command = &C::WriteChipEepData1Click,
     .result = Op::EepWrite, .lastBlock = true, .successLine = "EEP Data write success!"},
    {.name = "verify", .command = &C::SpdBtnVerifyClick, .result = Op::Verify,
     .judge = Judge::FirstByte, .successLine = "Main Data verify success!"},
    {.name = "verify ending Auto", .command = &C::AutoSpdBtnClick, .result = Op::Auto,
     .answersBefore = 2, .lastBlock = true, .judge = Judge::FirstByte, .inAuto = true,
     .successLine = "Main Data verify success!"},
    {.name = "EEP verify", .command = &C::VerifyChipEEPData1Click, .result = Op::EepVerify,
     .judge = Judge::FirstByte, .successLine = "EEP Data verify success!"},
    {.name = "protection write", .command = &C::ProtectChip1Click, .result = Op::Protect,
     .successLine = "Chip Protected data write success!", .afterEnd = {WireAfterProtect}},
    {.name = "chip information", .command = &C::ReadChipInfoMemory1Click, .result = Op::ReadInfo,
     .successLine = "Read Product ID = "},
    {.name = "last read-back block", .command = &C::SpeedButtonRDClick, .result = Op::Read,
     .lastBlock = true, .channels = {1}, .judge = Judge::Block,
     .successLine = "Data has bee read out!"},
    {.name = "last EEP read-back block", .command = &C::ReadChipEepData1Click,
     .result = Op::ReadEep, .lastBlock = true, .channels = {1}, .judge = Judge::Block,
     .successLine = "Read Out EEP Data!"},
};
// clang-format on

// What must follow one answer.
struct Expect {
    enum Kind { Success, Fail, Erase } kind;
    QString line; // the failure's line (Fail), the blank check's finding (Erase)
};

// The oracle: what the answer with status s (as the host takes it from the answer) means in
// the step.
Expect Judged(const Step& step, int channel, std::uint8_t s) {
    if (test::RefSuccessCode(s))
        return {Expect::Success, {}};
    if (step.blankCheck && (s == 21 || s == 16 || s == 19)) {
        const QString finding =
            s == 21 ? QStringLiteral("Chip is not blank!") : QStringLiteral("Chip is Protected!");
        return {step.inAuto ? Expect::Erase : Expect::Fail, finding};
    }
    return {Expect::Fail, test::RefStatusLine(channel, s)};
}

class AnswerSweep : public ::testing::Test {
protected:
    // Starts the step's command and gives the good answers that lead to the step.
    void Reach(const Step& step) {
        t.settings.values.ChkBoxEep = step.eep;
        t.Forget();
        step.command(t.commands);
        for (int n : step.channels) {
            for (int i = 0; i < step.answersBefore; ++i) {
                const std::vector<Request> sent = t.Sent(n);
                ASSERT_EQ(sent.size(), 1u) << step.name << " channel " << n << " answer " << i;
                if (step.lastBlock)
                    ToLastBlock(n);
                t.Answer(n, GoodAnswer(sent.back()));
            }
            if (step.lastBlock)
                ToLastBlock(n);
            ASSERT_TRUE(t.host.channel(n).Busy) << step.name;
        }
        t.Forget();
    }

    // In a block transfer, the blocks before the last count as acknowledged: the channel's block
    // index moves on as their answers would have moved it (an answer names no block, so the next
    // one is taken for the last). Outside a transfer nothing changes.
    void ToLastBlock(int n) {
        ChannelState& ch = t.host.channel(n);
        std::uint16_t limit = 0;
        switch (ch.PendingOp) {
        case PendMainDown:
        case PendProg:
        case PendReadMain:
        case PendEepRead:
            limit = ch.BlockCount;
            break;
        case PendEepDown:
        case PendEepWrite:
            limit = static_cast<std::uint16_t>(t.host.state().Setup.EepSize / 1024);
            break;
        default:
            return;
        }
        ch.BlockIndex = static_cast<std::uint16_t>(limit - 4);
    }

    void Check(const Step& step, int n, const Expect& expect, const std::string& what) {
        SCOPED_TRACE(testing::Message() << step.name << ", channel " << n << ", " << what);
        const Outcome o = t.Take(n);
        const auto successLines =
            std::count_if(o.lines.begin(), o.lines.end(), test::RefIsSuccessLine);
        switch (expect.kind) {
        case Expect::Success:
            if (step.next) {
                EXPECT_TRUE(o.busy);
                ASSERT_EQ(o.requests.size(), 1u);
                EXPECT_EQ(o.requests[0].command, step.next->command);
                EXPECT_EQ(o.requests[0].parameter, step.next->parameter);
                EXPECT_TRUE(o.results.empty());
                return;
            }
            EXPECT_FALSE(o.busy);
            EXPECT_EQ(o.colour, GaugeColour::Blue);
            EXPECT_TRUE(std::any_of(o.lines.begin(), o.lines.end(), [&](const QString& l) {
                return l.startsWith(QString::fromUtf8(step.successLine));
            })) << o.lines.join(" | ").toStdString();
            ASSERT_EQ(o.results.size(), 1u);
            EXPECT_TRUE(o.results[0].ok);
            EXPECT_EQ(o.results[0].command, step.result);
            ASSERT_EQ(o.requests.size(), step.afterEnd.size());
            for (std::size_t i = 0; i < step.afterEnd.size(); ++i)
                EXPECT_EQ(o.requests[i].command, step.afterEnd[i]);
            return;
        case Expect::Erase:
            EXPECT_TRUE(o.busy);
            EXPECT_EQ(o.lines.value(0), expect.line);
            ASSERT_EQ(o.requests.size(), 1u);
            EXPECT_EQ(o.requests[0].command, WireChipOp);
            EXPECT_EQ(o.requests[0].parameter, OpErase);
            EXPECT_TRUE(o.results.empty());
            return;
        case Expect::Fail:
            EXPECT_FALSE(o.busy);
            EXPECT_EQ(o.colour, GaugeColour::Red);
            EXPECT_EQ(successLines, 0) << o.lines.join(" | ").toStdString();
            EXPECT_EQ(o.lines.value(o.lines.size() - 1), expect.line);
            EXPECT_TRUE(o.requests.empty()) << "first: " << int(o.requests[0].command);
            ASSERT_EQ(o.results.size(), 1u);
            EXPECT_FALSE(o.results[0].ok);
            EXPECT_EQ(o.results[0].command, step.result);
            EXPECT_EQ(o.results[0].failureLine, expect.line);
            return;
        }
    }

    // Ends whatever still runs, so that the next step starts on idle channels.
    void Settle() {
        t.TickUntilIdle();
        ASSERT_TRUE(t.host.allIdle());
    }

    SweepHost t;
};

// The payloads that carry status s: alone, with a second byte, and (where the step judges by
// the first byte) at the head of a longer answer.
std::vector<std::pair<std::string, Bytes>> Carriers(const Step& step, std::uint8_t s) {
    std::vector<std::pair<std::string, Bytes>> out{{"1 byte", {s}}, {"2 bytes", {s, 0xA5}}};
    if (step.judge == Judge::FirstByte)
        out.push_back({"8 bytes", {s, 0x01, 0x10, 0x00, 0x20, 0x30, 0x05, 0xF0}});
    return out;
}

} // namespace

TEST_F(AnswerSweep, EveryStatusOfEveryStepMeansWhatTheProtocolSays) {
    const std::uint32_t onlineStart = t.host.state().OnlineCounter;
    std::uint32_t autoSuccesses = 0;
    for (const Step& step : Steps) {
        for (int s = 0; s <= 255; ++s) {
            const auto status = static_cast<std::uint8_t>(s);
            for (const auto& [carrier, payload] : Carriers(step, status)) {
                Reach(step);
                const std::uint32_t onlineBefore = t.host.state().OnlineCounter;
                for (int n : step.channels)
                    t.Answer(n, test::RefPacket(WireChipOp, payload));
                const std::string what = "status " + std::to_string(s) + " in " + carrier;
                for (int n : step.channels) {
                    Expect expect = Judged(step, n, status);
                    // A read-back answer of a status alone carries no block to store.
                    if (step.judge == Judge::Block && expect.kind == Expect::Success)
                        expect = {Expect::Fail, test::RefStatusLine(n, 42)};
                    Check(step, n, expect, what);
                }
                // Only a verify that ends the automatic sequence well counts a chip on-line.
                const bool counted = step.inAuto && !step.next && test::RefSuccessCode(status);
                autoSuccesses += counted ? 1 : 0;
                EXPECT_EQ(t.host.state().OnlineCounter,
                          onlineBefore + (counted ? step.channels.size() : 0))
                    << step.name << " " << what;
                Settle();
                if (HasFatalFailure())
                    return;
            }
        }
    }
    EXPECT_GT(autoSuccesses, 0u);
    EXPECT_GT(t.host.state().OnlineCounter, onlineStart);
}

// Answers that carry data: a read-back block is the success of a read; anywhere else the
// protocol counts an answer of more than two payload bytes as success, and the verify steps
// judge even such an answer by its first byte.
TEST_F(AnswerSweep, AnswersThatCarryData) {
    for (const Step& step : Steps) {
        Reach(step);
        // 0x41 at the head: a failure only where the first byte is the verdict.
        Bytes data = Block(0x41);
        data[0] = 0x41;
        if (step.judge != Judge::Block)
            data.resize(6);
        for (int n : step.channels)
            t.Answer(n, test::RefPacket(WireChipOp, data));
        for (int n : step.channels) {
            const Expect expect = step.judge == Judge::FirstByte
                                      ? Expect{Expect::Fail, test::RefStatusLine(n, 0x41)}
                                      : Expect{Expect::Success, {}};
            Check(step, n, expect, "an answer carrying data that begins with 0x41");
        }
        Settle();
    }
}

// Answers without a status the host can trust, and programmers that stop answering: each fails
// the step with its own line, and nothing of it reads as a success.
TEST_F(AnswerSweep, AnswersWithoutATrustworthyStatusAndSilenceFail) {
    struct Fault {
        const char* name;
        // Delivers the fault on channel n; returns the line the channel must end with.
        std::function<QString(SweepHost&, const Step&, int)> deliver;
    };
    const Fault faults[] = {
        {"a bad CRC",
         [](SweepHost& h, const Step& step, int n) {
             Bytes p = step.judge == Judge::Block ? test::RefPacket(WireReadData, Block(0))
                                                  : test::RefPacket(WireChipOp, {0});
             p.back() ^= 0x5A;
             h.Answer(n, p);
             return test::RefStatusLine(n, 35);
         }},
        {"an empty payload",
         [](SweepHost& h, const Step&, int n) {
             // Header and CRC only; the CRC's low byte, where a status would stand, is 0.
             h.Answer(n, test::RefEmptyAnswer(WireChipOp));
             return test::RefStatusLine(n, 42);
         }},
        {"a payload shorter than its length field",
         [](SweepHost& h, const Step& step, int n) {
             if (step.judge == Judge::Block)
                 h.Answer(n, Declaring(WireReadData, Bytes(BlockBytes - 1, 0x00), BlockBytes));
             else
                 h.Answer(n, Declaring(WireChipOp, {0x00}, 8));
             return test::RefStatusLine(n, 42);
         }},
        {"a read-back block one byte short",
         [](SweepHost& h, const Step& step, int n) {
             if (step.judge != Judge::Block)
                 return QString();
             h.Answer(n, test::RefPacket(WireReadData, Bytes(BlockBytes - 1, 0x00)));
             return test::RefStatusLine(n, 42);
         }},
        {"no answer at all",
         [](SweepHost& h, const Step&, int) {
             h.TickUntilIdle();
             return QStringLiteral("Operation Time Out!");
         }},
        // The wait still ends by its time-out; the chip is then said to be left unfinished. (A
        // channel whose wait an earlier channel's ticks ended first has timed out plainly.)
        {"a hang-up",
         [](SweepHost& h, const Step&, int n) {
             const QString port = h.port(n).portName();
             const bool waiting = h.host.channel(n).Busy;
             h.port(n).simulateHangUp();
             h.TickUntilIdle();
             return waiting ? QStringLiteral("Operation aborted: the programmer on %1 hung up.")
                                  .arg(port)
                            : QStringLiteral("Operation Time Out!");
         }},
    };
    for (const Fault& fault : faults) {
        for (const Step& step : Steps) {
            Reach(step);
            std::map<int, QString> lines;
            for (int n : step.channels)
                lines[n] = fault.deliver(t, step, n);
            for (int n : step.channels) {
                if (lines[n].isEmpty())
                    continue;
                Check(step, n, {Expect::Fail, lines[n]}, fault.name);
            }
            Settle();
            // A hung-up programmer comes back with the next search.
            if (t.host.state().DeviceCount != Units || !t.host.channel(1).DeviceFound ||
                !t.host.channel(2).DeviceFound) {
                t.host.FindDevices();
                t.Identify();
            }
            if (HasFatalFailure())
                return;
        }
    }
}

// In stand-alone mode the programmer's last step reports each chip: only result 6 is a good
// chip; a report whose header does not add up to 0 is no report at all.
TEST_F(AnswerSweep, StandAloneResultsAreGoodOnlyForSix) {
    t.commands.SpdBtnEncyPrgClick();
    for (int n = 1; n <= Units; ++n) {
        ASSERT_TRUE(t.host.standAloneOpen(n));
        ASSERT_EQ(t.Sent(n).size(), 1u);
    }
    const auto report = [](std::uint8_t step, std::uint8_t result, std::uint8_t fix) {
        Bytes header{WireReport, step, result, 0, 0, 0, 0, 0};
        std::uint8_t sum = 0;
        for (std::uint8_t b : header)
            sum = static_cast<std::uint8_t>(sum + b);
        header[7] = static_cast<std::uint8_t>(0x100 - sum + fix);
        // A CRC the receive path does not check for a report: here a wrong one.
        header.push_back(0x12);
        header.push_back(0x34);
        return header;
    };
    std::map<int, std::uint32_t> good;
    std::map<int, std::uint32_t> failed;
    for (int r = 0; r <= 255; ++r) {
        const auto result = static_cast<std::uint8_t>(r);
        for (int n = 1; n <= Units; ++n) {
            SCOPED_TRACE(testing::Message() << "result " << r << ", channel " << n);
            t.Forget();
            // A header that does not add up, and a step that is not the last: no chip result.
            t.Answer(n, report(240, result, 1));
            t.Answer(n, report(160, result, 0));
            EXPECT_TRUE(t.Take(n).results.empty());
            t.Forget();
            t.Answer(n, report(240, result, 0));
            const Outcome o = t.Take(n);
            const bool ok = r == 6;
            (ok ? good : failed)[n] += 1;
            ASSERT_EQ(o.results.size(), 1u);
            EXPECT_EQ(o.results[0].ok, ok);
            EXPECT_EQ(o.results[0].command, OperatorCommand::StandAlone);
            EXPECT_EQ(o.colour, ok ? GaugeColour::Blue : GaugeColour::Red);
            const QString suffix = ok ? (n == 1 ? "Successed !" : "Successed!") : "";
            ASSERT_GE(o.lines.size(), 2);
            EXPECT_EQ(o.lines[0], "Progrmming Completed : " + suffix);
            EXPECT_EQ(o.lines[1], QStringLiteral("OK=%1, NG=%2.").arg(good[n]).arg(failed[n]));
            EXPECT_TRUE(o.requests.empty());
        }
    }
    // A programmer that hangs up reports nothing more, and no result is made up for it.
    t.Forget();
    t.port(1).simulateHangUp();
    t.TickUntilIdle();
    EXPECT_TRUE(t.Take(1).results.empty());
}
