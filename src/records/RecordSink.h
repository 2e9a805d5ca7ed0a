// Where chip events go to be recorded. The host core's events are handed to a sink; the store
// is one, a test can subscribe its own.
#pragma once

#include "ChipEvent.h"

namespace corvex::records {

class RecordSink {
public:
    virtual ~RecordSink() = default;
    // Takes the event; returns at once (on the GUI thread it must never wait for a disk).
    virtual void Record(const ChipEvent& event) = 0;
};

} // namespace corvex::records
