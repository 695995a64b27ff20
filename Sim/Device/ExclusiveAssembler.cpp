// Framing of the host's cable-1 byte stream into exclusive messages.
#include "Sim/Device/ExclusiveAssembler.h"

namespace Sim {

ExclusiveAssembler::Step ExclusiveAssembler::Put(uint8_t byte)
{
    if (byte >= 0xF8) {
        return Step::Pending; // real time: the message goes on
    }
    bool inMessage = state_ != State::Idle;
    if (byte == kExclusiveStatus) {
        bool cut = state_ == State::Collecting;
        state_ = State::Collecting;
        buffer_[0] = byte;
        length_ = 1;
        return cut ? Step::Cut : Step::Pending;
    }
    if (byte == kExclusiveEnd) {
        if (state_ == State::Collecting) {
            // Room is always left for F7: data stops one byte short of the buffer's end.
            buffer_[length_++] = byte;
            state_ = State::Idle;
            return Step::Complete;
        }
        state_ = State::Idle;
        return inMessage ? Step::Pending : Step::Stray;
    }
    if (byte >= 0x80) {
        bool cut = state_ == State::Collecting;
        state_ = State::Idle;
        length_ = 0;
        return cut ? Step::Cut : Step::Pending;
    }
    switch (state_) {
    case State::Idle:
        return Step::Stray;
    case State::Discarding:
        return Step::Pending;
    case State::Collecting:
        break;
    }
    if (length_ + 1 >= kLongestMessage) {
        state_ = State::Discarding;
        length_ = 0;
        return Step::TooLong;
    }
    buffer_[length_++] = byte;
    return Step::Pending;
}

} // namespace Sim
