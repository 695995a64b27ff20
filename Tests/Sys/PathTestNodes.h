// Stream nodes for the path tests: a capture node that keeps every container it is given (or
// checks them against a counting pattern as they come), and playback nodes that write a fixed
// value or a counting pattern.
#pragma once

#include "Sys/sysw10/NodeMixer.h"

#include <cstring>
#include <vector>

namespace SysTest {

// Keeps the containers of every WriteCapture; counts the calls.
class RecordingNode final : public StreamNode
{
public:
    void WriteCapture(const UCHAR* source, ULONG frames, ULONG strideBytes) override
    {
        ++writes;
        for (ULONG i = 0; i < frames; ++i) {
            ULONG value;
            std::memcpy(&value, source + (size_t)i * strideBytes, 4);
            values.push_back(value);
        }
    }
    void BeginTransfer() override { ++begins; }
    void Advance(ULONG frames) override { advanced += frames; }
    std::vector<ULONG> values;
    ULONG writes = 0;
    ULONG begins = 0;
    uint64_t advanced = 0;
};

// Checks that its channel's samples (the upper 24 bits of each container) count up by `step`
// modulo 2^24 from the first one it sees, without keeping them.
class CountingCheckNode final : public StreamNode
{
public:
    explicit CountingCheckNode(ULONG step) : step_(step) {}
    void WriteCapture(const UCHAR* source, ULONG frames, ULONG strideBytes) override
    {
        for (ULONG i = 0; i < frames; ++i) {
            ULONG value;
            std::memcpy(&value, source + (size_t)i * strideBytes, 4);
            ULONG sample = value >> 8;
            if (frames_ != 0 && sample != ((last_ + step_) & 0xFFFFFF)) {
                if (errors == 0) {
                    firstError = frames_;
                }
                ++errors;
            }
            last_ = sample;
            ++frames_;
        }
    }
    uint64_t Frames() const { return frames_; }
    uint64_t errors = 0;
    uint64_t firstError = 0;

private:
    ULONG step_;
    ULONG last_ = 0;
    uint64_t frames_ = 0;
};

// A playback node that writes `value` to every sample (ReadPlayback) or adds it (MixPlayback).
class ConstantNode final : public StreamNode
{
public:
    explicit ConstantNode(LONG v, ULONG reads = 1) : value(v), answers(reads) {}
    ULONG ReadPlayback(LONG* scratch, ULONG frames) override
    {
        if (answers == 0) {
            return 0;
        }
        for (ULONG i = 0; i < frames; ++i) {
            scratch[i] = value;
        }
        return 1;
    }
    void MixPlayback(LONG* scratch, ULONG frames) override
    {
        for (ULONG i = 0; i < frames; ++i) {
            scratch[i] += value;
        }
    }
    LONG value;
    ULONG answers;
};

// A playback node that writes a counting pattern: sample n of its stream is (base + n) in
// the 24-bit range, continuing across transfers once Advance has moved it on.
class CountingPlaybackNode final : public StreamNode
{
public:
    explicit CountingPlaybackNode(ULONG base) : base_(base) {}
    ULONG ReadPlayback(LONG* scratch, ULONG frames) override
    {
        for (ULONG i = 0; i < frames; ++i) {
            scratch[i] = Sample(position_ + i);
        }
        return 1;
    }
    void Advance(ULONG frames) override { position_ += frames; }
    LONG Sample(uint64_t n) const
    {
        ULONG v = (ULONG)((base_ + n) & 0xFFFFFF);
        return (v & 0x800000) != 0 ? (LONG)(v | 0xFF000000) : (LONG)v;
    }
    uint64_t position_ = 0;

private:
    ULONG base_;
};

} // namespace SysTest
