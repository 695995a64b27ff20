// What the wave filter tests share: wave formats as a client builds them, a WaveCyclic port that
// counts what a miniport asks of it, and a fixture over a unit started through Plug and Play with
// miniports of its wave filters made and initialised as port class would.
#pragma once

#include "Platform/PortCls/PortClsHost.h"
#include "Shared/ControlCodes.h"
#include "Shared/ControlRecords.h"
#include "Sys/sysw10/AdapterObject.h"
#include "Sys/sysw10/DriverGlobals.h"
#include "Sys/sysw10/WaveMiniport.h"
#include "Sys/sysw10/WaveStream.h"
#include "Tests/Sys/PnpDriverFixture.h"

#include <algorithm>
#include <atomic>
#include <new>
#include <string>
#include <vector>

namespace SysTest {

// A wave format of a pin create or a proposal: the extensible form (104 bytes) unless `tag` is
// WAVE_FORMAT_PCM (82 bytes).
inline KSDATAFORMAT_WAVEFORMATEXTENSIBLE WaveFormat(USHORT channels, USHORT bits, USHORT validBits,
                                                    ULONG rate, USHORT tag = WAVE_FORMAT_EXTENSIBLE)
{
    KSDATAFORMAT_WAVEFORMATEXTENSIBLE f = {};
    bool extensible = tag == WAVE_FORMAT_EXTENSIBLE;
    f.DataFormat.FormatSize = extensible ? sizeof(KSDATAFORMAT_WAVEFORMATEXTENSIBLE) : 82;
    f.DataFormat.MajorFormat = KSDATAFORMAT_TYPE_AUDIO;
    f.DataFormat.SubFormat = KSDATAFORMAT_SUBTYPE_PCM;
    f.DataFormat.Specifier = KSDATAFORMAT_SPECIFIER_WAVEFORMATEX;
    WAVEFORMATEXTENSIBLE& w = f.WaveFormatExt;
    w.Format.wFormatTag = tag;
    w.Format.nChannels = channels;
    w.Format.nSamplesPerSec = rate;
    w.Format.wBitsPerSample = bits;
    w.Format.nBlockAlign = USHORT(bits * channels / 8);
    w.Format.nAvgBytesPerSec = rate * w.Format.nBlockAlign;
    w.Format.cbSize = extensible ? 22 : 0;
    if (extensible) {
        w.Samples.wValidBitsPerSample = validBits;
        w.dwChannelMask = KSAUDIO_SPEAKER_STEREO;
        w.SubFormat = KSDATAFORMAT_SUBTYPE_PCM;
    }
    return f;
}

// A WaveCyclic port that records the notifications it gets.
class FakeWavePort final : public IPortWaveCyclic, public CUnknown
{
public:
    explicit FakeWavePort(PUNKNOWN outer) : CUnknown(outer) {}
    DECLARE_STD_UNKNOWN()
    STDMETHODIMP_(NTSTATUS) Init(PDEVICE_OBJECT, PIRP, PUNKNOWN, PUNKNOWN, PRESOURCELIST) override
    {
        return STATUS_SUCCESS;
    }
    STDMETHODIMP_(void) Notify(PSERVICEGROUP group) override
    {
        notifies++;
        lastGroup = group;
    }
    STDMETHODIMP_(NTSTATUS)
    NewSlaveDmaChannel(PDMACHANNELSLAVE*, PUNKNOWN, PRESOURCELIST, ULONG, ULONG, BOOLEAN, DMA_SPEED) override
    {
        return STATUS_NOT_SUPPORTED;
    }
    STDMETHODIMP_(NTSTATUS)
    NewMasterDmaChannel(PDMACHANNEL*, PUNKNOWN, PRESOURCELIST, ULONG, BOOLEAN, BOOLEAN, DMA_WIDTH,
                        DMA_SPEED) override
    {
        return STATUS_NOT_SUPPORTED;
    }

    std::atomic<int> notifies{0};
    PSERVICEGROUP lastGroup = nullptr;
};

inline STDMETHODIMP_(NTSTATUS) FakeWavePort::NonDelegatingQueryInterface(REFIID iid, PVOID* object)
{
    if (IsEqualGUIDAligned(iid, IID_IUnknown) || IsEqualGUIDAligned(iid, IID_IPort) ||
        IsEqualGUIDAligned(iid, IID_IPortWaveCyclic)) {
        *object = PVOID(PPORTWAVECYCLIC(this));
        AddRef();
        return STATUS_SUCCESS;
    }
    *object = nullptr;
    return STATUS_INVALID_PARAMETER;
}

// One stream as NewStream hands it out, released at the end of its scope.
struct WaveTestStream
{
    PMINIPORTWAVECYCLICSTREAM stream = nullptr;
    PDMACHANNEL dma = nullptr;
    PSERVICEGROUP group = nullptr;
    NTSTATUS status = STATUS_UNSUCCESSFUL;

    WaveTestStream() = default;
    WaveTestStream(const WaveTestStream&) = delete;
    WaveTestStream& operator=(const WaveTestStream&) = delete;
    ~WaveTestStream() { Release(); }
    void Release()
    {
        if (group != nullptr) {
            group->Release();
        }
        if (dma != nullptr) {
            dma->Release();
        }
        if (stream != nullptr) {
            stream->Release();
        }
        group = nullptr;
        dma = nullptr;
        stream = nullptr;
    }
};

class WaveFixture : public PnpDriverFixture
{
protected:
    static constexpr uint64_t kMs = 10000;
    static constexpr ULONG kDuplexRender = 1;
    static constexpr ULONG kDuplexCapture = 2;

    void SetUp() override { SetUpWith({}); }
    // Boots the machine (with its own schedule and seed when given) and starts the unit.
    void SetUpWith(const Sim::PnpUnitOptions& options, const Sim::PnpMachineOptions& machine = {})
    {
        Start(machine);
        unit = &StartUnit(options);
        adapter = Adapter(*unit);
        ASSERT_NE(adapter, nullptr);
        set = &adapter->usbDevice.waveSet;
        Machine().RunFor(20 * kMs);
        port =
            new (ExAllocatePoolWithTag(NonPagedPoolNx, sizeof(FakeWavePort), 'tPkF')) FakeWavePort(nullptr);
        port->NonDelegatingAddRef();
    }
    void TearDown() override
    {
        for (WaveMiniport* miniport : miniports) {
            static_cast<PMINIPORTWAVECYCLIC>(miniport)->Release();
        }
        miniports.clear();
        if (port != nullptr) {
            EXPECT_EQ(port->NonDelegatingRelease(), 0u) << "a miniport kept the port";
        }
        port = nullptr;
        PnpDriverFixture::TearDown();
    }

    // The panel's rate request through the unit's control device.
    bool SetPanelRate(ULONG rate)
    {
        ValueBlock block = {0, rate};
        return UserIoctl(Process64(), 1, IOCTL_CLOCK_SET_RATE, &block, sizeof(block), sizeof(block)).ok;
    }

    // A miniport of the set's filter `index`, attached by its subdevice object and initialised
    // with the fake port and the unit's adapter.
    WaveMiniport* Make(ULONG index)
    {
        WaveSubdevice& subdevice = set->subdevices[index];
        PUNKNOWN unknown = nullptr;
        EXPECT_EQ(subdevice.CreateMiniport(nullptr, NonPagedPoolNx, &unknown), STATUS_SUCCESS);
        EXPECT_EQ(subdevice.Attach(unknown), STATUS_SUCCESS);
        PVOID queried = nullptr;
        EXPECT_EQ(unknown->QueryInterface(IID_IMiniportWaveCyclic, &queried), STATUS_SUCCESS);
        unknown->Release();
        auto miniport = static_cast<PMINIPORTWAVECYCLIC>(queried);
        EXPECT_EQ(miniport->Init(PUNKNOWN(adapter->adapterCommon), nullptr, port), STATUS_SUCCESS);
        auto object = static_cast<WaveMiniport*>(miniport);
        miniports.push_back(object);
        return object;
    }

    void Open(WaveMiniport* miniport, ULONG pin, bool capture, KSDATAFORMAT_WAVEFORMATEXTENSIBLE format,
              WaveTestStream* out)
    {
        out->status = static_cast<PMINIPORTWAVECYCLIC>(miniport)->NewStream(
            &out->stream, nullptr, NonPagedPoolNx, pin, capture, &format.DataFormat, &out->dma, &out->group);
        EXPECT_EQ(out->stream != nullptr, NT_SUCCESS(out->status));
        EXPECT_EQ(out->dma != nullptr, NT_SUCCESS(out->status));
        EXPECT_EQ(out->group != nullptr, NT_SUCCESS(out->status));
    }

    // The reference strings of the registered wave filters, from their audio interfaces.
    std::vector<std::u16string> WaveNames()
    {
        std::vector<std::u16string> names;
        for (const auto& path :
             Platform::PortCls::SubdeviceInterfacePaths(PortClassDevice(*unit), KSCATEGORY_AUDIO)) {
            std::u16string name = path.substr(path.rfind(u'\\') + 1);
            if (name.rfind(u"Wave", 0) == 0) {
                names.push_back(name);
            }
        }
        std::sort(names.begin(), names.end());
        return names;
    }

    void SetSyncOff(ULONG value)
    {
        GlobalSettings* settings = g_Driver.settings;
        KIRQL irql;
        KeAcquireSpinLock(&settings->settingsLock, &irql);
        // Both copies, as a client's settings request makes them: the last stream's leave makes
        // the requested copy active.
        settings->active.fsSyncOff = value;
        settings->requested.fsSyncOff = value;
        KeReleaseSpinLock(&settings->settingsLock, irql);
    }

    Sim::PnpDriverUnit* unit = nullptr;
    AdapterObject* adapter = nullptr;
    WaveSubdeviceSet* set = nullptr;
    FakeWavePort* port = nullptr;
    std::vector<WaveMiniport*> miniports;
};

} // namespace SysTest
