// The parameter memory: message checks, data sets and requests, reports, and the metering clock
// (a periodic kernel timer whose DPC sends the level reports due).
#include "Sim/Device/ParameterMemory.h"

#include "Platform/Nt/Kernel.h"

#include <new>

namespace Sim {

namespace {

// Pool tag of the clock's allocation; ExFreePoolWithTag in the destructor passes the same tag, so
// the two must stay equal.
constexpr ULONG kParamMemoryTag = 'mPvD';
constexpr uint8_t kLevelsAddress[4] = {0x00, 0x0A, 0x00, 0x01};
constexpr uint8_t kBlockAddress[4] = {0x01, 0x00, 0x00, 0x00};
// A data request carries exactly four size bytes after the framing, so every well-formed request
// has this one length.
constexpr size_t kRequestLength = kFramingBytes + 4;

// Indexed by ParamRejection, so the entries must stay in the enum's order; the array's size ties
// their number to kParamRejectionCount.
const char* const kRejectionNames[kParamRejectionCount] = {
    "wrong header", "wrong length", "unknown command", "bad checksum", "unknown address", "wrong direction",
    "bad value",    "cut",          "too long",
};

} // namespace

const char* RejectionName(ParamRejection reason)
{
    // A reason at or past Count has no entry and gets "?" rather than an out-of-range read.
    return reason < ParamRejection::Count ? kRejectionNames[static_cast<size_t>(reason)] : "?";
}

uint64_t ParamCounters::RejectedTotal() const
{
    uint64_t total = 0;
    for (uint64_t count : rejected) {
        total += count;
    }
    return total;
}

// Resident state: the lock over every field of the memory, and the metering timer and its DPC.
struct ParameterMemory::Clock
{
    KSPIN_LOCK lock;
    KTIMER timer;
    KDPC dpc;
    // The DPC's context is the Clock, not the memory, so this back pointer is how a tick reaches
    // OnMeterTick.
    ParameterMemory* owner;

    static void Dpc(PKDPC, PVOID context, PVOID, PVOID)
    {
        static_cast<Clock*>(context)->owner->OnMeterTick();
    }
};

// Holds the spin lock for its scope, raising to DISPATCH_LEVEL and restoring the saved IRQL on
// destruction. Kernel spin locks are not recursive, so methods that run with the lock held
// (Handle, Apply, SetMetering, the report builders) must never create another Locked.
class ParameterMemory::Locked
{
public:
    explicit Locked(const ParameterMemory& memory) : clock_(memory.clock_)
    {
        KeAcquireSpinLock(&clock_->lock, &old_);
    }
    ~Locked() { KeReleaseSpinLock(&clock_->lock, old_); }
    Locked(const Locked&) = delete;
    Locked& operator=(const Locked&) = delete;

private:
    Clock* clock_;
    KIRQL old_ = PASSIVE_LEVEL;
};

// The lock, timer and DPC live in non-paged pool because the DPC and DISPATCH_LEVEL callers touch
// them.
ParameterMemory::ParameterMemory() : values_(FactoryValues())
{
    clock_ = static_cast<Clock*>(ExAllocatePoolWithTag(NonPagedPoolNx, sizeof(Clock), kParamMemoryTag));
    if (clock_ == nullptr) {
        // The constructor fails before anything is initialised, so the destructor never runs and
        // nothing is left to free.
        throw std::bad_alloc();
    }
    KeInitializeSpinLock(&clock_->lock);
    KeInitializeTimer(&clock_->timer);
    KeInitializeDpc(&clock_->dpc, Clock::Dpc, clock_);
    clock_->owner = this;
}

// Clearing metering_ first makes any tick that still runs return at its metering check. Cancelling
// the timer, removing the queued DPC and flushing then ensure no DPC touches the clock once it is
// freed.
ParameterMemory::~ParameterMemory()
{
    {
        Locked locked(*this);
        metering_ = false;
    }
    KeCancelTimer(&clock_->timer);
    KeRemoveQueueDpc(&clock_->dpc);
    KeFlushQueuedDpcs(); // a DPC already running ends before its memory goes
    ExFreePoolWithTag(clock_, kParamMemoryTag);
}

void ParameterMemory::SetSink(Sink sink)
{
    Locked locked(*this);
    sink_ = std::move(sink);
}

void ParameterMemory::SetChangeObserver(std::function<void()> observer)
{
    Locked locked(*this);
    observer_ = std::move(observer);
}

// The observer is copied under the lock and called without it, so it may call Value or other
// accessors without deadlocking on the non-recursive lock.
void ParameterMemory::NotifyChange()
{
    std::function<void()> observer;
    {
        Locked locked(*this);
        observer = observer_;
    }
    if (observer) {
        observer();
    }
}

void ParameterMemory::SetLevelSource(LevelSource source)
{
    Locked locked(*this);
    source_ = std::move(source);
    // scripted_ records which of SetLevelSource and SetLevels came last; OnMeterTick reads it to
    // pick the levels.
    scripted_ = false;
}

void ParameterMemory::SetLevels(const MeterLevelSet& levels)
{
    Locked locked(*this);
    levels_ = levels;
    scripted_ = true;
}

// Every byte of the chunk is handled under one lock hold, and replies collect in the outbox to be
// delivered after release. The observer fires at most once per call: three data sets in one chunk
// raise counters_.applied by 3 but give a single NotifyChange.
void ParameterMemory::Receive(const uint8_t* bytes, size_t count)
{
    Outbox out;
    uint64_t applied = 0;
    {
        Locked locked(*this);
        applied = counters_.applied;
        for (size_t i = 0; i < count; ++i) {
            switch (assembler_.Put(bytes[i])) {
            case ExclusiveAssembler::Step::Pending:
                break;
            case ExclusiveAssembler::Step::Complete:
                ++counters_.messages;
                Handle(assembler_.Message(), assembler_.Length(), out);
                break;
            case ExclusiveAssembler::Step::Cut:
                Reject(ParamRejection::Cut);
                break;
            case ExclusiveAssembler::Step::TooLong:
                Reject(ParamRejection::TooLong);
                break;
            case ExclusiveAssembler::Step::Stray:
                ++counters_.strayBytes;
                break;
            }
        }
        applied = counters_.applied - applied;
    }
    Deliver(out);
    if (applied != 0) {
        NotifyChange();
    }
}

// A rejection only counts; nothing is sent back to the host.
void ParameterMemory::Reject(ParamRejection reason)
{
    ++counters_.rejected[static_cast<size_t>(reason)];
}

// Checks run from the frame inwards: ids, command, checksum, address, direction, length, values.
void ParameterMemory::Handle(const uint8_t* message, size_t length, Outbox& out)
{
    if (!ExclusiveIdsMatch(message, length)) {
        return Reject(ParamRejection::WrongHeader);
    }
    // The length check precedes the reads of the command and of message[length - 2], so those
    // indexes stay inside the message.
    if (length < kFramingBytes) {
        return Reject(ParamRejection::WrongLength);
    }
    uint8_t command = message[kCommandAt];
    if (command != kDataSetCommand && command != kDataRequestCommand) {
        return Reject(ParamRejection::UnknownCommand);
    }
    // The byte before the closing F7 is the checksum, taken over the address and data.
    if (message[length - 2] != ExclusiveChecksum(message + kAddressAt, length - 2 - kAddressAt)) {
        return Reject(ParamRejection::BadChecksum);
    }
    std::optional<MapEntry> entry = LookUpAddress(message + kAddressAt);
    if (!entry) {
        return Reject(ParamRejection::UnknownAddress);
    }
    // Requests branch off before the write check, so HandleRequest applies the read-direction rule
    // itself.
    if (command == kDataRequestCommand) {
        return HandleRequest(*entry, message, length, out);
    }
    if (!HostWrites(*entry)) {
        return Reject(ParamRejection::WrongDirection);
    }
    // The length is checked only after the direction, so a data set to a report-only address
    // counts as WrongDirection whatever its length.
    if (length != kFramingBytes + DataBytes(*entry)) {
        return Reject(ParamRejection::WrongLength);
    }
    if (!Apply(*entry, message + kDataAt, out)) {
        return Reject(ParamRejection::BadValue);
    }
    ++counters_.applied;
}

// A request carries the size of the data it asks for: that of the address's report form.
void ParameterMemory::HandleRequest(const MapEntry& entry, const uint8_t* message, size_t length, Outbox& out)
{
    if (!Reportable(entry)) {
        return Reject(ParamRejection::WrongDirection);
    }
    if (length != kRequestLength) {
        return Reject(ParamRejection::WrongLength);
    }
    const uint8_t* size = message + kDataAt;
    // The requested size must be three zero bytes followed by DataBytes(entry); a request asking
    // for any other size is refused as BadValue.
    if (size[0] != 0 || size[1] != 0 || size[2] != 0 || size[3] != DataBytes(entry)) {
        return Reject(ParamRejection::BadValue);
    }
    // Which targets reach the default is decided by Reportable; each of them is answered with the
    // whole block.
    switch (entry.target) {
    case MapTarget::Value:
        out.push_back(ReportOf(entry.field));
        break;
    case MapTarget::Levels:
        // Answers the levels last stored, without calling the level source.
        out.push_back(LevelReport(levels_));
        ++counters_.levelReports;
        break;
    default:
        out.push_back(BlockReport());
        break;
    }
    ++counters_.answered;
}

// Every check comes before the first change: a refused data set changes nothing.
bool ParameterMemory::Apply(const MapEntry& entry, const uint8_t* data, Outbox& out)
{
    switch (entry.target) {
    case MapTarget::Value: {
        const ParamFieldInfo& info = FieldInfo(entry.field);
        // Byte fields take the data byte as it stands; a status byte would have cut the message,
        // so it is below 0x80.
        uint32_t value = data[0];
        switch (info.kind) {
        case ParamKind::Flag:
            value = data[0] != 0 ? 1 : 0;
            break;
        case ParamKind::Switch:
            value = data[0] & 1;
            break;
        case ParamKind::Wide24:
        case ParamKind::Wide32:
            // Wide values are read into a local first, so a nibble above 0x0F leaves the stored
            // value untouched.
            if (!GetNibbles(data, DataBytes(info.kind), value)) {
                return false;
            }
            break;
        case ParamKind::Byte:
            break;
        }
        values_[static_cast<size_t>(entry.field)] = value;
        if (info.echoed) {
            out.push_back(ReportOf(entry.field));
        }
        return true;
    }
    case MapTarget::Initialise: {
        // Initialise restores the factory values but keeps both versions, clears every input
        // monitor and always answers with the block report; metering is left as it was.
        ParamValues factory = FactoryValues();
        for (ParamField kept : {ParamField::BiosVersion, ParamField::MainVersion}) {
            factory[static_cast<size_t>(kept)] = values_[static_cast<size_t>(kept)];
        }
        values_ = factory;
        monitors_ = {};
        out.push_back(BlockReport());
        return true;
    }
    case MapTarget::StartAutoSens: {
        uint32_t& state = values_[static_cast<size_t>(ParamField::AutoSensState)];
        // A start that does not change the state sends no report, so repeating the request is
        // silent.
        uint32_t next = data[0] != 0 ? 1 : 0;
        if (state != next) {
            state = next;
            out.push_back(ReportOf(ParamField::AutoSensState));
        }
        return true;
    }
    case MapTarget::Metering:
        SetMetering(data[0] != 0);
        return true;
    case MapTarget::InputMonitor: {
        InputMonitorState monitor;
        // Data layout: one off byte, four nibbles of pan, six of gain, eleven bytes in all. Both
        // numbers are read before any monitor is written.
        monitor.off = data[0] != 0 ? 1 : 0;
        if (!GetNibbles(data + 1, 4, monitor.pan) || !GetNibbles(data + 5, 6, monitor.gain)) {
            return false;
        }
        for (size_t input = 0; input < kMonitorInputs; ++input) {
            // Channel 0x7F writes the same state to all six inputs; any other channel writes only
            // the input it names.
            if (entry.channel == kAllInputs || entry.channel == input) {
                monitors_[input] = monitor;
            }
        }
        return true;
    }
    case MapTarget::WholeBlock:
        // DecodeBlock leaves values_ unchanged when it refuses the block.
        return DecodeBlock(data, values_);
    case MapTarget::Levels:
        break;
    }
    return false;
}

// Counts the periods from the switch-on; each tick of the timer sends the reports now due.
void ParameterMemory::SetMetering(bool on)
{
    // A repeated switch-on is ignored, so it neither restarts the period count nor resets the
    // timer.
    if (on == metering_) {
        return;
    }
    metering_ = on;
    if (on) {
        meterStart_ = KeQueryInterruptTimePrecise(nullptr);
        periodsSent_ = 0;
        LARGE_INTEGER due;
        // kLevelPeriod is in 100 ns units: the negative due time means the first tick comes 500000
        // units (50 ms) from now, and 500000 / 10000 gives the 50 ms period.
        due.QuadPart = -static_cast<LONGLONG>(kLevelPeriod);
        KeSetTimerEx(&clock_->timer, due, static_cast<LONG>(kLevelPeriod / 10000), &clock_->dpc);
    } else {
        KeCancelTimer(&clock_->timer);
    }
}

// The periods passed since the switch-on. A DPC of an earlier switch-on may run after a new
// one: its tick lies before the start.
uint64_t ParameterMemory::Due() const
{
    // Example: 120 ms after the switch-on, now - meterStart_ is 1200000, which divided by 500000
    // gives 2 periods due.
    uint64_t now = KeQueryInterruptTime();
    return now > meterStart_ ? (now - meterStart_) / kLevelPeriod : 0;
}

// The source is called with no lock held, so metering may be switched off meanwhile and the second
// lock checks again. Every period due but not yet sent gets a report: with periodsSent_ at 2 and
// Due() at 4, a late tick sends two reports of the same levels.
void ParameterMemory::OnMeterTick()
{
    LevelSource source;
    {
        Locked locked(*this);
        if (!metering_ || Due() <= periodsSent_) {
            return; // nothing due: the source's period goes on
        }
        if (!scripted_) {
            source = source_;
        }
    }
    std::optional<MeterLevelSet> sourced;
    if (source) {
        sourced = source();
    }
    Outbox out;
    {
        Locked locked(*this);
        if (!metering_) {
            return;
        }
        uint64_t due = Due();
        // A data request for the levels answers the last ones measured.
        if (sourced && !scripted_) {
            levels_ = *sourced;
        }
        for (; periodsSent_ < due; ++periodsSent_) {
            out.push_back(LevelReport(levels_));
            ++counters_.levelReports;
        }
    }
    Deliver(out);
}

// The sink is copied under the lock and called without it. Each message is moved out to the sink,
// so the outbox is spent after delivery.
void ParameterMemory::Deliver(Outbox& out)
{
    if (out.empty()) {
        return;
    }
    Sink sink;
    {
        Locked locked(*this);
        sink = sink_;
        counters_.sent += out.size();
    }
    if (sink) {
        for (std::vector<uint8_t>& message : out) {
            sink(std::move(message));
        }
    }
}

std::vector<uint8_t> ParameterMemory::ReportOf(ParamField field) const
{
    const ParamFieldInfo& info = FieldInfo(field);
    uint32_t value = values_[static_cast<size_t>(field)];
    // Eight bytes fit the widest form, a Wide32 value as eight nibbles; one-byte kinds are masked
    // to seven bits.
    uint8_t data[8] = {};
    size_t count = DataBytes(info.kind);
    if (count == 1) {
        data[0] = static_cast<uint8_t>(value & 0x7F);
    } else {
        PutNibbles(value, count, data);
    }
    return BuildDataSet(info.address, data, count);
}

std::vector<uint8_t> ParameterMemory::BlockReport() const
{
    std::array<uint8_t, kWholeBlockBytes> block = EncodeBlock(values_);
    return BuildDataSet(kBlockAddress, block.data(), block.size());
}

std::vector<uint8_t> ParameterMemory::LevelReport(const MeterLevelSet& levels) const
{
    uint8_t data[kLevelBytes];
    for (size_t k = 0; k < kMeterLevelCount; ++k) {
        // Levels are clamped to 14 bits and split into two 7-bit bytes, high byte first: 0x1234
        // gives 24 34, and 0x5000 clamps to 0x3FFF and gives 7F 7F.
        uint16_t level = levels[k] > kMaxLevel ? kMaxLevel : levels[k];
        data[2 * k] = static_cast<uint8_t>(level >> 7);
        data[2 * k + 1] = static_cast<uint8_t>(level & 0x7F);
    }
    return BuildDataSet(kLevelsAddress, data, sizeof(data));
}

bool ParameterMemory::TurnKnob(ParamField field, uint32_t value)
{
    // The range check runs before the lock. The report is sent and the observer notified even when
    // the value is unchanged.
    if (field >= ParamField::Count || value > MaxValue(FieldInfo(field).kind)) {
        return false;
    }
    Outbox out;
    {
        Locked locked(*this);
        values_[static_cast<size_t>(field)] = value;
        out.push_back(ReportOf(field));
    }
    Deliver(out);
    NotifyChange();
    return true;
}

bool ParameterMemory::TurnKnob(std::string_view name, uint32_t value)
{
    std::optional<ParamField> field = FieldByName(name);
    // An unknown name gives false, as does a value out of range.
    return field && TurnKnob(*field, value);
}

void ParameterMemory::ReportValue(ParamField field)
{
    if (field >= ParamField::Count) {
        return;
    }
    Outbox out;
    {
        Locked locked(*this);
        out.push_back(ReportOf(field));
    }
    Deliver(out);
}

// The versions take no range check and do not notify the observer.
void ParameterMemory::SetVersions(uint32_t bios, uint32_t main)
{
    Outbox out;
    {
        Locked locked(*this);
        values_[static_cast<size_t>(ParamField::BiosVersion)] = bios;
        values_[static_cast<size_t>(ParamField::MainVersion)] = main;
        out.push_back(ReportOf(ParamField::BiosVersion));
        out.push_back(ReportOf(ParamField::MainVersion));
    }
    Deliver(out);
}

// The results are masked to 7 bits and the state is set to 0; the observer is not notified.
void ParameterMemory::FinishAutoSens(uint8_t sens0, uint8_t sens1)
{
    Outbox out;
    {
        Locked locked(*this);
        values_[static_cast<size_t>(ParamField::Sens0)] = sens0 & 0x7F;
        values_[static_cast<size_t>(ParamField::Sens1)] = sens1 & 0x7F;
        values_[static_cast<size_t>(ParamField::AutoSensState)] = 0;
        out.push_back(ReportOf(ParamField::Sens0));
        out.push_back(ReportOf(ParamField::Sens1));
        out.push_back(ReportOf(ParamField::AutoSensState));
    }
    Deliver(out);
}

uint32_t ParameterMemory::Value(ParamField field) const
{
    Locked locked(*this);
    // at() throws for a field at or past Count.
    return values_.at(static_cast<size_t>(field));
}

std::optional<uint32_t> ParameterMemory::Value(std::string_view name) const
{
    std::optional<ParamField> field = FieldByName(name);
    if (!field) {
        return std::nullopt;
    }
    return Value(*field);
}

// Only addresses of a single parameter give a value; every other map target gives nothing.
std::optional<uint32_t> ParameterMemory::ValueAt(const uint8_t address[4]) const
{
    std::optional<MapEntry> entry = LookUpAddress(address);
    if (!entry || entry->target != MapTarget::Value) {
        return std::nullopt;
    }
    return Value(entry->field);
}

ParamValues ParameterMemory::Values() const
{
    Locked locked(*this);
    return values_;
}

std::array<uint8_t, kWholeBlockBytes> ParameterMemory::Image() const
{
    Locked locked(*this);
    return EncodeBlock(values_);
}

InputMonitorState ParameterMemory::Monitor(size_t input) const
{
    Locked locked(*this);
    // at() throws for an input of kMonitorInputs or above.
    return monitors_.at(input);
}

bool ParameterMemory::MeteringOn() const
{
    Locked locked(*this);
    return metering_;
}

ParamCounters ParameterMemory::Counters() const
{
    Locked locked(*this);
    return counters_;
}

} // namespace Sim
