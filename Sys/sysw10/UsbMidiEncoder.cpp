// USB-MIDI event packets from a MIDI byte stream: byte 0 holds the cable (bits 4-7) and the code
// index number (bits 0-3), bytes 1-3 the MIDI bytes, unused ones 0.
#include "UsbMidiEncoder.h"

namespace {

constexpr UCHAR kCinTwoByteCommon = 0x2;   // F1 or F3 with its data byte
constexpr UCHAR kCinThreeByteCommon = 0x3; // F2 with its two data bytes
constexpr UCHAR kCinExclusive = 0x4;       // three bytes of an exclusive message
constexpr UCHAR kCinEndOne = 0x5;          // F7 alone, or F6
constexpr UCHAR kCinEndTwo = 0x6;          // one byte and F7
constexpr UCHAR kCinEndThree = 0x7;        // two bytes and F7
constexpr UCHAR kCinSingleByte = 0xF;      // a real-time byte
constexpr UCHAR kExclusive = 0xF0;
constexpr UCHAR kEndOfExclusive = 0xF7;

struct PacketWriter
{
    UCHAR (*packets)[4];
    ULONG count;
    UCHAR cable;

    void Write(UCHAR cin, UCHAR b1, UCHAR b2, UCHAR b3)
    {
        UCHAR* packet = packets[count++];
        packet[0] = (UCHAR)(cable | cin);
        packet[1] = b1;
        packet[2] = b2;
        packet[3] = b3;
    }
};

void EncodeData(UCHAR byte, UsbMidiEncoderState* state, PacketWriter* out)
{
    UCHAR status = state->status;
    if (status == 0) {
        return; // no status: the byte is dropped
    }
    if (status < 0xF0) {
        UCHAR cin = (UCHAR)(status >> 4);
        if (cin == 0xC || cin == 0xD) {
            out->Write(cin, status, byte, 0);
            state->held = 0;
        } else if (state->held == 0) {
            state->data1 = byte;
            state->held = 1;
        } else {
            out->Write(cin, status, state->data1, byte);
            state->held = 0;
        }
        return; // the status stays: running status
    }
    switch (status) {
    case kExclusive:
        if (state->held == 0) {
            state->data1 = byte;
            state->held = 1;
        } else if (state->held == 1) {
            state->data2 = byte;
            state->held = 2;
        } else {
            out->Write(kCinExclusive, state->data1, state->data2, byte);
            state->held = 0;
        }
        break;
    case 0xF1:
    case 0xF3:
        out->Write(kCinTwoByteCommon, status, byte, 0);
        state->status = 0;
        break;
    case 0xF2:
        if (state->held == 0) {
            state->data1 = byte;
            state->held = 1;
        } else {
            out->Write(kCinThreeByteCommon, status, state->data1, byte);
            state->status = 0;
            state->held = 0;
        }
        break;
    default:
        break;
    }
}

void EncodeStatus(UCHAR byte, UsbMidiEncoderState* state, PacketWriter* out)
{
    if (state->status == kExclusive) {
        // Any status byte ends the exclusive message, with the bytes still held.
        if (state->held == 0) {
            out->Write(kCinEndOne, kEndOfExclusive, 0, 0);
        } else if (state->held == 1) {
            out->Write(kCinEndTwo, state->data1, kEndOfExclusive, 0);
        } else {
            out->Write(kCinEndThree, state->data1, state->data2, kEndOfExclusive);
        }
        state->status = 0;
        state->held = 0;
    }
    if (byte < 0xF0) {
        state->status = byte;
        state->held = 0;
        return;
    }
    switch (byte) {
    case kExclusive:
        // F0 travels as the first byte of the first exclusive packet.
        state->status = kExclusive;
        state->data1 = kExclusive;
        state->held = 1;
        break;
    case 0xF1:
    case 0xF2:
    case 0xF3:
        state->status = byte;
        state->held = 0;
        break;
    case 0xF4:
    case 0xF5:
        state->status = 0;
        state->held = 0;
        break;
    case 0xF6:
        out->Write(kCinEndOne, byte, 0, 0);
        state->status = 0;
        state->held = 0;
        break;
    default:
        break; // F7 outside an exclusive message is dropped
    }
}

} // namespace

ULONG UsbMidiEncodeByte(ULONG cable, UCHAR byte, UsbMidiEncoderState* state,
                        UCHAR packets[kUsbMidiMaxPacketsPerByte][4])
{
    PacketWriter out = {packets, 0, (UCHAR)((cable & 0x0F) << 4)};
    if (byte >= 0xF8) {
        // A real-time byte may stand inside any message; the state is untouched.
        out.Write(kCinSingleByte, byte, 0, 0);
    } else if (byte < 0x80) {
        EncodeData(byte, state, &out);
    } else {
        EncodeStatus(byte, state, &out);
    }
    return out.count;
}
