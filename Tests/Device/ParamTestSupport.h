// What the parameter memory's tests share: messages as the host writes them (built here with a
// checksum of the tests' own, so the unit's format code is not checked against itself), and a
// fixture with a machine, the memory and a sink that records each message with its virtual time.
#pragma once

#include "Platform/Nt/Kernel.h"
#include "Shared/ExclusiveIds.h"
#include "Sim/Core/Machine.h"
#include "Sim/Device/ParameterMemory.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <memory>
#include <mutex>
#include <vector>

namespace DeviceTest {

using Bytes = std::vector<uint8_t>;

inline Bytes Header()
{
    return {0xF0,
            kExclusiveManufacturerId,
            kExclusiveDeviceId,
            kExclusiveModelId[0],
            kExclusiveModelId[1],
            kExclusiveModelId[2]};
}

// F0, ids, command, address, body, (0 - sum of address and body) & 0x7F, F7.
inline Bytes HostMessage(uint8_t command, const Bytes& address, const Bytes& body)
{
    Bytes message = Header();
    message.push_back(command);
    int sum = 0;
    for (const Bytes* part : {&address, &body}) {
        for (uint8_t byte : *part) {
            message.push_back(byte);
            sum += byte;
        }
    }
    message.push_back(static_cast<uint8_t>(-sum & 0x7F));
    message.push_back(0xF7);
    return message;
}

inline Bytes DataSet(const Bytes& address, const Bytes& data)
{
    return HostMessage(0x12, address, data);
}

inline Bytes Request(const Bytes& address, uint8_t size)
{
    return HostMessage(0x11, address, {0x00, 0x00, 0x00, size});
}

inline Bytes Nibbles(uint32_t value, int count)
{
    Bytes out;
    for (int i = count - 1; i >= 0; --i) {
        out.push_back(static_cast<uint8_t>((value >> (4 * i)) & 0x0F));
    }
    return out;
}

struct SentMessage
{
    Bytes bytes;
    uint64_t at; // virtual time
};

class ParamMemoryTest : public ::testing::Test
{
protected:
    void SetUp() override { Renew(); }

    // A fresh memory with the factory values, its sink recording here; nothing recorded yet.
    void Renew()
    {
        memory.reset();
        ClearSent();
        memory = std::make_unique<Sim::ParameterMemory>();
        memory->SetSink([this](std::vector<uint8_t> message) {
            std::lock_guard<std::mutex> lock(sentLock);
            sent.push_back({std::move(message), machine.Now()});
        });
    }

    void TearDown() override { memory.reset(); }

    void Send(const Bytes& bytes) { memory->Receive(bytes.data(), bytes.size()); }

    std::vector<SentMessage> Sent()
    {
        std::lock_guard<std::mutex> lock(sentLock);
        return sent;
    }

    void ClearSent()
    {
        std::lock_guard<std::mutex> lock(sentLock);
        sent.clear();
    }

    Sim::Machine machine;
    std::unique_ptr<Sim::ParameterMemory> memory;
    std::mutex sentLock;
    std::vector<SentMessage> sent;
};

// Whether the message is one of the unit's data sets with a right checksum and closing F7.
inline ::testing::AssertionResult WellFormedReport(const Bytes& message)
{
    Bytes header = Header();
    if (message.size() < 13 || !std::equal(header.begin(), header.end(), message.begin())) {
        return ::testing::AssertionFailure() << "no header";
    }
    if (message[6] != 0x12 || message.back() != 0xF7) {
        return ::testing::AssertionFailure() << "not a data set ending in F7";
    }
    int sum = 0;
    for (size_t i = 7; i + 2 < message.size(); ++i) {
        if (message[i] >= 0x80) {
            return ::testing::AssertionFailure() << "byte " << i << " is not a data byte";
        }
        sum += message[i];
    }
    if (message[message.size() - 2] != (-sum & 0x7F)) {
        return ::testing::AssertionFailure() << "bad checksum";
    }
    return ::testing::AssertionSuccess();
}

} // namespace DeviceTest
