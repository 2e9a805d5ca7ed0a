// Behaviour knobs and injectable faults of a simulated programmer unit. Knobs describe an honest
// unit (how long each operation takes, whether answers are paced at the line rate, what chip sits
// in the socket, how fast and how well it programs on its own); faults make it misbehave in the
// ways a host has to survive.
#pragma once

#include "SimChip.h"
#include "SimWire.h"

#include <array>
#include <cstdint>
#include <optional>

namespace corvex::sim {

// Time a unit spends on each operation before it answers, in milliseconds.
struct OpTimings {
    int probeMs = 0;
    int setupMs = 0;
    int downloadBlockMs = 0; // one CmdMainData / CmdEepData block
    int blankCheckMs = 0;
    int eraseMs = 0;
    int programBlockMs = 0; // one CmdProgData / CmdEepWriteData block
    int verifyMs = 0;
    int protectMs = 0;
    int readBlockMs = 0;
    int readInfoMs = 0;

    // Answers at once: for tests.
    static OpTimings Instant() { return {}; }
    // Roughly what a unit takes on the real part: for the demo and whole-operation benchmarks.
    static OpTimings Realistic() {
        OpTimings t;
        t.probeMs = 2;
        t.setupMs = 10;
        t.downloadBlockMs = 5;
        t.blankCheckMs = 100;
        t.eraseMs = 300;
        t.programBlockMs = 40;
        t.verifyMs = 200;
        t.protectMs = 50;
        t.readBlockMs = 10;
        t.readInfoMs = 20;
        return t;
    }
};

struct SimKnobs {
    OpTimings timings = OpTimings::Instant();
    // Holds every answer back for the time its bytes (and the request's) take on a 1,000,000
    // baud 8N2 line, and streams long answers in pieces as a real line delivers them.
    bool pacing = false;
    // The chip in the socket at start and after every stand-alone insertion.
    ChipState initialChip = ChipState::Blank;
    // Stand-alone mode: milliseconds between automatic chip insertions; 0 inserts chips only
    // when asked (InsertChip).
    int standAloneIntervalMs = 0;
    // Stand-alone mode: the fraction of chips that program good (0..1).
    double yield = 1.0;
    // Seeds noise, chunking and yield draws, so a run can be repeated.
    std::uint32_t seed = 1;
    // The firmware's two keys: the guard value of the guarded commands and the word that
    // scrambles the setup block. Units inside the program (the demo) take the keys the host was
    // configured with, so that a settings file with other keys does not set them apart.
    std::array<std::uint8_t, 5> guardValue = GuardValue;
    std::uint16_t scrambleWord = ScrambleWord;
};

// What a unit does when a hang-up fault fires.
enum class HangUpMode {
    Silent,     // stops answering, the line stays up
    Disconnect, // the line goes away as an unplugged unit's does
};

// A status answered instead of carrying out a command (and, for CmdChipOp, an operation).
struct StatusOverride {
    Command command = Command::Probe;
    std::optional<ChipOp> op;
    std::uint8_t status = status::DataError;
    int remaining = 1; // negative: every time
};

} // namespace corvex::sim
