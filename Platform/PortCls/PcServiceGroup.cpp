// Service groups: a notification (RequestService) queues the group's DPC, and the DPC serves
// every member. A notification therefore never serves a member inside the caller, whatever
// lock the caller holds; members are served one at a time, under the group's lock, so a member
// that RemoveMember returned for is never served again.
#include "Platform/Nt/AllocationFaults.h"
#include "Platform/Nt/IrqlRules.h"
#include "Platform/PortCls/PortClsPrivate.h"

namespace Platform::PortCls {

namespace {

constexpr ULONG kGroupTag = 0x67536350; // "PcSg"
constexpr ULONG kMaxMembers = 16;

class ServiceGroup final : public IServiceGroup, public CUnknown
{
public:
    explicit ServiceGroup(PUNKNOWN outer) : CUnknown(outer)
    {
        KeInitializeSpinLock(&lock_);
        KeInitializeDpc(&dpc_, ServeDpc, this);
        KeInitializeTimer(&timer_);
        KeInitializeDpc(&timerDpc_, ServeDpc, this);
    }

    ~ServiceGroup() override
    {
        // The last reference: no DPC of the group may stay queued, nor run on another processor.
        KeCancelTimer(&timer_);
        KeRemoveQueueDpc(&dpc_);
        KeRemoveQueueDpc(&timerDpc_);
        KeFlushQueuedDpcs();
    }

    DECLARE_STD_UNKNOWN()

    STDMETHODIMP_(void) RequestService() override
    {
        Platform::CheckIrql("IServiceGroup::RequestService", std::source_location::current());
        KeInsertQueueDpc(&dpc_, nullptr, nullptr);
    }

    STDMETHODIMP_(NTSTATUS) AddMember(PSERVICESINK sink) override
    {
        Platform::CheckIrql("IServiceGroup::AddMember", std::source_location::current());
        if (sink == nullptr) {
            return STATUS_INVALID_PARAMETER;
        }
        KIRQL irql;
        KeAcquireSpinLock(&lock_, &irql);
        NTSTATUS status = STATUS_INSUFFICIENT_RESOURCES;
        if (count_ < kMaxMembers) {
            members_[count_++] = sink;
            status = STATUS_SUCCESS;
        }
        KeReleaseSpinLock(&lock_, irql);
        return status;
    }

    STDMETHODIMP_(void) RemoveMember(PSERVICESINK sink) override
    {
        Platform::CheckIrql("IServiceGroup::RemoveMember", std::source_location::current());
        KIRQL irql;
        KeAcquireSpinLock(&lock_, &irql);
        for (ULONG i = 0; i < count_; ++i) {
            if (members_[i] == sink) {
                members_[i] = members_[--count_];
                members_[count_] = nullptr;
                break;
            }
        }
        KeReleaseSpinLock(&lock_, irql);
    }

    STDMETHODIMP_(void) SupportDelayedService() override { delayed_ = true; }

    STDMETHODIMP_(void) RequestDelayedService(ULONGLONG delay) override
    {
        // A relative due time in 100 ns units, as the timer takes it.
        LARGE_INTEGER due;
        due.QuadPart = -LONGLONG(delay);
        KeSetTimer(&timer_, due, &timerDpc_);
    }

    STDMETHODIMP_(void) CancelDelayedService() override { KeCancelTimer(&timer_); }

private:
    // Members do not hold the group and the group does not hold its members: a port removes
    // itself before it goes.
    static void ServeDpc(PKDPC, PVOID context, PVOID, PVOID)
    {
        auto group = static_cast<ServiceGroup*>(context);
        KeAcquireSpinLockAtDpcLevel(&group->lock_);
        for (ULONG i = 0; i < group->count_; ++i) {
            group->members_[i]->RequestService();
        }
        KeReleaseSpinLockFromDpcLevel(&group->lock_);
    }

    KSPIN_LOCK lock_;
    KDPC dpc_;
    KTIMER timer_;
    KDPC timerDpc_;
    PSERVICESINK members_[kMaxMembers] = {};
    ULONG count_ = 0;
    bool delayed_ = false;
};

STDMETHODIMP_(NTSTATUS) ServiceGroup::NonDelegatingQueryInterface(REFIID iid, PVOID* object)
{
    if (IsEqualGUIDAligned(iid, IID_IUnknown)) {
        *object = PVOID(PUNKNOWN(static_cast<IServiceGroup*>(this)));
    } else if (IsEqualGUIDAligned(iid, IID_IServiceSink) || IsEqualGUIDAligned(iid, IID_IServiceGroup)) {
        *object = PVOID(static_cast<IServiceGroup*>(this));
    } else {
        *object = nullptr;
        return STATUS_INVALID_PARAMETER;
    }
    PUNKNOWN(*object)->AddRef();
    return STATUS_SUCCESS;
}

} // namespace

} // namespace Platform::PortCls

NTSTATUS PcNewServiceGroup(PSERVICEGROUP* OutServiceGroup, PUNKNOWN OuterUnknown,
                           const std::source_location& where)
{
    Platform::CheckIrql("PcNewServiceGroup", where);
    if (OutServiceGroup == nullptr) {
        return STATUS_INVALID_PARAMETER;
    }
    *OutServiceGroup = nullptr;
    if (OuterUnknown != nullptr) {
        return STATUS_INVALID_PARAMETER;
    }
    if (Platform::AllocationRefused(Platform::AllocationKind::ServiceGroup, "PcNewServiceGroup", where)) {
        return STATUS_INSUFFICIENT_RESOURCES;
    }
    auto group = Platform::PortCls::NewInPool<Platform::PortCls::ServiceGroup>(Platform::PortCls::kGroupTag,
                                                                               PUNKNOWN(nullptr));
    if (group == nullptr) {
        return STATUS_INSUFFICIENT_RESOURCES;
    }
    group->NonDelegatingAddRef();
    *OutServiceGroup = group;
    return STATUS_SUCCESS;
}
