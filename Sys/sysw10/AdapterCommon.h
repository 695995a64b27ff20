// The unit's adapter-common object: the private adapter interface, the device power management
// that port class calls, and the port class unknown. Port class holds it from the start to the
// stop or removal; its destructor runs the unit's teardown.
#pragma once

#include "AdapterObject.h"

// The identifier of the driver's private adapter interface.
extern const GUID kIidAdapterCommon;

// The driver's private adapter interface.
class IAdapterCommon : public IUnknown
{
public:
    // Takes the AdapterObject from the device's extension and sets the power state to D0.
    virtual NTSTATUS Init(PRESOURCELIST resourceList, PDEVICE_OBJECT deviceObject) = 0;
};

// Creates the object, initialises it and registers its power management with port class. On
// success *common holds the creation reference; on failure the unit has been torn down.
_IRQL_requires_max_(PASSIVE_LEVEL)
NTSTATUS AdapterCommonCreate(PDEVICE_OBJECT deviceObject, PRESOURCELIST resourceList,
                             IAdapterCommon** common);
