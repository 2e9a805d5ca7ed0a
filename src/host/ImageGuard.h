// Which image each channel's running operation works with. A channel that sends or verifies an
// image (Download, Auto, Prog, Verify, the EEP commands) needs it to stay as it was when its
// command started: nothing may change it (a load, a read-back, a serial-number patch, a job's
// images) until the operation ends. A read-back fills an image block by block: nothing may send
// or verify that image, and nothing else may change it, until the read-back ends. The commands
// ask through the host's gates and the image controller through its change check, so the window,
// the keys and the batch mode obey the same rule.
//
// A channel's use lasts while it is busy: an operation ended by its answer, its time-out or a
// closed port gives its image back.
#pragma once

#include "ChannelState.h"
#include "ChipEvent.h"
#include "Images.h"

#include <QString>
#include <array>
#include <optional>

namespace corvex {

class ImageGuard {
public:
    explicit ImageGuard(const HostState& state) : m_state(state) {}

    // A command started an operation on the channel (after its first packet went out, with the
    // settings it captured).
    void CommandStarted(int channel, OperatorCommand command);

    // Why the image may not change now (as the end of a refusal line), or nullopt.
    std::optional<QString> ChangeRefusal(ImageKind image) const;
    // What a command about to start will do with the images, as its settings tell.
    struct Intent {
        // "Program EEP Data" is ticked (the command's capture is about to take it).
        bool eep = false;
        // Auto and Prog lay the on-line serial number into the main image every channel shares.
        bool sharedSerialPatch = false;
    };
    // The whole refusal line of a command that may not start now, or nullopt.
    std::optional<QString> CommandRefusal(OperatorCommand command, const Intent& intent) const;

private:
    enum class Use { None, SendsOrVerifies, ReadsBack };

    Use UseOf(int channel, ImageKind image) const;
    // Why the image is in use, naming the channels; readBacksOnly: only channels that fill it.
    std::optional<QString> InUse(ImageKind image, bool readBacksOnly) const;

    struct Started {
        OperatorCommand command = OperatorCommand::Blank;
        // "Program EEP Data" as the command captured it.
        bool eep = false;
    };

    const HostState& m_state;
    std::array<std::optional<Started>, ChannelCount> m_started;
};

} // namespace corvex
