// What each open file of a port class device referenced at its CREATE. A stop and a new start
// put another AdapterObject into the device's extension while files opened before the stop still
// hold the old one; each CLOSE releases the object its own CREATE referenced.
#pragma once

#include "AdapterObject.h"

struct HandleReference
{
    LIST_ENTRY link; // in g_Driver.handles, under g_Driver.adapterLock
    PFILE_OBJECT file;
    AdapterObject* adapter; // referenced
};

// Records that the file's open holds a reference on the unit, before port class sees the open
// (a CLOSE can follow as soon as port class completes it); nullptr without pool.
_IRQL_requires_max_(DISPATCH_LEVEL)
HandleReference* HandleReferenceAdd(AdapterObject* adapter, PFILE_OBJECT file);
// Forgets the record of an open that port class refused (no CLOSE follows it).
_IRQL_requires_max_(DISPATCH_LEVEL)
void HandleReferenceRemove(HandleReference* record);
// Takes the file's record out: the object its CREATE referenced, or nullptr when it took none.
_IRQL_requires_max_(DISPATCH_LEVEL)
AdapterObject* HandleReferenceTake(PFILE_OBJECT file);
