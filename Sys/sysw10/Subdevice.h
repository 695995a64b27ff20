// The subdevice object: what creates, installs and unregisters one port class filter. The MIDI
// filter's and the wave filters' objects share its form: four operations (create the miniport,
// attach it, the port's extra reference, unregister) and the port they registered.
#pragma once

#include "KernelApi.h"

class SubdeviceObject
{
public:
    // Creates the filter's miniport in pool with the outer unknown; its unknown in *miniport.
    virtual NTSTATUS CreateMiniport(PUNKNOWN outer, POOL_TYPE poolType, PUNKNOWN* miniport) = 0;
    // Gives the new miniport its context (this object and what the filter needs).
    virtual NTSTATUS Attach(PUNKNOWN miniport) = 0;
    // The extra IUnknown reference held on the port, or nullptr.
    virtual PUNKNOWN ExtraReference() { return extraReference; }
    // Unregisters the filter from the device; TRUE when port class did.
    virtual BOOLEAN Unregister(PDEVICE_OBJECT deviceObject);

    // The registered port (not referenced unless the extra reference is held), nullptr when none.
    PPORT port = nullptr;
    // The miniport while the filter is being installed.
    PUNKNOWN miniport = nullptr;
    PUNKNOWN extraReference = nullptr;

protected:
    ~SubdeviceObject() = default;
};

// Installs the filter: a port of the class, the object's miniport, the port's Init, the
// registration under the name, and (when asked) an extra reference on the port. TRUE only when
// every step succeeded; a failure leaves nothing registered.
_IRQL_requires_max_(PASSIVE_LEVEL)
BOOLEAN SubdeviceInstall(SubdeviceObject* subdevice, PDEVICE_OBJECT deviceObject, PIRP irp,
                         PUNKNOWN unknownAdapter, REFCLSID portClass, PWSTR name, BOOLEAN holdExtraReference);
