// The driver object an ASIO host creates: the IASIO operations over the units found at creation.
// AsioOursBase holds the COM identity and the answers that need no unit; AsioOurs the rest
// (getErrorMessage and future too, as they read its fields). The streaming operations
// (createBuffers, disposeBuffers, start, stop, getSamplePosition) are defined with the buffers
// and the streaming thread (AsioBuffers.cpp, AsioStreaming.cpp); the units are the unit set's
// (AsioTh.h).
#pragma once

#include "Asio2Ours/AsioTh.h"
#include "Asio2Ours/Unknown.h"
#include "Platform/Asio/AsioInterface.h"
#include "Shared/ControlRecords.h"
#include "Shared/RateTimingTables.h"
#include "Shared/UnitSettings.h"

#include <stdint.h>

// The class's identifier; hosts also pass it as the interface identifier of IASIO.
extern "C" ASIO_HOST_EXPORT const CLSID CLSID_TaloStation;

// The driver's name as hosts show it, and its registry key name under SOFTWARE\ASIO.
constexpr char kAsioDriverName[] = "TALO-STATION";
// getErrorMessage's text when no unit was found at creation.
constexpr char kNoDeviceText[] = "Can not found a device. Please connect the device.";
constexpr size_t kErrorTextChars = 124;

class ASIO_HOST_EXPORT AsioOursBase : public IASIO, public CUnknown
{
public:
    explicit AsioOursBase(IUnknown* outer);

    // IUnknown of IASIO: forwarded to the owner (the outer object inside an aggregate).
    HRESULT STDMETHODCALLTYPE QueryInterface(REFIID riid, void** object) override;
    ULONG STDMETHODCALLTYPE AddRef() override;
    ULONG STDMETHODCALLTYPE Release() override;

    // Answers IUnknown and the driver's CLSID (as IASIO).
    HRESULT STDMETHODCALLTYPE NonDelegatingQueryInterface(REFIID riid, void** object) override;

    void getDriverName(char* name) override;
    LONG getDriverVersion() override;
    ASIOError outputReady() override;
};

class ASIO_HOST_EXPORT AsioOurs : public AsioOursBase
{
public:
    explicit AsioOurs(IUnknown* outer);
    ~AsioOurs() override;

    // The class table's create function.
    static CUnknown* CreateInstance(IUnknown* outer, HRESULT* status);

    ASIOBool init(void* sysHandle) override;
    void getErrorMessage(char* string) override;
    ASIOError start() override;
    ASIOError stop() override;
    ASIOError getChannels(LONG* numInputChannels, LONG* numOutputChannels) override;
    ASIOError getLatencies(LONG* inputLatency, LONG* outputLatency) override;
    ASIOError getBufferSize(LONG* minSize, LONG* maxSize, LONG* preferredSize, LONG* granularity) override;
    ASIOError canSampleRate(ASIOSampleRate sampleRate) override;
    ASIOError getSampleRate(ASIOSampleRate* sampleRate) override;
    ASIOError setSampleRate(ASIOSampleRate sampleRate) override;
    ASIOError getClockSources(ASIOClockSource* clocks, LONG* numSources) override;
    ASIOError setClockSource(LONG reference) override;
    ASIOError getSamplePosition(ASIOSamples* sPos, ASIOTimeStamp* tStamp) override;
    ASIOError getChannelInfo(ASIOChannelInfo* info) override;
    ASIOError createBuffers(ASIOBufferInfo* bufferInfos, LONG numChannels, LONG bufferSize,
                            ASIOCallbacks* callbacks) override;
    ASIOError disposeBuffers() override;
    ASIOError controlPanel() override;
    ASIOError future(LONG selector, void* opt) override;

    // ---- Used by the streaming code and the unit set ----

    // Asks the host for a reset (asioMessage kAsioResetRequest) while buffers exist; 1 when the
    // host accepted it, which sets resetPending for the rest of the object's life.
    LONG RequestReset();

    // The kernel driver reported a settings change: when buffers exist and the master's settings
    // now differ from those read at createBuffers in what the buffers depend on (buffer-size
    // index, sample size, low-latency mode, which also decides the units of the session), the
    // host is asked for a reset. 1 when it accepted one.
    LONG SettingsChangeReported();

    // The kernel driver reported a rate change: when the master's reported rate is no longer the
    // session's while buffers exist, the host is asked for a reset. 1 when it accepted one.
    LONG RateChangeReported();

    // How many frames ahead start places the output rings (q of the latency formula, or the
    // low-latency table value in low-latency mode; 0 when neither gives one).
    ULONG OutputLeadFrames();

    // The output-latency formula from N frames, rate R and buffer-size index i; false (p = q = 0)
    // when N or R is 0, the index is beyond the tables or the period is below two frames.
    static bool OutputLatencyTerms(ULONG frames, ULONG rate, ULONG index, const RateTimingTables& tables,
                                   ULONG* p, ULONG* q);

    bool HasUnits() const { return unitSet.unitCount > 0; }

    // The sample size getChannelInfo answers with: the buffers' while they exist, else the one the
    // kernel driver lays its rings out with now. Kept as what the host was told (typedBytes).
    ULONG ChannelSampleBytes();

    // ---- State (the order is the object's layout) ----

    CAsioTh unitSet;
    CRITICAL_SECTION positionLock;
    CRITICAL_SECTION callbackLock; // buffer switches, callbacks, started and the blocks
    CRITICAL_SECTION apiLock;      // createBuffers, disposeBuffers, start, setSampleRate, resets
    char errorText[kErrorTextChars];
    volatile LONG started = 0;
    LONG monitorAllowed = 0;
    ASIOCallbacks* callbacks = nullptr;
    ULONG bufferSize = 0; // frames per half; 0 while no buffers exist
    uint64_t samplePosition = 0;
    uint64_t positionAtSwitch = 0;
    ULONG driverPeriodTime = 0; // ms of the multimedia clock
    uint64_t systemTime = 0;    // ns of the same clock
    ULONG driverPeriodIndex = 0;
    ULONG bufferIndex = 0;
    SettingsRequest settings;
    // Written by the host's threads and by the streaming thread (getSamplePosition inside a
    // buffer switch): stored whole with an interlocked exchange.
    volatile LONG lastResult = 0;
    CRITICAL_SECTION flagsLock; // the five flags below; never held while another lock is taken
    LONG rateChangedWhileLive = 0;
    LONG sizeMismatch = 0;
    LONG buffersLive = 0;
    LONG resetPending = 0;
    LONG unitLost = 0;           // a unit of the session was lost: no start streams it again
    ULONG typedBytes = 0;        // the sample size the host was last told (0: not yet); under flagsLock
    ULONG createdLowLatency = 0; // the mode the session's units were chosen in, at creation

private:
    friend class CAsioTh;

    // Stores and answers an operation's result.
    ASIOError Store(ASIOError result)
    {
        InterlockedExchange(&lastResult, result);
        return result;
    }
    void SetFlag(LONG& flag, LONG value);
    LONG ReadFlag(const LONG& flag);

    // Reads the sample size and settings and makes the blocks with them, until the size read
    // before and after the map agrees; FALSE when the blocks could not be made.
    BOOL MakeBlocksAtCurrentSize(CDevOne* master, LONG frames);
    bool RateUsable(ULONG rate);
    bool ChangeRate(ULONG rate);
    ULONG ReportedRate(CDevOne& unit);
    ULONG MasterLowLatency();
    ASIOError SetInputMonitor(const ASIOInputMonitor* request);
};
