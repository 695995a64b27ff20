// Subdevices of a port class device: registration under a reference string with the device
// interfaces of the port's categories, unregistration, and the creates and file requests that
// reach a registered port's filter and pins.
#include "Platform/Nt/AllocationFaults.h"
#include "Platform/Nt/IoPrivate.h"
#include "Platform/Nt/IrqlRules.h"
#include "Platform/PortCls/PortClsHost.h"
#include "Platform/PortCls/PortClsPrivate.h"

#include <cstdio>
#include <vector>

namespace Platform::PortCls {

// Per-device registry of registered ports and their physical connections. PcRegisterSubdevice
// creates it on the first registration, and UnregisterSubdevices with a NULL port destroys it.
struct SubdeviceTable
{
    struct Entry
    {
        // This is the reference from PcRegisterSubdevice's QueryInterface, dropped in
        // UnregisterSubdevices.
        ISubdevicePort* port; // referenced
        // Its reference is dropped at once, so it only identifies the port in comparisons.
        PUNKNOWN identity;    // the port's IUnknown, as unregistration names it
        std::u16string name;
        // The symbolic links made for the port's categories, deleted when the entry is
        // unregistered.
        std::vector<std::u16string> links;
        // The driver's line that registered it: port class's objects for its pins are counted
        // against it under low resources.
        const char* file;
        unsigned line;
    };
    // A physical connection between pins of two registered subdevices (PcRegisterPhysicalConnection).
    struct Connection
    {
        // These ends are identities as in Entry::identity, compared, never called.
        PUNKNOWN from;
        ULONG fromPin;
        PUNKNOWN to;
        ULONG toPin;
    };
    // Guards entries and connections. Link creation and deletion and calls into ports happen with
    // it released.
    KSPIN_LOCK lock;
    std::vector<Entry> entries;
    std::vector<Connection> connections;
};

namespace {

// Registry form with braces and uppercase hex: 1+8+1+4+1+4+1+4+1+12+1 = 38 characters. The 40-byte
// buffer holds these and snprintf's terminator.
std::u16string GuidText(const GUID& guid)
{
    char text[40];
    std::snprintf(text, sizeof(text), "{%08X-%04X-%04X-%02X%02X-%02X%02X%02X%02X%02X%02X}",
                  unsigned(guid.Data1), unsigned(guid.Data2), unsigned(guid.Data3), guid.Data4[0],
                  guid.Data4[1], guid.Data4[2], guid.Data4[3], guid.Data4[4], guid.Data4[5], guid.Data4[6],
                  guid.Data4[7]);
    // Each ASCII byte is widened to one char16_t; the terminator is left out.
    return std::u16string(text, text + 38);
}

// The device interface's link, as the I/O manager would name it for the device and category
// ("\??\PortCls#<device>#{category}\<reference string>"), and the name it leads to.
std::u16string InterfaceLink(DeviceContext* context, const GUID& category, const std::u16string& name)
{
    std::u16string device = IopDeviceData(context->self)->name;
    // With no backslash, rfind gives npos and npos+1 wraps to 0, so the whole name is kept. For
    // example, "\Device\Audio0" gives "Audio0".
    std::u16string leaf = device.substr(device.rfind(u'\\') + 1);
    return u"\\??\\PortCls#" + leaf + u"#" + GuidText(category) + u"\\" + name;
}

// Borrows the string's buffer, so the result is only usable while text lives unchanged. Length is
// in bytes and no terminator is counted.
UNICODE_STRING Counted(const std::u16string& text)
{
    UNICODE_STRING string;
    string.Buffer = const_cast<PWCHAR>(reinterpret_cast<const WCHAR*>(text.c_str()));
    string.Length = string.MaximumLength = USHORT(text.size() * sizeof(WCHAR));
    return string;
}

void DeleteLinks(const std::vector<std::u16string>& links)
{
    for (const std::u16string& link : links) {
        UNICODE_STRING name = Counted(link);
        IoDeleteSymbolicLink(&name);
    }
}

// Registration collisions and create lookups both use this one comparison, through IopNameKey.
bool SameName(const std::u16string& a, const std::u16string& b)
{
    return IopNameKey(a) == IopNameKey(b);
}

// Whether port class's stream object for a new pin of the port is refused (low resources).
bool PinObjectRefused(DeviceContext* context, ISubdevicePort* port)
{
    const char* file = nullptr;
    unsigned line = 0;
    if (SubdeviceTable* table = context->subdevices) {
        KIRQL irql;
        KeAcquireSpinLock(&table->lock, &irql);
        for (const SubdeviceTable::Entry& entry : table->entries) {
            if (entry.port == port) {
                file = entry.file;
                line = entry.line;
            }
        }
        KeReleaseSpinLock(&table->lock, irql);
    }
    return AllocationRefused(AllocationKind::Stream, "pin create (port class stream object)", file, line);
}

} // namespace

SubdeviceFile* SubdeviceFileOf(PFILE_OBJECT file)
{
    // Yields NULL for a NULL file and for any file whose FsContext lacks the signature, such as
    // one this code did not create.
    auto context = file != nullptr ? static_cast<SubdeviceFile*>(file->FsContext) : nullptr;
    return context != nullptr && context->signature == kFileSignature ? context : nullptr;
}

NTSTATUS DispatchSubdeviceCreate(DeviceContext* context, PIRP irp)
{
    PFILE_OBJECT file = IoGetCurrentIrpStackLocation(irp)->FileObject;
    SubdeviceFile* related = SubdeviceFileOf(file->RelatedFileObject);
    // A create relative to an open file is a pin create. Only a filter file may parent a pin, and
    // a pin create goes to that filter's port.
    if (related != nullptr) {
        if (related->kind != kFilterFile) {
            return Complete(irp, STATUS_INVALID_DEVICE_REQUEST);
        }
        if (PinObjectRefused(context, related->port)) {
            return Complete(irp, STATUS_INSUFFICIENT_RESOURCES);
        }
        return related->port->CreatePin(irp, file, related);
    }
    std::u16string name(reinterpret_cast<const char16_t*>(file->FileName.Buffer),
                        file->FileName.Length / sizeof(WCHAR));
    // The name arrives after the device name with its separator. For example, "\Wave" is looked up
    // as "Wave".
    if (!name.empty() && name[0] == u'\\') {
        name.erase(0, 1);
    }
    ISubdevicePort* port = nullptr;
    SubdeviceTable* table = context->subdevices;
    if (table != nullptr) {
        KIRQL irql;
        KeAcquireSpinLock(&table->lock, &irql);
        for (const SubdeviceTable::Entry& entry : table->entries) {
            if (SameName(entry.name, name)) {
                port = entry.port;
                // Taken under the lock, so an unregistration racing this create cannot free the
                // port before CreateFilter returns.
                port->AddRef();
                break;
            }
        }
        KeReleaseSpinLock(&table->lock, irql);
    }
    if (port == nullptr) {
        return Complete(irp, STATUS_OBJECT_NAME_NOT_FOUND);
    }
    NTSTATUS status = port->CreateFilter(irp, file);
    port->Release();
    return status;
}

NTSTATUS DispatchSubdeviceFile(DeviceContext* context, PIRP irp, SubdeviceFile* file)
{
    (void)context;
    return file->port->FileRequest(irp, file);
}

// A NULL port removes every entry and then frees the table. Otherwise only entries whose identity
// matches are removed, and STATUS_NOT_FOUND is returned when none do, including when there is no
// table.
NTSTATUS UnregisterSubdevices(DeviceContext* context, PUNKNOWN port)
{
    SubdeviceTable* table = context->subdevices;
    if (table == nullptr) {
        return port != nullptr ? STATUS_NOT_FOUND : STATUS_SUCCESS;
    }
    std::vector<SubdeviceTable::Entry> gone;
    KIRQL irql;
    KeAcquireSpinLock(&table->lock, &irql);
    for (auto entry = table->entries.begin(); entry != table->entries.end();) {
        if (port == nullptr || entry->identity == port) {
            // Entries are moved out under the lock, so lookups stop finding them before any
            // teardown starts.
            gone.push_back(std::move(*entry));
            entry = table->entries.erase(entry);
        } else {
            ++entry;
        }
    }
    // Connections go with either end.
    for (const SubdeviceTable::Entry& entry : gone) {
        std::erase_if(table->connections, [&entry](const SubdeviceTable::Connection& connection) {
            return connection.from == entry.identity || connection.to == entry.identity;
        });
    }
    KeReleaseSpinLock(&table->lock, irql);
    // Links are deleted and the port is released only after the spin lock is dropped, so the
    // port's own code never runs under the table's lock.
    for (SubdeviceTable::Entry& entry : gone) {
        DeleteLinks(entry.links);
        entry.port->ReleaseChildren();
        entry.port->Release();
    }
    if (port == nullptr) {
        context->subdevices = nullptr;
        // The table was built in pool by NewInPool, so it is destroyed explicitly and its memory
        // freed with the same tag.
        table->~SubdeviceTable();
        ExFreePoolWithTag(table, kTableTag);
        return STATUS_SUCCESS;
    }
    return gone.empty() ? STATUS_NOT_FOUND : STATUS_SUCCESS;
}

// Finds where output pin `pin` of the port with this identity connects. Only connections whose far
// end is still registered count, and when several match, the last one found sets the result.
bool FindPhysicalConnection(DeviceContext* context, PUNKNOWN identity, ULONG pin, std::u16string* toName,
                            ULONG* toPin)
{
    SubdeviceTable* table = context->subdevices;
    if (table == nullptr) {
        return false;
    }
    bool found = false;
    KIRQL irql;
    KeAcquireSpinLock(&table->lock, &irql);
    for (const SubdeviceTable::Connection& connection : table->connections) {
        if (connection.from != identity || connection.fromPin != pin) {
            continue;
        }
        for (const SubdeviceTable::Entry& entry : table->entries) {
            if (entry.identity == connection.to) {
                *toName = entry.name;
                *toPin = connection.toPin;
                found = true;
            }
        }
    }
    KeReleaseSpinLock(&table->lock, irql);
    return found;
}

std::vector<std::u16string> SubdeviceInterfacePaths(PDEVICE_OBJECT portClassDevice, const GUID& category)
{
    std::vector<std::u16string> paths;
    auto extension = static_cast<ULONG_PTR*>(portClassDevice->DeviceExtension);
    // The first word of the extension marks a port class device; any other device yields no paths.
    if (extension == nullptr || extension[0] != kSignature) {
        return paths;
    }
    auto context = reinterpret_cast<DeviceContext*>(reinterpret_cast<PUCHAR>(extension) + kContextOffset);
    SubdeviceTable* table = context->subdevices;
    if (table == nullptr) {
        return paths;
    }
    std::u16string wanted = GuidText(category);
    KIRQL irql;
    KeAcquireSpinLock(&table->lock, &irql);
    for (const SubdeviceTable::Entry& entry : table->entries) {
        for (const std::u16string& link : entry.links) {
            // The category is matched as its braced text anywhere in the link.
            if (link.find(wanted) != std::u16string::npos) {
                // "\??\x" is "\\?\x" to a Win32 caller.
                paths.push_back(u"\\\\?\\" + link.substr(4));
            }
        }
    }
    KeReleaseSpinLock(&table->lock, irql);
    return paths;
}

} // namespace Platform::PortCls

using namespace Platform::PortCls;

// Validates the arguments, queries the port, creates the table if needed, and claims the name
// under the lock. It then creates one link per category outside the lock and stores them. Every
// failure after the port is queried lets the port release its children and drops the table's
// reference.
NTSTATUS PcRegisterSubdevice(PDEVICE_OBJECT DeviceObject, PWSTR Name, PUNKNOWN Unknown,
                             const std::source_location& where)
{
    Platform::CheckIrql("PcRegisterSubdevice", where);
    DeviceContext* context = ContextOf(DeviceObject, "PcRegisterSubdevice: not a port class device", where);
    if (context == nullptr || Name == nullptr || Name[0] == 0 || Unknown == nullptr) {
        return STATUS_INVALID_PARAMETER;
    }
    PVOID queried = nullptr;
    // The reference this query returns is the one the table entry keeps.
    if (!NT_SUCCESS(Unknown->QueryInterface(IID_ISubdevicePort, &queried))) {
        return STATUS_INVALID_PARAMETER;
    }
    auto port = static_cast<ISubdevicePort*>(queried);
    PVOID identity = nullptr;
    Unknown->QueryInterface(IID_IUnknown, &identity);
    static_cast<PUNKNOWN>(identity)->Release(); // only compared, never called through

    if (context->subdevices == nullptr) {
        // The lock is set up only after the table exists, and only here on its creation.
        context->subdevices = NewInPool<SubdeviceTable>(kTableTag);
        if (context->subdevices == nullptr) {
            port->ReleaseChildren();
            port->Release();
            return STATUS_INSUFFICIENT_RESOURCES;
        }
        KeInitializeSpinLock(&context->subdevices->lock);
    }
    if (Platform::AllocationRefused(Platform::AllocationKind::Subdevice, "PcRegisterSubdevice", where)) {
        port->ReleaseChildren();
        port->Release();
        return STATUS_INSUFFICIENT_RESOURCES;
    }
    SubdeviceTable* table = context->subdevices;
    SubdeviceTable::Entry entry{
        port,        static_cast<PUNKNOWN>(identity), Platform::IopString(Name), {}, where.file_name(),
        where.line()};
    // The name is taken under the lock first, so that two registrations cannot both win it.
    NTSTATUS status = STATUS_SUCCESS;
    KIRQL irql;
    KeAcquireSpinLock(&table->lock, &irql);
    for (const SubdeviceTable::Entry& other : table->entries) {
        if (SameName(other.name, entry.name)) {
            status = STATUS_OBJECT_NAME_COLLISION;
        }
    }
    // The device's maxObjects caps how many subdevices it may register.
    if (NT_SUCCESS(status) && table->entries.size() >= context->maxObjects) {
        status = STATUS_INSUFFICIENT_RESOURCES;
    }
    if (NT_SUCCESS(status)) {
        // The entry is pushed before any links are created, so a concurrent create may already
        // reach the port by name.
        table->entries.push_back(entry);
    }
    KeReleaseSpinLock(&table->lock, irql);
    if (!NT_SUCCESS(status)) {
        // A refused port lets its miniport go (the miniport holds the port too): the caller's
        // release of its port then frees both.
        port->ReleaseChildren();
        port->Release();
        return status;
    }

    // The device interfaces: one link per category, leading to the device with the name.
    const GUID* const* categories = nullptr;
    ULONG count = port->Categories(&categories);
    std::vector<std::u16string> links;
    // Every link leads to "<device name>\<reference string>". DispatchSubdeviceCreate then
    // receives the part after the device as the file name.
    std::u16string target = Platform::IopDeviceData(DeviceObject)->name + u"\\" + entry.name;
    UNICODE_STRING targetName = Counted(target);
    // Stops at the first failed link. Links already made are kept in links so that the undo below
    // deletes them.
    for (ULONG i = 0; i < count && NT_SUCCESS(status); ++i) {
        std::u16string link = InterfaceLink(context, *categories[i], entry.name);
        UNICODE_STRING linkName = Counted(link);
        status = Platform::AllocationRefused(Platform::AllocationKind::DeviceInterface,
                                             "PcRegisterSubdevice (device interface)", where)
                     ? STATUS_INSUFFICIENT_RESOURCES
                     : IoCreateSymbolicLink(&linkName, &targetName);
        if (NT_SUCCESS(status)) {
            links.push_back(link);
        }
    }
    KeAcquireSpinLock(&table->lock, &irql);
    for (SubdeviceTable::Entry& registered : table->entries) {
        // The entry is found again by port, since the vector may have changed while the lock was
        // released.
        if (registered.port == port) {
            registered.links = links;
        }
    }
    KeReleaseSpinLock(&table->lock, irql);
    if (!NT_SUCCESS(status)) {
        // Undoes the whole registration by identity. That deletes the links made so far and gives
        // up the table's reference to the port.
        UnregisterSubdevices(context, entry.identity);
    }
    return status;
}

NTSTATUS PcRegisterPhysicalConnection(PDEVICE_OBJECT DeviceObject, PUNKNOWN FromUnknown, ULONG FromPin,
                                      PUNKNOWN ToUnknown, ULONG ToPin, const std::source_location& where)
{
    Platform::CheckIrql("PcRegisterPhysicalConnection", where);
    DeviceContext* context =
        ContextOf(DeviceObject, "PcRegisterPhysicalConnection: not a port class device", where);
    if (context == nullptr || FromUnknown == nullptr || ToUnknown == nullptr) {
        return STATUS_INVALID_PARAMETER;
    }
    PVOID from = nullptr;
    PVOID to = nullptr;
    if (!NT_SUCCESS(FromUnknown->QueryInterface(IID_IUnknown, &from))) {
        return STATUS_INVALID_PARAMETER;
    }
    // Only the identity pointer is kept, for comparison with registered entries.
    static_cast<PUNKNOWN>(from)->Release(); // only compared
    if (!NT_SUCCESS(ToUnknown->QueryInterface(IID_IUnknown, &to))) {
        return STATUS_INVALID_PARAMETER;
    }
    static_cast<PUNKNOWN>(to)->Release();
    SubdeviceTable* table = context->subdevices;
    if (table == nullptr) {
        return STATUS_INVALID_PARAMETER;
    }
    bool fromKnown = false;
    bool toKnown = false;
    KIRQL irql;
    KeAcquireSpinLock(&table->lock, &irql);
    for (const SubdeviceTable::Entry& entry : table->entries) {
        fromKnown = fromKnown || entry.identity == from;
        toKnown = toKnown || entry.identity == to;
    }
    // A connection is recorded only when both ends are registered. It is dropped when either end
    // is unregistered.
    if (fromKnown && toKnown) {
        table->connections.push_back(
            {static_cast<PUNKNOWN>(from), FromPin, static_cast<PUNKNOWN>(to), ToPin});
    }
    KeReleaseSpinLock(&table->lock, irql);
    // Both ends must be registered subdevices of the device.
    return fromKnown && toKnown ? STATUS_SUCCESS : STATUS_INVALID_PARAMETER;
}
