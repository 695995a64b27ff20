// The ASIO driver interface as hosts call it, declared from its published description: the
// IASIO slots in their published order, the types, structures, error codes and selectors, and the
// host's callbacks. Used by both builds. Every "long" of the published interface is 32 bits on
// Windows, so it is LONG here (also 32 bits in the host build). On i686 the three IUnknown slots
// use the COM calling convention (stdcall) and the others the compiler's default for member
// functions (thiscall), as the published interface's drivers are compiled; the callbacks use the
// default C calling convention.
#pragma once

#include <windows.h>
#include <objbase.h>

// ---- Basic types --------------------------------------------------------------------------

typedef LONG ASIOBool;
typedef LONG ASIOError;
typedef double ASIOSampleRate;
typedef LONG ASIOSampleType;

enum
{
    ASIOFalse = 0,
    ASIOTrue = 1
};

// A 64-bit quantity as two 32-bit halves, the high one first.
typedef struct ASIOSamples
{
    ULONG hi;
    ULONG lo;
} ASIOSamples;

typedef struct ASIOTimeStamp
{
    ULONG hi;
    ULONG lo;
} ASIOTimeStamp;

// ---- Errors ---------------------------------------------------------------------------------

enum
{
    ASE_OK = 0,
    ASE_SUCCESS = 0x3F4847A0, // answered by future() for a supported selector
    ASE_NotPresent = -1000,
    ASE_HWMalfunction = ASE_NotPresent + 1,
    ASE_InvalidParameter = ASE_NotPresent + 2,
    ASE_InvalidMode = ASE_NotPresent + 3,
    ASE_SPNotAdvancing = ASE_NotPresent + 4,
    ASE_NoClock = ASE_NotPresent + 5,
    ASE_NoMemory = ASE_NotPresent + 6
};

// ---- Sample types ---------------------------------------------------------------------------

enum
{
    ASIOSTInt16MSB = 0,
    ASIOSTInt24MSB = 1,
    ASIOSTInt32MSB = 2,
    ASIOSTFloat32MSB = 3,
    ASIOSTFloat64MSB = 4,
    ASIOSTInt32MSB16 = 8,
    ASIOSTInt32MSB18 = 9,
    ASIOSTInt32MSB20 = 10,
    ASIOSTInt32MSB24 = 11,
    ASIOSTInt16LSB = 16,
    ASIOSTInt24LSB = 17,
    ASIOSTInt32LSB = 18,
    ASIOSTFloat32LSB = 19,
    ASIOSTFloat64LSB = 20,
    ASIOSTInt32LSB16 = 24,
    ASIOSTInt32LSB18 = 25,
    ASIOSTInt32LSB20 = 26,
    ASIOSTInt32LSB24 = 27
};

// ---- Time information (bufferSwitchTimeInfo) -------------------------------------------------

enum
{
    kSystemTimeValid = 1,
    kSamplePositionValid = 1 << 1,
    kSampleRateValid = 1 << 2,
    kSpeedValid = 1 << 3,
    kSampleRateChanged = 1 << 4,
    kClockSourceChanged = 1 << 5
};

enum
{
    kTcValid = 1,
    kTcRunning = 1 << 1,
    kTcReverse = 1 << 2,
    kTcOnspeed = 1 << 3,
    kTcStill = 1 << 4,
    kTcSpeedValid = 1 << 8
};

typedef struct ASIOTimeCode
{
    double speed;
    ASIOSamples timeCodeSamples;
    ULONG flags;
    char future[64];
} ASIOTimeCode;

typedef struct AsioTimeInfo
{
    double speed;
    ASIOTimeStamp systemTime; // nanoseconds
    ASIOSamples samplePosition;
    ASIOSampleRate sampleRate;
    ULONG flags;
    char reserved[12];
} AsioTimeInfo;

typedef struct ASIOTime
{
    LONG reserved[4];
    AsioTimeInfo timeInfo;
    ASIOTimeCode timeCode;
} ASIOTime;

// ---- Host callbacks -----------------------------------------------------------------------------

typedef struct ASIOCallbacks
{
    void (*bufferSwitch)(LONG doubleBufferIndex, ASIOBool directProcess);
    void (*sampleRateDidChange)(ASIOSampleRate sRate);
    LONG (*asioMessage)(LONG selector, LONG value, void* message, double* opt);
    ASIOTime* (*bufferSwitchTimeInfo)(ASIOTime* params, LONG doubleBufferIndex, ASIOBool directProcess);
} ASIOCallbacks;

// Selectors of asioMessage.
enum
{
    kAsioSelectorSupported = 1,
    kAsioEngineVersion,
    kAsioResetRequest,
    kAsioBufferSizeChange,
    kAsioResyncRequest,
    kAsioLatenciesChanged,
    kAsioSupportsTimeInfo,
    kAsioSupportsTimeCode,
    kAsioMMCCommand,
    kAsioSupportsInputMonitor,
    kAsioSupportsInputGain,
    kAsioSupportsInputMeter,
    kAsioSupportsOutputGain,
    kAsioSupportsOutputMeter,
    kAsioOverload,
    kAsioNumMessageSelectors
};

// ---- Structures of the driver's methods ------------------------------------------------------

typedef struct ASIOClockSource
{
    LONG index;
    LONG associatedChannel;
    LONG associatedGroup;
    ASIOBool isCurrentSource;
    char name[32];
} ASIOClockSource;

typedef struct ASIOChannelInfo
{
    LONG channel;
    ASIOBool isInput;
    ASIOBool isActive;
    LONG channelGroup;
    ASIOSampleType type;
    char name[32];
} ASIOChannelInfo;

typedef struct ASIOBufferInfo
{
    ASIOBool isInput;
    LONG channelNum;
    void* buffers[2]; // the two halves, filled in by createBuffers
} ASIOBufferInfo;

// What a host's loader keeps of a driver (not passed to the driver's methods).
typedef struct ASIODriverInfo
{
    LONG asioVersion;
    LONG driverVersion;
    char name[32];
    char errorMessage[124];
    void* sysRef;
} ASIODriverInfo;

// ---- future() selectors and their records -----------------------------------------------------

enum
{
    kAsioEnableTimeCodeRead = 1,
    kAsioDisableTimeCodeRead,
    kAsioSetInputMonitor,
    kAsioTransport,
    kAsioSetInputGain,
    kAsioGetInputMeter,
    kAsioSetOutputGain,
    kAsioGetOutputMeter,
    kAsioCanInputMonitor,
    kAsioCanTimeInfo,
    kAsioCanTimeCode,
    kAsioCanTransport,
    kAsioCanInputGain,
    kAsioCanInputMeter,
    kAsioCanOutputGain,
    kAsioCanOutputMeter
};

typedef struct ASIOInputMonitor
{
    LONG input; // -1: all inputs
    LONG output;
    LONG gain; // 0 (-inf) .. 0x7fffffff (+12 dB), 0x20000000 = 0 dB
    ASIOBool state;
    LONG pan; // 0 left .. 0x7fffffff right
} ASIOInputMonitor;

// ---- The driver object's interface, in slot order ---------------------------------------------

// Hosts pass the driver's CLSID as the interface identifier of IASIO.
struct IASIO : public IUnknown
{
    virtual ASIOBool init(void* sysHandle) = 0;                                         // 3
    virtual void getDriverName(char* name) = 0;                                         // 4
    virtual LONG getDriverVersion() = 0;                                                // 5
    virtual void getErrorMessage(char* string) = 0;                                     // 6
    virtual ASIOError start() = 0;                                                      // 7
    virtual ASIOError stop() = 0;                                                       // 8
    virtual ASIOError getChannels(LONG* numInputChannels, LONG* numOutputChannels) = 0; // 9
    virtual ASIOError getLatencies(LONG* inputLatency, LONG* outputLatency) = 0;        // 10
    virtual ASIOError getBufferSize(LONG* minSize, LONG* maxSize, LONG* preferredSize,
                                    LONG* granularity) = 0;                            // 11
    virtual ASIOError canSampleRate(ASIOSampleRate sampleRate) = 0;                    // 12
    virtual ASIOError getSampleRate(ASIOSampleRate* sampleRate) = 0;                   // 13
    virtual ASIOError setSampleRate(ASIOSampleRate sampleRate) = 0;                    // 14
    virtual ASIOError getClockSources(ASIOClockSource* clocks, LONG* numSources) = 0;  // 15
    virtual ASIOError setClockSource(LONG reference) = 0;                              // 16
    virtual ASIOError getSamplePosition(ASIOSamples* sPos, ASIOTimeStamp* tStamp) = 0; // 17
    virtual ASIOError getChannelInfo(ASIOChannelInfo* info) = 0;                       // 18
    virtual ASIOError createBuffers(ASIOBufferInfo* bufferInfos, LONG numChannels, LONG bufferSize,
                                    ASIOCallbacks* callbacks) = 0; // 19
    virtual ASIOError disposeBuffers() = 0;                        // 20
    virtual ASIOError controlPanel() = 0;                          // 21
    virtual ASIOError future(LONG selector, void* opt) = 0;        // 22
    virtual ASIOError outputReady() = 0;                           // 23
};

// Layouts both builds and hosts rely on.
static_assert(sizeof(ASIOBool) == 4 && sizeof(ASIOSamples) == 8 && sizeof(ASIOTimeStamp) == 8);
static_assert(sizeof(ASIOClockSource) == 48 && sizeof(ASIOChannelInfo) == 52);
static_assert(sizeof(ASIOInputMonitor) == 20);
static_assert(sizeof(ASIOBufferInfo) == 8 + 2 * sizeof(void*));
static_assert(sizeof(ASIOCallbacks) == 4 * sizeof(void*));
static_assert(sizeof(ASIOTimeCode) == 88 && sizeof(AsioTimeInfo) == 48 && sizeof(ASIOTime) == 152);
