// The driver-wide ASIO client state that binds the sessions of all units: the accessor slots
// through which one unit's clock reads another's, the armed period event and the status event,
// the published period stamp, the session info, the status flags and the session rate. One
// ASIO client (host process) at a time drives every unit.
#pragma once

#include "KernelApi.h"
#include "Shared/ControlRecords.h"

constexpr ULONG kAsioClientSlots = 8;
constexpr ULONG kAsioDefaultRate = 44100;

// A period index (0 to 63) and the time of that boundary in milliseconds of interrupt time.
struct PeriodStamp
{
    ULONG index;
    ULONG timeMs;
};

typedef ULONG (*RING_POSITION_SERVICE)(PVOID context, ULONG command, ULONG a);

// One unit's entry in the client table: what another unit's clock reads of its session.
struct ClientTableEntry
{
    RING_POSITION_SERVICE ringService;
    PVOID ringContext; // the session (its header may be gone: the service then answers 0)
    PeriodStamp* stamp;
    KSPIN_LOCK* stampLock; // the session's lock over its stamp
    volatile ULONG* syncDriverFrame;
    volatile ULONG* syncFrameTime;
    volatile LONG* state;
    volatile ULONG* countedDriverFrame;
    volatile ULONG* countedFrameTime;
};

// ClientAccessor commands.
enum ClientAccessorCommand : ULONG
{
    ACCESSOR_STOPPED = 0,       // the shared buffer is marked stopped by either side
    ACCESSOR_SYNC_FRAME = 1,    // the driver frame at the last clock sync
    ACCESSOR_SYNC_TIME = 2,     // the frame time at the last clock sync
    ACCESSOR_STAMP_INDEX = 3,   // the session's PeriodStamp index, read under its lock
    ACCESSOR_STATE = 4,         // the session state
    ACCESSOR_CLIENT_PERIOD = 5, // the client's period index in the shared buffer's header
    ACCESSOR_COUNTED_FRAME = 6, // the driver frame the counted transfers reach
    ACCESSOR_COUNTED_TIME = 7,  // the frame time they reach
};
typedef ULONG (*CLIENT_ACCESSOR)(ClientTableEntry* entry, ULONG command);
_IRQL_requires_max_(DISPATCH_LEVEL)
ULONG ClientAccessor(ClientTableEntry* entry, ULONG command);

struct AccessorSlot
{
    CLIENT_ACCESSOR function; // nullptr: unused
    ClientTableEntry* entry;
};

struct AsioClientState
{
    // The client-state lock: every command on this state, across units.
    KSPIN_LOCK lock;
    AccessorSlot slots[kAsioClientSlots];
    ULONG periodArmed;
    ULONG allStarted;
    ULONG startFrameTime;
    // Referenced kernel events, or nullptr.
    PRKEVENT periodEvent;
    PRKEVENT statusEvent;
    // The registration value handed out with the status event; 0 without one. The file and the
    // process whose request made it (compared, never referenced).
    ULONG64 statusToken;
    PFILE_OBJECT statusFile;
    PEPROCESS statusProcess;
    // The status registration value of the client registered on the unit that armed the period
    // event: a watcher that cleans up after its client stops the period event only when it is
    // that client's.
    ULONG64 periodToken;
    // Units that hold a client's unit event: the teardown of the last one forgets the status
    // event of that client, which has no unit left to unregister it through.
    volatile LONG clientUnits;
    // The published stamp, under its own lock taken inside the client-state lock.
    PeriodStamp published;
    KSPIN_LOCK stampLock;
    ULONG unitCount;
    ULONG sampleRate;
    ULONG periodFrames;
    BufferSizeBlock sizes;
    ULONG statusFlags;
    ULONG sessionRate;
    // Registration values handed to clients: a running number, never an address.
    ULONG64 lastToken;
};

// The one client state and the client table (one entry per unit index).
extern AsioClientState g_AsioClients;
extern ClientTableEntry g_AsioClientTable[kAsioClientSlots];

// ClientStateService commands. All but 20, 25, 26 and 27 run with the client-state lock held;
// those four take it themselves.
enum ClientStateCommand : ULONG
{
    CLIENTS_SET_ALL_STARTED_WHEN_READY = 0,
    CLIENTS_GET_PERIOD_ARMED = 1,
    CLIENTS_GET_ALL_STARTED = 2,
    CLIENTS_STATUS_EVENT_REGISTERED = 3,
    CLIENTS_SET_SESSION_RATE = 4, // 1 when it changed
    CLIENTS_GET_START_FRAME_TIME = 5,
    CLIENTS_GET_SESSION_RATE = 6,
    CLIENTS_TAKE_STATUS_FLAGS = 7,
    CLIENTS_GET_PUBLISHED_STAMP = 8, // out: the PeriodStamp*
    CLIENTS_FIRST_RUNNING_SLOT = 9,  // out: the AccessorSlot*, or nullptr
    CLIENTS_GET_STATUS_EVENT = 10,   // out: the PRKEVENT
    CLIENTS_GET_STATE = 11,          // out: the AsioClientState*
    CLIENTS_SET_PERIOD_ARMED = 12,
    CLIENTS_SET_ALL_STARTED = 13,
    CLIENTS_SET_START_FRAME_TIME = 14,
    CLIENTS_PUBLISH_STAMP = 15,    // b: the PeriodStamp*
    CLIENTS_SET_PERIOD_EVENT = 16, // b: the PRKEVENT; the old one's reference is released
    CLIENTS_SET_STATUS_EVENT = 17, // likewise
    CLIENTS_FORGET_PERIOD_EVENT_WHEN_IDLE = 18,
    CLIENTS_CLEAR_PERIOD_INFO = 19,
    CLIENTS_CLEAR_SESSION_INFO = 20, // takes the lock
    CLIENTS_RAISE_SETTINGS_CHANGED = 21,
    CLIENTS_RAISE_RATE_CHANGED = 22,
    CLIENTS_SET_PUBLISHED_STAMP = 23, // a: index, c: time
    CLIENTS_SET_ACCESSOR = 24,        // a: slot, b: function, c: entry (as ULONG_PTR)
    CLIENTS_STORE_SESSION_INFO = 25,  // b: the SessionInfoBlock*; takes the lock
    CLIENTS_FILL_SESSION_INFO = 26,   // b: the SessionInfoBlock*; takes the lock
    CLIENTS_STORE_PERIOD_INFO = 27,   // a: periodFrames, b: the BufferSizeBlock*; takes the lock
};

_IRQL_requires_max_(DISPATCH_LEVEL)
ULONG ClientStateService(AsioClientState* state, ULONG command, ULONG64 a, ULONG_PTR b, PVOID* out,
                         ULONG_PTR c);

// Takes and releases the client-state lock.
_IRQL_requires_max_(DISPATCH_LEVEL)
KIRQL AcquireAsioClients();
_IRQL_requires_max_(DISPATCH_LEVEL)
void ReleaseAsioClients(KIRQL oldIrql);

// Built once at driver load: no slots, no events, the rate 44100. The unload forgets the
// events (releasing their references) and zeroes the table.
_IRQL_requires_max_(PASSIVE_LEVEL)
void AsioClientsInitialize();
_IRQL_requires_max_(PASSIVE_LEVEL)
void AsioClientsRelease();

// A new registration value, under the client-state lock.
_IRQL_requires_max_(DISPATCH_LEVEL)
ULONG64 NewAsioToken();
