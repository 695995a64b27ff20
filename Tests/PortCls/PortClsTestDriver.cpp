// The stand-in bus driver and the adapter driver of the port class tests.
#include "Tests/PortCls/PortClsTestDriver.h"
#include "Platform/Nt/IoHost.h"

#include <mutex>
#include <new>

namespace PortClsTest {

namespace {

// Record and TakeEvents hold this lock while they append to or swap out events.
std::mutex eventsLock;
// The ordered log that both drivers write through Record. The fixture constructor clears it and
// TakeEvents empties it by swapping.
std::vector<std::string> events;
// The fixture resets this to its defaults before loading the drivers. StartDevice and
// QueryPowerChangeState read it when called, so a test changes it through Behave() before sending
// the request it should affect.
Behaviour behaviour;
// TestAdapter's constructor raises this and its destructor lowers it. The fixture destructor
// expects 0 once the adapter driver is unloaded, so an adapter reference left behind fails the
// test.
int liveAdapters = 0;
// BusEntry sets this through IoCreateDevice, and the fixture takes it as its PDO right after
// loading the bus driver.
PDEVICE_OBJECT busDevice = nullptr;

void Record(const std::string& event)
{
    std::lock_guard<std::mutex> lock(eventsLock);
    events.push_back(event);
}

// Each state is written as its distance from the first state of its type. PowerDeviceD3 minus
// PowerDeviceD0 gives "D3", and PowerSystemWorking gives "S0".
std::string PowerName(POWER_STATE_TYPE type, POWER_STATE state)
{
    return type == DevicePowerState ? "D" + std::to_string(state.DeviceState - PowerDeviceD0)
                                    : "S" + std::to_string(state.SystemState - PowerSystemWorking);
}

// ---- The bus driver's physical device ----

NTSTATUS BusPnp(PDEVICE_OBJECT, PIRP irp)
{
    // BusPnp sits at the bottom of the stack and completes each PnP IRP itself. Start,
    // capabilities and remove succeed. Any other minor keeps the status the IRP arrived with and
    // is logged as "bus:pnp" plus its decimal minor code. SendPnp presets that status to
    // STATUS_NOT_SUPPORTED.
    PIO_STACK_LOCATION stack = IoGetCurrentIrpStackLocation(irp);
    NTSTATUS status = irp->IoStatus.Status;
    switch (stack->MinorFunction) {
    case IRP_MN_START_DEVICE:
        Record("bus:start");
        status = STATUS_SUCCESS;
        break;
    case IRP_MN_QUERY_CAPABILITIES: {
        Record("bus:capabilities");
        // The bus sets Removable and clears SurpriseRemovalOK, while the adapter's
        // QueryDeviceCapabilities sets SurpriseRemovalOK to 1. The final value in the caller's
        // structure therefore shows which of the two wrote it last.
        PDEVICE_CAPABILITIES caps = stack->Parameters.DeviceCapabilities.Capabilities;
        caps->Removable = 1;
        caps->SurpriseRemovalOK = 0;
        status = STATUS_SUCCESS;
        break;
    }
    case IRP_MN_REMOVE_DEVICE:
        Record("bus:remove");
        status = STATUS_SUCCESS;
        break;
    default:
        Record("bus:pnp" + std::to_string(stack->MinorFunction));
        break;
    }
    // The status is stored before completion because SendAndWait reads it from IoStatus once
    // SignalDone has run.
    irp->IoStatus.Status = status;
    IoCompleteRequest(irp, IO_NO_INCREMENT);
    return status;
}

// BusPower answers every power IRP with success. A set is logged as, for example, "bus:set(D3)",
// and any other minor as "bus:query(...)".
NTSTATUS BusPower(PDEVICE_OBJECT, PIRP irp)
{
    PIO_STACK_LOCATION stack = IoGetCurrentIrpStackLocation(irp);
    Record(std::string(stack->MinorFunction == IRP_MN_SET_POWER ? "bus:set(" : "bus:query(") +
           PowerName(stack->Parameters.Power.Type, stack->Parameters.Power.State) + ")");
    irp->IoStatus.Status = STATUS_SUCCESS;
    IoCompleteRequest(irp, IO_NO_INCREMENT);
    return STATUS_SUCCESS;
}

NTSTATUS BusEntry(PDRIVER_OBJECT driver, PUNICODE_STRING)
{
    driver->MajorFunction[IRP_MJ_PNP] = BusPnp;
    driver->MajorFunction[IRP_MJ_POWER] = BusPower;
    UNICODE_STRING name;
    RtlInitUnicodeString(&name, L"\\Device\\PcTestPdo");
    // The device has no extension (size 0). Its creation status becomes the driver entry's status,
    // and busDevice receives the object.
    return IoCreateDevice(driver, 0, &name, FILE_DEVICE_UNKNOWN, 0, FALSE, &busDevice);
}

// ---- The adapter driver ----

class TestAdapter : public IAdapterPowerManagement, public CUnknown
{
public:
    // StartDevice passes no outer unknown, so the object is its own controlling unknown. The count
    // rises with each construction.
    explicit TestAdapter(PUNKNOWN outer) : CUnknown(outer) { ++liveAdapters; }
    // This runs when the last reference is released, which logs "adapter:destroyed".
    ~TestAdapter() override
    {
        --liveAdapters;
        Record("adapter:destroyed");
    }

    DECLARE_STD_UNKNOWN()
    IMP_IAdapterPowerManagement;

    // This holds the last device state given to PowerChangeState, starting at D0.
    DEVICE_POWER_STATE current = PowerDeviceD0;
};

// IUnknown and IAdapterPowerManagement both get the same interface pointer, and each success adds
// a reference the caller must release. Any other id gets NULL and STATUS_INVALID_PARAMETER.
STDMETHODIMP_(NTSTATUS) TestAdapter::NonDelegatingQueryInterface(REFIID InterfaceId, PVOID* Object)
{
    if (IsEqualGUIDAligned(InterfaceId, IID_IUnknown) ||
        IsEqualGUIDAligned(InterfaceId, IID_IAdapterPowerManagement)) {
        *Object = PVOID(PADAPTERPOWERMANAGEMENT(this));
        AddRef();
        return STATUS_SUCCESS;
    }
    *Object = NULL;
    return STATUS_INVALID_PARAMETER;
}

STDMETHODIMP_(void) TestAdapter::PowerChangeState(POWER_STATE NewState)
{
    Record("adapter:power(" + PowerName(DevicePowerState, NewState) + ")");
    current = NewState.DeviceState;
}

STDMETHODIMP_(NTSTATUS) TestAdapter::QueryPowerChangeState(POWER_STATE NewStateQuery)
{
    Record("adapter:query(" + PowerName(DevicePowerState, NewStateQuery) + ")");
    // Returning the configured status lets a test veto a device power change. PowerChangeState
    // itself cannot refuse.
    return behaviour.queryPowerStatus;
}

STDMETHODIMP_(NTSTATUS) TestAdapter::QueryDeviceCapabilities(PDEVICE_CAPABILITIES PowerDeviceCaps)
{
    Record("adapter:capabilities");
    PowerDeviceCaps->SurpriseRemovalOK = 1;
    return STATUS_SUCCESS;
}

NTSTATUS StartDevice(PDEVICE_OBJECT device, PIRP, PRESOURCELIST resources)
{
    // The number of resource entries is logged, for example "adapter:start(0)" with none. A
    // failing start status, or registerPower turned off, returns before any adapter exists. With
    // registerPower false and a successful status, the device therefore starts with no power
    // management registered.
    Record("adapter:start(" + std::to_string(resources->NumberOfEntries()) + ")");
    if (!NT_SUCCESS(behaviour.startStatus) || !behaviour.registerPower) {
        return behaviour.startStatus;
    }
    void* memory = ExAllocatePoolWithTag(NonPagedPoolNx, sizeof(TestAdapter), kAdapterTag);
    if (memory == nullptr) {
        return STATUS_INSUFFICIENT_RESOURCES;
    }
    auto adapter = new (memory) TestAdapter(nullptr);
    // The count is now 1. The Release after registration drops it again, so the adapter then lives
    // only as long as the reference that registration takes.
    adapter->NonDelegatingAddRef(); // the creation reference
    // AddDevice asked for PORT_CLASS_DEVICE_EXTENSION_SIZE plus sizeof(AdapterExtension), and port
    // class uses the first part. The adapter's fields therefore begin right after it.
    auto extension = reinterpret_cast<AdapterExtension*>(static_cast<PUCHAR>(device->DeviceExtension) +
                                                         PORT_CLASS_DEVICE_EXTENSION_SIZE);
    extension->adapter = adapter;
    NTSTATUS status = PcRegisterAdapterPowerManagement(PUNKNOWN(PADAPTERPOWERMANAGEMENT(adapter)), device);
    adapter->Release(); // port class keeps its own
    return status;
}

NTSTATUS AddDevice(PDRIVER_OBJECT driver, PDEVICE_OBJECT physical)
{
    // The 9 is PcAddAdapterDevice's maximum number of subdevice objects. "adapter:added" is logged
    // whatever status comes back.
    NTSTATUS status = PcAddAdapterDevice(driver, physical, StartDevice, 9,
                                         PORT_CLASS_DEVICE_EXTENSION_SIZE + sizeof(AdapterExtension));
    Record("adapter:added");
    return status;
}

NTSTATUS AdapterEntry(PDRIVER_OBJECT driver, PUNICODE_STRING registryPath)
{
    return PcInitializeAdapterDriver(driver, registryPath, AddDevice);
}

// Returning STATUS_MORE_PROCESSING_REQUIRED halts completion here, so the IRP stays with
// SendAndWait, which reads its status and frees it.
NTSTATUS SignalDone(PDEVICE_OBJECT, PIRP, PVOID context)
{
    KeSetEvent(static_cast<PKEVENT>(context), IO_NO_INCREMENT, FALSE);
    return STATUS_MORE_PROCESSING_REQUIRED;
}

NTSTATUS SendAndWait(PDEVICE_OBJECT device, PIRP irp)
{
    KEVENT done;
    KeInitializeEvent(&done, NotificationEvent, FALSE);
    // The routine is set for success, error and cancel, so the event is signalled however the IRP
    // ends.
    IoSetCompletionRoutine(irp, SignalDone, &done, TRUE, TRUE, TRUE);
    // The code waits only on STATUS_PENDING. Any other return means completion, and with it
    // SignalDone, has already run. The event lives on this stack, which stays valid until the wait
    // ends.
    if (IoCallDriver(device, irp) == STATUS_PENDING) {
        KeWaitForSingleObject(&done, Executive, KernelMode, FALSE, nullptr);
    }
    NTSTATUS status = irp->IoStatus.Status;
    IoFreeIrp(irp);
    return status;
}

} // namespace

std::vector<std::string>& Events()
{
    return events;
}

Behaviour& Behave()
{
    return behaviour;
}

int LiveAdapters()
{
    return liveAdapters;
}

// Clearing the log and the behaviour first keeps one test's state out of the next. The fixture
// then loads the bus, takes its device as the PDO, loads the adapter driver and calls the
// AddDevice that PcInitializeAdapterDriver installed, as a PnP manager would. The device port
// class attached on top becomes fdo. No start is sent here.
PortClsFixture::PortClsFixture()
{
    events.clear();
    behaviour = Behaviour{};
    EXPECT_EQ(Platform::LoadDriver(L"PcTestBus", BusEntry, &busDriver), STATUS_SUCCESS);
    pdo = busDevice;
    EXPECT_EQ(Platform::LoadDriver(L"PcTestAdapter", AdapterEntry, &adapterDriver), STATUS_SUCCESS);
    EXPECT_EQ(adapterDriver->DriverExtension->AddDevice(adapterDriver, pdo), STATUS_SUCCESS);
    fdo = pdo->AttachedDevice;
}

PortClsFixture::~PortClsFixture()
{
    // The remove is sent only while something is still attached, because a test that already
    // removed the device has left nothing above the PDO. Removal comes before the adapter driver's
    // unload, and the live-adapter check comes last.
    if (pdo->AttachedDevice != nullptr) {
        SendPnp(IRP_MN_REMOVE_DEVICE);
    }
    Platform::UnloadDriver(adapterDriver);
    IoDeleteDevice(pdo);
    Platform::UnloadDriver(busDriver);
    EXPECT_EQ(liveAdapters, 0);
}

NTSTATUS PortClsFixture::SendPnp(UCHAR minor, PDEVICE_CAPABILITIES capabilities)
{
    // The request goes to the top of the PDO's stack, whose reference is dropped after completion.
    // The status is preset to STATUS_NOT_SUPPORTED, so a minor that no driver handles comes back
    // with that status.
    PDEVICE_OBJECT top = IoGetAttachedDeviceReference(pdo);
    PIRP irp = IoAllocateIrp(top->StackSize, FALSE);
    irp->IoStatus.Status = STATUS_NOT_SUPPORTED;
    PIO_STACK_LOCATION next = IoGetNextIrpStackLocation(irp);
    next->MajorFunction = IRP_MJ_PNP;
    next->MinorFunction = minor;
    next->Parameters.DeviceCapabilities.Capabilities = capabilities;
    NTSTATUS status = SendAndWait(top, irp);
    ObDereferenceObject(top);
    return status;
}

NTSTATUS PortClsFixture::SendPower(UCHAR minor, POWER_STATE_TYPE type, ULONG state)
{
    PDEVICE_OBJECT top = IoGetAttachedDeviceReference(pdo);
    PIRP irp = IoAllocateIrp(top->StackSize, FALSE);
    irp->IoStatus.Status = STATUS_NOT_SUPPORTED;
    PIO_STACK_LOCATION next = IoGetNextIrpStackLocation(irp);
    next->MajorFunction = IRP_MJ_POWER;
    next->MinorFunction = minor;
    next->Parameters.Power.Type = type;
    // The ULONG is read as a device or a system state according to type.
    if (type == DevicePowerState) {
        next->Parameters.Power.State.DeviceState = DEVICE_POWER_STATE(state);
    } else {
        next->Parameters.Power.State.SystemState = SYSTEM_POWER_STATE(state);
    }
    NTSTATUS status = SendAndWait(top, irp);
    ObDereferenceObject(top);
    return status;
}

NTSTATUS PortClsFixture::SendFileRequest(UCHAR major, const wchar_t* fileName)
{
    // The file object lives on this stack, which is enough because SendAndWait returns only after
    // completion. Unlike SendPnp, the request goes straight to fdo rather than to the top of the
    // stack.
    FILE_OBJECT file = {};
    if (fileName != nullptr) {
        RtlInitUnicodeString(&file.FileName, fileName);
    }
    PIRP irp = IoAllocateIrp(fdo->StackSize, FALSE);
    PIO_STACK_LOCATION next = IoGetNextIrpStackLocation(irp);
    next->MajorFunction = major;
    next->FileObject = &file;
    return SendAndWait(fdo, irp);
}

std::vector<std::string> PortClsFixture::TakeEvents()
{
    // The swap happens under the lock, so the log is left empty and no concurrent Record is lost
    // between the copy and the clear.
    std::lock_guard<std::mutex> lock(eventsLock);
    std::vector<std::string> taken;
    taken.swap(events);
    return taken;
}

} // namespace PortClsTest
