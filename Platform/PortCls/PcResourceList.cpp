// Port class's resource list: a view of the two lists a start carries (translated and
// untranslated, pair by pair). It refers to the lists, which live as long as the start request.
#include "Platform/Nt/IrqlRules.h"
#include "Platform/PortCls/PortClsPrivate.h"

#include <new>

namespace Platform::PortCls {

namespace {

// Pool tag for the view's own memory, given to ExAllocatePoolWithTag in PcNewResourceList.
constexpr ULONG kResourceListTag = 0x6C526350; // "PcRl"

// Only the first full descriptor's partial list is seen. A NULL list or one with no full
// descriptors reads as empty: count 0 and a NULL array, so every search below finds nothing.
PCM_PARTIAL_RESOURCE_DESCRIPTOR Descriptors(PCM_RESOURCE_LIST list, ULONG* count)
{
    if (list == NULL || list->Count == 0) {
        *count = 0;
        return NULL;
    }
    *count = list->List[0].PartialResourceList.Count;
    return list->List[0].PartialResourceList.PartialDescriptors;
}

// Returns the index-th entry of the given type, counting only entries of that type, or NULL when
// there are fewer. Non-matching entries short-circuit before index is decremented. Example with
// index 1 over [Port, Interrupt, Port] searching Port: at i=0, 1==0 fails and index becomes 0; at
// i=1 the type differs; at i=2, 0==0 holds and entries[2] is returned.
PCM_PARTIAL_RESOURCE_DESCRIPTOR FindEntry(PCM_RESOURCE_LIST list, CM_RESOURCE_TYPE type, ULONG index)
{
    ULONG count = 0;
    PCM_PARTIAL_RESOURCE_DESCRIPTOR entries = Descriptors(list, &count);
    for (ULONG i = 0; i < count; ++i) {
        if (entries[i].Type == type && index-- == 0) {
            return &entries[i];
        }
    }
    return NULL;
}

class ResourceList : public IResourceList, public CUnknown
{
public:
    // The view keeps both pointers as given and copies no descriptor, so the lists must outlive
    // it.
    ResourceList(PUNKNOWN outer, PCM_RESOURCE_LIST translated, PCM_RESOURCE_LIST untranslated)
        : CUnknown(outer), translated_(translated), untranslated_(untranslated)
    {
    }

    DECLARE_STD_UNKNOWN()

    STDMETHODIMP_(ULONG) NumberOfEntries() override
    {
        ULONG count = 0;
        Descriptors(translated_, &count);
        return count;
    }
    STDMETHODIMP_(ULONG) NumberOfEntriesOfType(CM_RESOURCE_TYPE Type) override
    {
        ULONG count = 0;
        PCM_PARTIAL_RESOURCE_DESCRIPTOR entries = Descriptors(translated_, &count);
        ULONG matching = 0;
        for (ULONG i = 0; i < count; ++i) {
            matching += entries[i].Type == Type ? 1 : 0;
        }
        return matching;
    }
    STDMETHODIMP_(PCM_PARTIAL_RESOURCE_DESCRIPTOR)
    FindTranslatedEntry(CM_RESOURCE_TYPE Type, ULONG Index) override
    {
        return FindEntry(translated_, Type, Index);
    }
    STDMETHODIMP_(PCM_PARTIAL_RESOURCE_DESCRIPTOR)
    FindUntranslatedEntry(CM_RESOURCE_TYPE Type, ULONG Index) override
    {
        return FindEntry(untranslated_, Type, Index);
    }
    // The view has no room of its own for more entries.
    STDMETHODIMP_(NTSTATUS)
    AddEntry(PCM_PARTIAL_RESOURCE_DESCRIPTOR, PCM_PARTIAL_RESOURCE_DESCRIPTOR) override
    {
        return STATUS_INSUFFICIENT_RESOURCES;
    }
    STDMETHODIMP_(NTSTATUS) AddEntryFromParent(IResourceList*, CM_RESOURCE_TYPE, ULONG) override
    {
        return STATUS_INSUFFICIENT_RESOURCES;
    }
    STDMETHODIMP_(PCM_RESOURCE_LIST) TranslatedList() override { return translated_; }
    STDMETHODIMP_(PCM_RESOURCE_LIST) UntranslatedList() override { return untranslated_; }

private:
    PCM_RESOURCE_LIST translated_;
    PCM_RESOURCE_LIST untranslated_;
};

// Only IUnknown and IResourceList are served, both through the IResourceList base. Any other
// interface clears the out pointer and fails with STATUS_INVALID_PARAMETER.
STDMETHODIMP_(NTSTATUS) ResourceList::NonDelegatingQueryInterface(REFIID InterfaceId, PVOID* Object)
{
    if (IsEqualGUIDAligned(InterfaceId, IID_IUnknown) || IsEqualGUIDAligned(InterfaceId, IID_IResourceList)) {
        *Object = QICAST(IResourceList*);
        NonDelegatingAddRef();
        return STATUS_SUCCESS;
    }
    *Object = NULL;
    return STATUS_INVALID_PARAMETER;
}

} // namespace

} // namespace Platform::PortCls

NTSTATUS PcNewResourceList(PRESOURCELIST* OutResourceList, PUNKNOWN OuterUnknown, POOL_TYPE PoolType,
                           PCM_RESOURCE_LIST TranslatedResources, PCM_RESOURCE_LIST UntranslatedResources,
                           const std::source_location& where)
{
    Platform::CheckIrql("PcNewResourceList", where);
    if (OutResourceList == NULL) {
        return STATUS_INVALID_PARAMETER;
    }
    *OutResourceList = NULL;
    using Platform::PortCls::ResourceList;
    // The object lives in the caller's pool type and is built there with placement new.
    void* memory = ExAllocatePoolWithTag(PoolType, sizeof(ResourceList), Platform::PortCls::kResourceListTag);
    if (memory == NULL) {
        return STATUS_INSUFFICIENT_RESOURCES;
    }
    auto list = new (memory) ResourceList(OuterUnknown, TranslatedResources, UntranslatedResources);
    // The single reference handed to the caller.
    list->NonDelegatingAddRef();
    *OutResourceList = list;
    return STATUS_SUCCESS;
}
