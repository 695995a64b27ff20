// The records of the port class devices' open files and the units they referenced.
#include "UnitHandles.h"
#include "DriverGlobals.h"
#include "PoolTags.h"

HandleReference* HandleReferenceAdd(AdapterObject* adapter, PFILE_OBJECT file)
{
    auto* record = static_cast<HandleReference*>(
        ExAllocatePoolWithTag(NonPagedPoolNx, sizeof(HandleReference), kTagHandle));
    if (record == nullptr) {
        return nullptr;
    }
    record->file = file;
    record->adapter = adapter;
    KIRQL oldIrql;
    KeAcquireSpinLock(&g_Driver.adapterLock, &oldIrql);
    InsertTailList(&g_Driver.handles, &record->link);
    KeReleaseSpinLock(&g_Driver.adapterLock, oldIrql);
    return record;
}

void HandleReferenceRemove(HandleReference* record)
{
    KIRQL oldIrql;
    KeAcquireSpinLock(&g_Driver.adapterLock, &oldIrql);
    RemoveEntryList(&record->link);
    KeReleaseSpinLock(&g_Driver.adapterLock, oldIrql);
    ExFreePoolWithTag(record, kTagHandle);
}

AdapterObject* HandleReferenceTake(PFILE_OBJECT file)
{
    HandleReference* found = nullptr;
    KIRQL oldIrql;
    KeAcquireSpinLock(&g_Driver.adapterLock, &oldIrql);
    for (PLIST_ENTRY entry = g_Driver.handles.Flink; entry != &g_Driver.handles; entry = entry->Flink) {
        auto* record = CONTAINING_RECORD(entry, HandleReference, link);
        if (record->file == file) {
            RemoveEntryList(entry);
            found = record;
            break;
        }
    }
    KeReleaseSpinLock(&g_Driver.adapterLock, oldIrql);
    if (found == nullptr) {
        return nullptr;
    }
    AdapterObject* adapter = found->adapter;
    ExFreePoolWithTag(found, kTagHandle);
    return adapter;
}
