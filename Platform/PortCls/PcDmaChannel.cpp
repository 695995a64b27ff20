// The WaveCyclic port's DMA channel (NewMasterDmaChannel): a common buffer in non-paged pool that
// the miniport allocates once (again only after freeing it), whose current size it may set
// below the allocated one, and that the port reads or writes through SystemAddress. The host has
// no bus-master hardware, so the physical address is the system address and there is no
// adapter object.
#include "Platform/Nt/IrqlRules.h"
#include "Platform/Nt/VerifierHost.h"
#include "Platform/PortCls/PortClsPrivate.h"

#include <cstring>
#include <string>

namespace Platform::PortCls {

namespace {

constexpr ULONG kDmaTag = 0x61446350;    // "PcDa"
constexpr ULONG kBufferTag = 0x42446350; // "PcDB"

// The buffer state follows size_ <= allocated_ <= maximum_. AllocateBuffer sets both sizes to the
// request, SetBufferSize only lowers size_, and FreeBuffer zeroes both; maximum_ is fixed at
// creation.
class DmaChannel final : public IDmaChannel, public CUnknown
{
public:
    DmaChannel(PUNKNOWN outer, ULONG maximum) : CUnknown(outer), maximum_(maximum) {}
    // Frees a buffer the miniport allocated and never freed.
    ~DmaChannel() override
    {
        if (buffer_ != nullptr) {
            ExFreePoolWithTag(buffer_, kBufferTag);
        }
    }

    DECLARE_STD_UNKNOWN()
    IMP_IDmaChannel;

private:
    // Reports a copy that leaves the buffer; answers whether the copy may go on.
    bool InBuffer(const char* routine, PVOID address, ULONG bytes, const std::source_location& where);

    ULONG maximum_;
    PUCHAR buffer_ = nullptr;
    ULONG allocated_ = 0;
    ULONG size_ = 0;
};

// Both IIDs yield the same IDmaChannel address, the IUnknown one merely cast. Each success adds a
// reference; any other IID nulls the output and fails.
STDMETHODIMP_(NTSTATUS) DmaChannel::NonDelegatingQueryInterface(REFIID iid, PVOID* object)
{
    if (IsEqualGUIDAligned(iid, IID_IUnknown)) {
        *object = PVOID(PUNKNOWN(static_cast<IDmaChannel*>(this)));
    } else if (IsEqualGUIDAligned(iid, IID_IDmaChannel)) {
        *object = PVOID(static_cast<IDmaChannel*>(this));
    } else {
        *object = nullptr;
        return STATUS_INVALID_PARAMETER;
    }
    NonDelegatingAddRef();
    return STATUS_SUCCESS;
}

STDMETHODIMP_(NTSTATUS)
DmaChannel::AllocateBuffer(ULONG BufferSize, PPHYSICAL_ADDRESS PhysicalAddressConstraint)
{
    const auto where = std::source_location::current();
    Platform::CheckIrql("IDmaChannel::AllocateBuffer", where);
    (void)PhysicalAddressConstraint; // pool memory meets any constraint the host can express
    // A second allocation is reported and fails, and the existing buffer and sizes stay as they
    // were.
    if (buffer_ != nullptr) {
        Platform::VerifierFail("IDmaChannel::AllocateBuffer",
                               std::string("the channel has a buffer already; FreeBuffer must come first"),
                               where);
        return STATUS_UNSUCCESSFUL;
    }
    // With a maximum of 4096, a request for 4096 succeeds, while 4097 or 0 fails.
    if (BufferSize == 0 || BufferSize > maximum_) {
        return STATUS_INVALID_PARAMETER;
    }
    buffer_ = static_cast<PUCHAR>(ExAllocatePoolWithTag(NonPagedPoolNx, BufferSize, kBufferTag));
    if (buffer_ == nullptr) {
        return STATUS_INSUFFICIENT_RESOURCES;
    }
    // Zeroed so no earlier pool contents reach the port through SystemAddress.
    RtlZeroMemory(buffer_, BufferSize);
    allocated_ = size_ = BufferSize;
    return STATUS_SUCCESS;
}

// Without a buffer it only resets the sizes; after it, AllocateBuffer may be called again.
STDMETHODIMP_(void) DmaChannel::FreeBuffer()
{
    Platform::CheckIrql("IDmaChannel::FreeBuffer", std::source_location::current());
    if (buffer_ != nullptr) {
        ExFreePoolWithTag(buffer_, kBufferTag);
    }
    buffer_ = nullptr;
    allocated_ = size_ = 0;
}

// Reports the current size, the same value as BufferSize.
STDMETHODIMP_(ULONG) DmaChannel::TransferCount()
{
    return size_;
}

STDMETHODIMP_(ULONG) DmaChannel::MaximumBufferSize()
{
    return maximum_;
}

STDMETHODIMP_(ULONG) DmaChannel::AllocatedBufferSize()
{
    return allocated_;
}

STDMETHODIMP_(ULONG) DmaChannel::BufferSize()
{
    return size_;
}

STDMETHODIMP_(void) DmaChannel::SetBufferSize(ULONG BufferSize)
{
    const auto where = std::source_location::current();
    Platform::CheckIrql("IDmaChannel::SetBufferSize", where);
    // With 4096 allocated, 4096 or 0 is accepted; 8192 is reported and size_ keeps its old value.
    if (BufferSize > allocated_) {
        Platform::VerifierFail("IDmaChannel::SetBufferSize",
                               "size " + std::to_string(BufferSize) + " exceeds the allocated " +
                                   std::to_string(allocated_) + " bytes",
                               where);
        return;
    }
    size_ = BufferSize;
}

STDMETHODIMP_(PVOID) DmaChannel::SystemAddress()
{
    return buffer_;
}

// The numeric value of the buffer pointer, or zero when no buffer is allocated.
STDMETHODIMP_(PHYSICAL_ADDRESS) DmaChannel::PhysicalAddress()
{
    PHYSICAL_ADDRESS address;
    address.QuadPart = LONGLONG(reinterpret_cast<ULONG_PTR>(buffer_));
    return address;
}

STDMETHODIMP_(PADAPTER_OBJECT) DmaChannel::GetAdapterObject()
{
    return nullptr;
}

// The range may start anywhere from buffer_ to the buffer's end and must fit in what remains of
// the allocated size, not the current size. With 100 allocated and address buffer_+90, 10 bytes
// pass and 11 fail; at the end address only 0 bytes pass.
bool DmaChannel::InBuffer(const char* routine, PVOID address, ULONG bytes, const std::source_location& where)
{
    auto at = static_cast<PUCHAR>(address);
    if (buffer_ == nullptr || at < buffer_ || at > buffer_ + allocated_ ||
        bytes > ULONG(buffer_ + allocated_ - at)) {
        Platform::VerifierFail(routine, "the copy leaves the channel's buffer", where);
        return false;
    }
    return true;
}

// Only the destination is checked against the channel's buffer; the source is the caller's.
STDMETHODIMP_(void) DmaChannel::CopyTo(PVOID Destination, PVOID Source, ULONG ByteCount)
{
    const auto where = std::source_location::current();
    Platform::CheckIrql("IDmaChannel::CopyTo", where);
    if (InBuffer("IDmaChannel::CopyTo", Destination, ByteCount, where)) {
        std::memcpy(Destination, Source, ByteCount);
    }
}

// Only the source is checked here; the destination is the caller's.
STDMETHODIMP_(void) DmaChannel::CopyFrom(PVOID Destination, PVOID Source, ULONG ByteCount)
{
    const auto where = std::source_location::current();
    Platform::CheckIrql("IDmaChannel::CopyFrom", where);
    if (InBuffer("IDmaChannel::CopyFrom", Source, ByteCount, where)) {
        std::memcpy(Destination, Source, ByteCount);
    }
}

} // namespace

// The output is nulled first, so every failure leaves it null; on success the caller owns the
// single reference taken here.
NTSTATUS NewDmaChannel(PDMACHANNEL* channel, PUNKNOWN outer, ULONG maximumLength)
{
    *channel = nullptr;
    if (maximumLength == 0) {
        return STATUS_INVALID_PARAMETER;
    }
    auto object = NewInPool<DmaChannel>(kDmaTag, outer, maximumLength);
    if (object == nullptr) {
        return STATUS_INSUFFICIENT_RESOURCES;
    }
    object->NonDelegatingAddRef();
    *channel = static_cast<IDmaChannel*>(object);
    return STATUS_SUCCESS;
}

} // namespace Platform::PortCls
