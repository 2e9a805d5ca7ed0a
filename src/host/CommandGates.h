// Checks that may hold a chip command back before it touches any channel: a records store that
// cannot write, a disk about to fill, an image another channel is still sending, a serial-number
// pool that ran out. Each part of the program adds its own check; the first that refuses says
// why in one log line and the command starts nothing, whichever front end gave it (window, keys,
// batch run).
#pragma once

#include "ChipEvent.h"

#include <QString>
#include <functional>
#include <optional>
#include <vector>

namespace corvex {

class CommandGates {
public:
    // Returns the reason the command may not start now, or nullopt.
    using Check = std::function<std::optional<QString>(OperatorCommand command)>;

    void add(Check check) { m_checks.push_back(std::move(check)); }
    // The first refusal, in the order the checks were added.
    std::optional<QString> Refusal(OperatorCommand command) const {
        for (const Check& check : m_checks) {
            if (std::optional<QString> reason = check(command))
                return reason;
        }
        return std::nullopt;
    }

private:
    std::vector<Check> m_checks;
};

} // namespace corvex
