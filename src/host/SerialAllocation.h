// Where serial numbers come from when they are allocated instead of typed into "S/N Initial":
// a counter of the station or blocks of a line's pool. The commands ask it for numbers before
// any chip is programmed; every number it hands out is kept where a crash cannot take it back,
// so no number is ever handed out twice. Numbers that no good chip took are given back and go to
// the next chip.
#pragma once

#include "NumberText.h"

#include <QString>
#include <cstdint>
#include <optional>
#include <vector>

namespace corvex {

// What the captured S/N settings say about the numbers a command needs.
struct SerialShape {
    std::uint16_t gain = 1;
    bool eightBytes = false;
};

// What the "Set SN/Numb" page shows of the allocation, as texts.
struct SerialAllocationView {
    bool on = false;
    QString pool; // the pool and where it is kept
    QString next; // the next number of each channel
    QString left; // how many numbers are left
};

// "0x" and 8 hexadecimal digits, 16 for an eight-byte number.
inline QString SerialNumberText(std::uint64_t number, bool eightBytes) {
    return QStringLiteral("0x") + HexDigits(number, eightBytes ? 16 : 8);
}

class SerialAllocation {
public:
    virtual ~SerialAllocation() = default;

    // Whether numbers are allocated at all (else they come from "S/N Initial" as before).
    virtual bool active() const = 0;
    // The pool the numbers come from, as records and log lines name it.
    virtual QString pool() const = 0;
    // One number for each of count chips, lowest first, each committed before this returns.
    // nullopt, with the one line that says why, when not every chip can have one; nothing is
    // handed out then.
    virtual std::optional<std::vector<std::uint64_t>> HandOut(int count, const SerialShape& shape,
                                                              QString* refusal) = 0;
    // A number of the pool handed out that no good chip took: it is handed out again, before
    // new ones.
    virtual void GiveBack(const QString& pool, std::uint64_t number) = 0;
    // A run of count numbers a gain apart, all for programmers that number chips on their own
    // (a stand-alone download), committed; its first number, or nullopt with the line that says
    // why. These numbers never come back.
    virtual std::optional<std::uint64_t> Reserve(std::uint64_t count, const SerialShape& shape,
                                                 QString* refusal) = 0;
};

} // namespace corvex
