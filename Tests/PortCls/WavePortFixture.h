// The fixture of the WaveCyclic port's tests: a started port class device with one wave filter
// (the miniport double) registered, and an audio engine client in a user process.
#pragma once

#include "Platform/Nt/ExHost.h"
#include "Platform/PortCls/PortClsHost.h"
#include "Sim/Clients/AudioEngineClient.h"
#include "Tests/PortCls/PortClsTestDriver.h"
#include "Tests/PortCls/WaveMiniportDouble.h"

#include <memory>

namespace PortClsTest {

class WavePortFixture : public PortClsFixture
{
protected:
    WavePortFixture() : process(machine.CreateProcess("audiodg", false))
    {
        ResetWaveRecord();
        EXPECT_EQ(SendPnp(IRP_MN_START_DEVICE), STATUS_SUCCESS);
        // The 1 ms timer resolution the driver's streams hold: the double's device ticks and the
        // client's periods keep their length.
        ExSetTimerResolution(10000, TRUE);
        Wait(20); // the new resolution holds from the next tick
        WaveRecord().device = fdo;
        EXPECT_EQ(Register(L"Wave1-1-2", &port), STATUS_SUCCESS);
        TakeWaveCalls();
    }
    ~WavePortFixture() override
    {
        client.reset();
        for (PPORT made : {port, other}) {
            if (made != nullptr) {
                made->Release();
            }
        }
        ExSetTimerResolution(0, FALSE);
    }

    // A WaveCyclic port with the double for a miniport, registered under the name; *held keeps
    // a reference on it.
    NTSTATUS Register(const wchar_t* name, PPORT* held)
    {
        PPORT made = nullptr;
        NTSTATUS status = PcNewPort(&made, CLSID_PortWaveCyclic);
        if (!NT_SUCCESS(status)) {
            return status;
        }
        PUNKNOWN miniport = NewWaveMiniportDouble();
        status = made->Init(fdo, nullptr, miniport, nullptr, nullptr);
        miniport->Release();
        if (NT_SUCCESS(status)) {
            status = PcRegisterSubdevice(fdo, const_cast<PWSTR>(name), made);
        }
        *held = made;
        return status;
    }

    Sim::AudioEngineClient& Client()
    {
        if (client == nullptr) {
            auto paths = Platform::PortCls::SubdeviceInterfacePaths(fdo, KSCATEGORY_AUDIO);
            EXPECT_FALSE(paths.empty());
            client = std::make_unique<Sim::AudioEngineClient>(process, paths.at(0));
            EXPECT_EQ(client->Error(), DWORD(ERROR_SUCCESS));
        }
        return *client;
    }

    // A pin opened with the format (2 channels of 32 bits at the double's rate by default).
    HANDLE Pin(ULONG id, std::vector<uint8_t> format = {})
    {
        if (format.empty()) {
            format = WaveFormat(WaveRecord().rate, 32);
        }
        HANDLE pin = nullptr;
        EXPECT_EQ(Client().OpenPin(id, format, &pin), DWORD(ERROR_SUCCESS));
        return pin;
    }

    Platform::PortCls::WavePinInfo Info(HANDLE pin)
    {
        Platform::PortCls::WavePinInfo info = {};
        Sim::ProcessScope scope(process);
        EXPECT_EQ(Platform::PortCls::QueryWavePin(pin, &info), STATUS_SUCCESS);
        return info;
    }

    // Lets virtual time pass.
    void Wait(LONGLONG ms)
    {
        LARGE_INTEGER delay;
        delay.QuadPart = -10000 * ms;
        KeDelayExecutionThread(KernelMode, FALSE, &delay);
    }

    Sim::Process& process;
    PPORT port = nullptr;
    PPORT other = nullptr;
    std::unique_ptr<Sim::AudioEngineClient> client;
};

} // namespace PortClsTest
