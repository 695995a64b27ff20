// IOCTL_PARAM_REQUEST: the device-parameter commands of one DeviceParamRequest, served in place.
// SET_* commands write their cached field first and then send their message; a message that
// cannot be sent is lost and the command still succeeds.
#include "AdapterObject.h"
#include "DeviceParamBlock.h"
#include "ExclusiveMessage.h"
#include "UnitHandlers.h"

namespace {

// Addresses of the one-byte parameters.
constexpr ULONG kAddressInitialize = 0x00000002;
constexpr ULONG kAddressSystemMode = 0x00020001;
constexpr ULONG kAddressSystemSwitch = 0x00020002;
constexpr ULONG kAddressDigitalIn = 0x00020004;
constexpr ULONG kAddressAutoSensMode = 0x00020100;
constexpr ULONG kAddressAutoSensMargin = 0x00020101;
constexpr ULONG kAddressStartAutoSens = 0x00020102;
constexpr ULONG kAddressMetering = 0x000A0000;

ULONG Address(ULONG a, ULONG b, ULONG c, ULONG d)
{
    // Packs four address bytes high to low, each cut to 8 bits, so Address(0x00, 0x05, 0x01, 0x06)
    // gives 0x00050106, and a part of 0x106 counts as 0x06.
    return ((a & 0xFF) << 24) | ((b & 0xFF) << 16) | ((c & 0xFF) << 8) | (d & 0xFF);
}

// Builds a data-set message holding one value at the address and hands it to DeviceParamSend,
// which drops it unless the block runs at high speed.
void SendOneByte(DeviceParamBlock* block, ULONG address, ULONG value)
{
    ExclusiveMessage message;
    ExclusiveBegin(&message, kExcDataSet, address);
    ExclusivePutByte(&message, value);
    ExclusiveEnd(&message);
    DeviceParamSend(block, message.bytes, message.length);
}

// Writes a cached field under the block's lock.
void WriteField(DeviceParamBlock* block, uint32_t* field, ULONG value)
{
    // The lock is held only for the store, so SendWholeBlock and ReadState, which copy the state
    // under the same lock, never see a field half written.
    KIRQL oldIrql;
    KeAcquireSpinLock(&block->lock, &oldIrql);
    *field = value;
    KeReleaseSpinLock(&block->lock, oldIrql);
}

ULONG Flag(ULONG value)
{
    // Any nonzero value becomes 1. This keeps the cached flags at 0 or 1 and lets the per-channel
    // bits below be ORed without spilling into each other.
    return value != 0 ? 1 : 0;
}

// The 72-byte whole-block message built from the cache.
void SendWholeBlock(DeviceParamBlock* block)
{
    // The state is copied out under the lock and the message is encoded from that copy, so the
    // lock is not held while the message is built and sent.
    DeviceStateBlock s;
    KIRQL oldIrql;
    KeAcquireSpinLock(&block->lock, &oldIrql);
    s = block->state;
    KeReleaseSpinLock(&block->lock, oldIrql);

    ExclusiveMessage message;
    ExclusiveBegin(&message, kExcDataSet, kWholeBlockAddress);
    ExclusivePutNibbles(&message, s.biosVersion, 8);
    ExclusivePutNibbles(&message, s.mainVersion, 8);
    ExclusivePutByte(&message, s.systemMode);
    ExclusivePutByte(&message, Flag(s.systemSwitch));
    ExclusivePutByte(&message, Flag(s.digitalInAuto));
    ExclusivePutByte(&message, Flag(s.autoSensAuto));
    ExclusivePutByte(&message, s.autoSensMargin);
    ExclusivePutByte(&message, s.autoSensState);
    ExclusivePutByte(&message, s.digitalOutSource);
    const ChannelParams* c = s.channels;
    // Channel 0 goes in bit 0 and channel 1 in bit 1: loCut 5 on channel 0 and 0 on channel 1
    // sends 1.
    ExclusivePutByte(&message, Flag(c[0].loCut) | (Flag(c[1].loCut) << 1));
    ExclusivePutByte(&message, Flag(c[0].phase) | (Flag(c[1].phase) << 1));
    ExclusivePutByte(&message, c[0].sens);
    ExclusivePutByte(&message, c[1].sens);
    ExclusivePutByte(&message, Flag(s.preampLink));
    ExclusivePutByte(&message, Flag(c[0].compOn) | (Flag(c[1].compOn) << 1));
    // The order of this table is the order in the message. Each field is put for channel 0 and
    // then channel 1, twelve bytes in all.
    const uint32_t ChannelParams::*compressor[] = {&ChannelParams::gate,    &ChannelParams::attack,
                                                   &ChannelParams::release, &ChannelParams::threshold,
                                                   &ChannelParams::ratio,   &ChannelParams::compGain};
    for (auto field : compressor) {
        ExclusivePutByte(&message, c[0].*field);
        ExclusivePutByte(&message, c[1].*field);
    }
    // Each mixer level goes out as six nibbles, in index order.
    for (ULONG i = 0; i < kMixerLevels; ++i) {
        ExclusivePutNibbles(&message, s.mixerLevel[i], 6);
    }
    ExclusiveEnd(&message);
    DeviceParamSend(block, message.bytes, message.length);
}

// The caller's DeviceStateBlock at a user address (a 32-bit process's address is its low 32
// bits), probed and copied inside the exception guard.
BOOLEAN WriteAll(DeviceParamBlock* block, PIRP irp, ULONG64 object)
{
    // With object 0 nothing is copied and the cache is sent as it stands.
    if (object != 0) {
        KPROCESSOR_MODE mode = irp->RequestorMode;
        // A 32-bit process's address is zero-extended from its low 32 bits.
        ULONG_PTR address = IoIs32bitProcess(irp) ? (ULONG_PTR)(ULONG)object : (ULONG_PTR)object;
        DeviceStateBlock copy;
        NTSTATUS status = CopyFromCaller(&copy, (const void*)address, sizeof(copy), mode);
        // A failed probe or copy answers FALSE with the cache unchanged and nothing sent.
        if (!NT_SUCCESS(status)) {
            return FALSE;
        }
        KIRQL oldIrql;
        KeAcquireSpinLock(&block->lock, &oldIrql);
        DeviceStateBlock* s = &block->state;
        // Only the fields listed here come from the caller; the versions and any other field keep
        // their cached values. The flag fields are stored as 0 or 1, while systemSwitch is stored
        // as given and only normalised in the message.
        s->systemMode = copy.systemMode;
        s->systemSwitch = copy.systemSwitch;
        s->digitalInAuto = Flag(copy.digitalInAuto);
        s->autoSensAuto = Flag(copy.autoSensAuto);
        s->autoSensMargin = copy.autoSensMargin;
        s->autoSensState = copy.autoSensState;
        s->digitalOutSource = copy.digitalOutSource;
        s->preampLink = Flag(copy.preampLink);
        for (ULONG c = 0; c < 2; ++c) {
            ChannelParams channel = copy.channels[c];
            channel.loCut = Flag(channel.loCut);
            channel.phase = Flag(channel.phase);
            channel.compOn = Flag(channel.compOn);
            s->channels[c] = channel;
        }
        for (ULONG i = 0; i < kMixerLevels; ++i) {
            s->mixerLevel[i] = copy.mixerLevel[i];
        }
        KeReleaseSpinLock(&block->lock, oldIrql);
    }
    // Sent whether or not a copy was taken.
    SendWholeBlock(block);
    return TRUE;
}

// An event handle of the requestor, referenced with the right to set it (the driver sets the
// event); nullptr on failure. A 32-bit process's handle is its low 32 bits, sign-extended.
PRKEVENT ReferenceEvent(PIRP irp, ULONG64 object)
{
    HANDLE handle = IoIs32bitProcess(irp) ? (HANDLE)(LONG_PTR)(LONG)(ULONG)object : (HANDLE)(ULONG_PTR)object;
    PVOID event = nullptr;
    // The handle is looked up with the requestor's mode, so a user requestor's handle is checked
    // for EVENT_MODIFY_STATE. The type check turns down a handle that names no event.
    NTSTATUS status = ObReferenceObjectByHandle(handle, EVENT_MODIFY_STATE, *ExEventObjectType,
                                                irp->RequestorMode, &event, nullptr);
    return NT_SUCCESS(status) ? (PRKEVENT)event : nullptr;
}

// The registration's process, referenced; nullptr without a registration.
PEPROCESS ReferenceRegistrationProcess(DeviceParamBlock* block, ULONG64* registration)
{
    KIRQL oldIrql;
    KeAcquireSpinLock(&block->lock, &oldIrql);
    // A process is taken only while an event is registered, but the registration value is always
    // copied out. The reference taken under the lock keeps the process valid after the release,
    // and the caller must dereference it.
    PEPROCESS process = block->notifyEvent != nullptr ? block->registrationProcess : nullptr;
    *registration = block->registration;
    if (process != nullptr) {
        ObReferenceObject(process);
    }
    KeReleaseSpinLock(&block->lock, oldIrql);
    return process;
}

// One registration per unit. One whose process has ended (a panel killed before it could
// unregister) gives way: the next panel's registration replaces it.
void RegisterEvent(DeviceParamBlock* block, PIRP irp, DeviceParamRequest* request)
{
    // Result 0 answers each way out below: a live holder, a bad handle, or a registration that
    // came first.
    request->result = 0;
    ULONG64 registration = 0;
    PEPROCESS holder = ReferenceRegistrationProcess(block, &registration);
    if (holder != nullptr) {
        // PsGetProcessExitStatus gives STATUS_PENDING while the process still runs; any other
        // status means it has ended.
        BOOLEAN ended = PsGetProcessExitStatus(holder) != STATUS_PENDING;
        ObDereferenceObject(holder);
        if (!ended) {
            return;
        }
        // Dropped by the value read with the holder, so a registration made in between is not the
        // one ended.
        DeviceParamDropRegistration(block, registration);
    }
    PRKEVENT event = ReferenceEvent(irp, request->object);
    if (event == nullptr) {
        return;
    }
    // The current process is kept, referenced, as the holder; UnregisterEvent compares against it
    // and RegisterEvent checks whether it has ended.
    PEPROCESS process = PsGetCurrentProcess();
    ObReferenceObject(process);
    KIRQL oldIrql;
    KeAcquireSpinLock(&block->lock, &oldIrql);
    // The check is repeated under the lock because the lock was released between reading the
    // holder and taking the event.
    if (block->notifyEvent != nullptr) {
        // Another registration came first.
        KeReleaseSpinLock(&block->lock, oldIrql);
        ObDereferenceObject(event);
        ObDereferenceObject(process);
        return;
    }
    // The value names the registration: a count of this unit's registrations, never 0 and
    // never an address.
    block->registrationSerial += 1;
    // The first registration of a unit gets 1 and the next gets 2. The value 0 is never given,
    // because DeviceParamDropRegistration reads 0 as whichever registration there is.
    block->registration = block->registrationSerial;
    block->notifyEvent = event;
    block->registrationProcess = process;
    ULONG64 value = block->registration;
    KeReleaseSpinLock(&block->lock, oldIrql);
    request->result = 1;
    // The value is returned in object for the caller to pass to UNREGISTER_EVENT.
    request->object = value;
}

// FALSE, with nothing changed, when the value names another process's registration.
BOOLEAN UnregisterEvent(DeviceParamBlock* block, const DeviceParamRequest* request)
{
    ULONG64 registration = 0;
    PEPROCESS holder = ReferenceRegistrationProcess(block, &registration);
    // A value that names no current registration, or no registration at all, answers TRUE with
    // nothing changed.
    if (holder == nullptr || request->object != registration) {
        if (holder != nullptr) {
            ObDereferenceObject(holder);
        }
        return TRUE; // names no registration: nothing to end
    }
    // The holder is matched by process object identity with the caller's current process.
    BOOLEAN own = holder == PsGetCurrentProcess();
    ObDereferenceObject(holder);
    if (!own) {
        return FALSE;
    }
    DeviceParamDropRegistration(block, registration);
    return TRUE;
}

void ReadState(DeviceParamBlock* block, DeviceParamStateReply* reply)
{
    KIRQL oldIrql;
    KeAcquireSpinLock(&block->lock, &oldIrql);
    // Reading consumes the change flags and clears notifyPending, so the next
    // DeviceParamNotifyLocked sets the event again.
    reply->state = block->state;
    block->state.changeFlags = 0;
    block->notifyPending = FALSE;
    KeReleaseSpinLock(&block->lock, oldIrql);
}

void ReadLevels(DeviceParamBlock* block, DeviceParamLevelsReply* reply)
{
    KIRQL oldIrql;
    KeAcquireSpinLock(&block->lock, &oldIrql);
    reply->meteringOn = block->meteringOn;
    reply->levels = block->levels;
    // After each read the levels restart: indices below kMeterMaxLevels go to 0 and the rest to
    // kMeterLevelTop.
    for (ULONG i = 0; i < kMeterLevelCount; ++i) {
        block->levels.level[i] = i < kMeterMaxLevels ? 0 : kMeterLevelTop;
    }
    KeReleaseSpinLock(&block->lock, oldIrql);
}

// FALSE when switching on needs an event and the handle names none of the caller's: the peak
// stream would run (and hold the timer resolution) for a client that is never signalled and
// that IOCTL_PARAM_SET_STREAM could not switch off, so nothing changes.
BOOLEAN SetPeakStream(DeviceParamBlock* block, PIRP irp, const DeviceParamRequest* request)
{
    // Only param1 1 switches on; any other value switches off.
    if (request->param1 == 1) {
        KIRQL oldIrql;
        KeAcquireSpinLock(&block->lock, &oldIrql);
        // A new event is taken only when the block holds none; a later switch-on reuses the held
        // event and ignores its handle.
        bool held = block->peakStreamEvent != nullptr;
        KeReleaseSpinLock(&block->lock, oldIrql);
        if (!held) {
            PRKEVENT event = ReferenceEvent(irp, request->object);
            if (event == nullptr) {
                return FALSE;
            }
            // A stopped block keeps no event: its stop has dropped what the block held (it clears
            // running first), and nothing would drop this one before the unit's objects go.
            KeAcquireSpinLock(&block->lock, &oldIrql);
            BOOLEAN stopped = DeviceParamStopped(block);
            if (!stopped) {
                block->peakStreamEvent = event;
            }
            KeReleaseSpinLock(&block->lock, oldIrql);
            if (stopped) {
                ObDereferenceObject(event);
            }
        }
        // A fresh reference is taken because a stop may have dropped the event since it was
        // stored. It is nullptr then, and PeakStreamSwitchOn switches nothing on for a stopped
        // block.
        PRKEVENT event = DeviceParamReferencePeakEvent(block);
        PeakStreamSwitchOn(block, event);
        if (event != nullptr) {
            ObDereferenceObject(event);
        }
        return TRUE;
    }
    // The engine is switched off first, so the event it was handed stays referenced until the
    // switch-off has run.
    PeakStreamSwitchOff(block);
    KIRQL oldIrql;
    KeAcquireSpinLock(&block->lock, &oldIrql);
    PRKEVENT event = block->peakStreamEvent;
    block->peakStreamEvent = nullptr;
    KeReleaseSpinLock(&block->lock, oldIrql);
    if (event != nullptr) {
        ObDereferenceObject(event);
    }
    return TRUE;
}

// A channel command: the field of input cc (param1 0 or 1) is written; every param1 sends.
void ChannelCommand(DeviceParamBlock* block, const DeviceParamRequest* request,
                    uint32_t ChannelParams::*field, ULONG item, bool flag)
{
    // Only the low nibble of param1 enters the address. param1 1 gives cc 1, and param1 0x12 gives
    // cc 2 with no cached field written.
    ULONG cc = request->param1 & 0x0F;
    if (request->param1 < 2) {
        // Flag commands cache 0 or 1, but the byte sent is always the raw param2.
        ULONG value = flag ? Flag(request->param2) : request->param2;
        WriteField(block, &(block->state.channels[request->param1].*field), value);
    }
    SendOneByte(block, Address(0x00, 0x05, cc, item), request->param2);
}

void SetMixerLevel(DeviceParamBlock* block, const DeviceParamRequest* request)
{
    // A param3 outside the mixer levels writes no cache, yet the message is still sent.
    if (request->param3 < kMixerLevels) {
        WriteField(block, &block->state.mixerLevel[request->param3], request->param4);
    }
    ExclusiveMessage message;
    ExclusiveBegin(
        &message, kExcDataSet,
        Address(0x00, 6 + request->param1, (request->param2 << 4) | (request->param3 & 0x0F), 0x08));
    ExclusivePutNibbles(&message, request->param4 & 0xFFFFFF, 6);
    ExclusiveEnd(&message);
    DeviceParamSend(block, message.bytes, message.length);
}

} // namespace

void DeviceParamSendMetering(DeviceParamBlock* block, ULONG value)
{
    SendOneByte(block, kAddressMetering, value);
}

BOOLEAN ParamRequestIoctl(DeviceParamBlock* block, PIRP irp, PVOID buffer)
{
    // Runs at PASSIVE_LEVEL. The buffer is both the request and, for the read commands, the reply
    // laid over it.
    PAGED_CODE();
    DeviceParamRequest* request = (DeviceParamRequest*)buffer;
    // param1 and param2 are read once here, before any command writes into the shared buffer.
    const ULONG p1 = request->param1;
    const ULONG p2 = request->param2;
    switch (request->command) {
    case PARAM_REGISTER_EVENT:
        RegisterEvent(block, irp, request);
        return TRUE;
    case PARAM_UNREGISTER_EVENT:
        return UnregisterEvent(block, request);
    case PARAM_READ_STATE:
        ReadState(block, (DeviceParamStateReply*)buffer);
        return TRUE;
    case PARAM_READ_LEVELS:
        ReadLevels(block, (DeviceParamLevelsReply*)buffer);
        return TRUE;
    case PARAM_REQUEST_DUMP:
        DeviceParamRequestDump(block);
        return TRUE;
    case PARAM_WRITE_ALL:
        // WriteAll's answer is the request's answer: FALSE only when the caller's block could not
        // be copied.
        return WriteAll(block, irp, request->object);
    case PARAM_INITIALIZE:
        SendOneByte(block, kAddressInitialize, p1);
        return TRUE;
    case PARAM_SET_SYSTEM_MODE:
        SendOneByte(block, kAddressSystemMode, p1);
        return TRUE;
    case PARAM_SET_SYSTEM_SWITCH:
        SendOneByte(block, kAddressSystemSwitch, p1);
        return TRUE;
    case PARAM_SET_DIGITAL_IN:
        SendOneByte(block, kAddressDigitalIn, p1);
        return TRUE;
    case PARAM_SET_AUTO_SENS_MODE:
        SendOneByte(block, kAddressAutoSensMode, p1);
        return TRUE;
    case PARAM_SET_AUTO_SENS_MARGIN:
        SendOneByte(block, kAddressAutoSensMargin, p1);
        return TRUE;
    case PARAM_START_AUTO_SENS:
        SendOneByte(block, kAddressStartAutoSens, p1);
        return TRUE;
    case PARAM_SET_METERING:
        // The cache is written before the send, so the cached value stays even when the message is
        // dropped.
        WriteField(block, &block->meteringOn, p1);
        SendOneByte(block, kAddressMetering, p1);
        return TRUE;
    case PARAM_SET_DIGITAL_OUT:
        WriteField(block, &block->state.digitalOutSource, p2);
        // p1 becomes the address's last byte, and p2 is cached whatever p1 names.
        SendOneByte(block, Address(0x00, 0x03, 0x00, p1), p2);
        return TRUE;
    case PARAM_SET_LINK:
        WriteField(block, &block->state.preampLink, Flag(p2));
        // The third address byte is (2 * p1) & 0x0F, so p1 1 gives Address(0x00, 0x05, 0x02,
        // 0x05), which is 0x00050205.
        SendOneByte(block, Address(0x00, 0x05, (2 * p1) & 0x0F, 0x05), p2);
        return TRUE;
    case PARAM_SET_COMP:
        // Each channel command's item becomes the fourth address byte. The flag argument is true
        // for compOn, phase and loCut, whose cached values are kept at 0 or 1.
        ChannelCommand(block, request, &ChannelParams::compOn, 0x06, true);
        return TRUE;
    case PARAM_SET_GATE:
        ChannelCommand(block, request, &ChannelParams::gate, 0x07, false);
        return TRUE;
    case PARAM_SET_ATTACK:
        ChannelCommand(block, request, &ChannelParams::attack, 0x08, false);
        return TRUE;
    case PARAM_SET_RELEASE:
        ChannelCommand(block, request, &ChannelParams::release, 0x09, false);
        return TRUE;
    case PARAM_SET_THRESHOLD:
        ChannelCommand(block, request, &ChannelParams::threshold, 0x0A, false);
        return TRUE;
    case PARAM_SET_RATIO:
        ChannelCommand(block, request, &ChannelParams::ratio, 0x0B, false);
        return TRUE;
    case PARAM_SET_COMP_GAIN:
        ChannelCommand(block, request, &ChannelParams::compGain, 0x0C, false);
        return TRUE;
    case PARAM_SET_PHASE:
        ChannelCommand(block, request, &ChannelParams::phase, 0x02, true);
        return TRUE;
    case PARAM_SET_LO_CUT:
        ChannelCommand(block, request, &ChannelParams::loCut, 0x01, true);
        return TRUE;
    case PARAM_SET_SENS:
        ChannelCommand(block, request, &ChannelParams::sens, 0x04, false);
        return TRUE;
    case PARAM_SET_MIXER_LEVEL:
        SetMixerLevel(block, request);
        return TRUE;
    case PARAM_SET_PEAK_STREAM:
        // FALSE only when a switch-on needed an event and the handle gave none.
        return SetPeakStream(block, irp, request);
    case PARAM_READ_PEAKS:
        // The peaks are cleared, not delivered: the request has no room for the 256 bytes.
        PeakStreamClear(block);
        return TRUE;
    default:
        // An unknown command answers FALSE.
        return FALSE;
    }
}

NTSTATUS InputMonitorIoctl(DeviceParamBlock* block, const InputMonitorFields* fields)
{
    PAGED_CODE();
    // An input outside -1 to 5 sends nothing and still answers success.
    if (fields->input < -1 || fields->input > 5) {
        return STATUS_SUCCESS;
    }
    // Input -1 is sent as channel 0x7F.
    ULONG channel = fields->input == -1 ? 0x7F : (ULONG)fields->input;
    // The top 16 bits of pan are used, and 0x7FFF is sent as 0x8000: a pan of 0x7FFF0000 goes out
    // as 0x8000.
    ULONG pan = ((ULONG)fields->pan >> 16) & 0xFFFF;
    if (pan == 0x7FFF) {
        pan = 0x8000;
    }
    // Bits 8 to 31 of gain are used: 0x12345678 goes out as 0x123456 in six nibbles.
    ULONG gain = ((ULONG)fields->gain >> 8) & 0xFFFFFF;
    ExclusiveMessage message;
    ExclusiveBegin(&message, kExcDataSet, Address(0x00, 0x06, channel, 0x14));
    // A state of 0 sends 1; any other state sends 0.
    ExclusivePutByte(&message, fields->state == 0 ? 1 : 0);
    ExclusivePutNibbles(&message, pan, 4);
    ExclusivePutNibbles(&message, gain, 6);
    ExclusiveEnd(&message);
    DeviceParamSend(block, message.bytes, message.length);
    // Success is answered even when DeviceParamSend dropped the message.
    return STATUS_SUCCESS;
}
