// Gathers the exclusive messages of the byte stream the host writes on cable 1, one byte at a
// time in any chunking: F0 starts a message, F7 ends it, real-time bytes (F8-FF) pass through a
// message without touching it, and any other status byte (F0 included) cuts the message in
// progress. A message longer than kLongestMessage is dropped whole.
#pragma once

#include "Sim/Device/ExclusiveFormat.h"

#include <cstddef>
#include <cstdint>

namespace Sim {

class ExclusiveAssembler
{
public:
    enum class Step
    {
        Pending,  // nothing ended with this byte
        Complete, // a message (F0 ... F7) is ready in Message()
        Cut,      // a message in progress was dropped by a status byte
        TooLong,  // a message in progress outgrew the buffer and is dropped
        Stray,    // a data byte or F7 outside any message, ignored
    };

    Step Put(uint8_t byte);

    const uint8_t* Message() const { return buffer_; }
    size_t Length() const { return length_; }

private:
    enum class State
    {
        Idle,
        Collecting,
        Discarding, // an overlong message: wait for its end
    };

    State state_ = State::Idle;
    uint8_t buffer_[kLongestMessage] = {};
    size_t length_ = 0;
};

} // namespace Sim
