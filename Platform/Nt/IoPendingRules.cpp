// The pending rules of dispatch routines, checked as a driver verifier does: a dispatch routine
// that answers STATUS_PENDING must have marked its stack location pending (IoMarkIrpPending, in
// the routine itself or, for a request it passed down, in its completion routine), and one that
// marked it must answer STATUS_PENDING. The answer is known when the routine returns to
// IoCallDriver, the final mark when completion leaves the stack location; whichever comes
// second checks the pair. Calls are followed per IRP and stack location under one lock, so the
// IRP is read only while no completion has left that location (it cannot be freed before).
#include "Platform/Nt/IoPrivate.h"

#include <cstdio>
#include <unordered_map>
#include <vector>

namespace Platform {

namespace {

struct DispatchCall
{
    CHAR location;
    PDRIVER_OBJECT driver;
    UCHAR majorFunction;
    bool returned = false;
    NTSTATUS status = STATUS_SUCCESS;
    bool completed = false;
    bool marked = false;
};

struct Dispatches
{
    std::mutex lock;
    // A driver that skips its stack location shares it with the driver below: several calls
    // can follow one location, the innermost last.
    std::unordered_map<PIRP, std::vector<DispatchCall>> calls;
};

Dispatches& Followed()
{
    static Dispatches* dispatches = new Dispatches; // never destroyed, like the IRP registry
    return *dispatches;
}

std::string DriverName(PDRIVER_OBJECT driver)
{
    if (driver == nullptr || driver->DriverName.Buffer == nullptr) {
        return "a driver";
    }
    return IopNarrow(IopString(&driver->DriverName));
}

std::string Check(const DispatchCall& call)
{
    bool pending = call.status == STATUS_PENDING;
    if (pending == call.marked) {
        return {}; // the pair is right: no report to word
    }
    std::string who = DriverName(call.driver) + "'s dispatch routine for major function " +
                      std::to_string(int(call.majorFunction));
    if (call.status == STATUS_PENDING && !call.marked) {
        return "MarkIrpPending2: " + who +
               " returned STATUS_PENDING without marking the IRP pending (IoMarkIrpPending)";
    }
    if (call.status != STATUS_PENDING && call.marked) {
        char status[16];
        std::snprintf(status, sizeof(status), "0x%08X", unsigned(call.status));
        return "MarkIrpPending: " + who + " marked the IRP pending (IoMarkIrpPending) but returned " +
               status + "; it must return STATUS_PENDING";
    }
    return {};
}

PIO_STACK_LOCATION StackLocation(PIRP irp, CHAR location)
{
    auto stacks = reinterpret_cast<PIO_STACK_LOCATION>(reinterpret_cast<PUCHAR>(irp) + sizeof(IRP));
    return stacks + (location - 1);
}

} // namespace

void IopDispatchStarts(PIRP irp, PDEVICE_OBJECT device, UCHAR majorFunction)
{
    Dispatches& dispatches = Followed();
    std::lock_guard<std::mutex> lock(dispatches.lock);
    dispatches.calls[irp].push_back({irp->CurrentLocation, device->DriverObject, majorFunction});
}

std::string IopDispatchReturned(PIRP irp, CHAR location, NTSTATUS status)
{
    Dispatches& dispatches = Followed();
    std::lock_guard<std::mutex> lock(dispatches.lock);
    auto it = dispatches.calls.find(irp);
    if (it == dispatches.calls.end()) {
        return {}; // freed or reused meanwhile
    }
    std::vector<DispatchCall>& calls = it->second;
    for (size_t i = calls.size(); i-- > 0;) {
        DispatchCall& call = calls[i];
        if (call.location != location || call.returned) {
            continue;
        }
        call.returned = true;
        call.status = status;
        if (!call.completed && status != STATUS_PENDING) {
            // Completion has not left the location, so the IRP is alive: a mark is already final
            // for a routine that does not answer STATUS_PENDING.
            call.marked = (StackLocation(irp, location)->Control & SL_PENDING_RETURNED) != 0;
            if (!call.marked) {
                return {}; // checked again when completion leaves the location
            }
            call.completed = true;
        }
        if (!call.completed) {
            return {};
        }
        std::string report = Check(call);
        calls.erase(calls.begin() + std::ptrdiff_t(i));
        if (calls.empty()) {
            dispatches.calls.erase(it);
        }
        return report;
    }
    return {};
}

std::string IopStackLocationCompleted(PIRP irp, CHAR location, bool marked)
{
    Dispatches& dispatches = Followed();
    std::lock_guard<std::mutex> lock(dispatches.lock);
    auto it = dispatches.calls.find(irp);
    if (it == dispatches.calls.end()) {
        return {};
    }
    std::string report;
    std::vector<DispatchCall>& calls = it->second;
    for (size_t i = calls.size(); i-- > 0;) {
        DispatchCall& call = calls[i];
        if (call.location != location || call.completed) {
            continue;
        }
        call.completed = true;
        call.marked = marked;
        if (call.returned) {
            if (report.empty()) {
                report = Check(call);
            }
            calls.erase(calls.begin() + std::ptrdiff_t(i));
        }
    }
    if (calls.empty()) {
        dispatches.calls.erase(it);
    }
    return report;
}

void IopForgetDispatches(PIRP irp)
{
    Dispatches& dispatches = Followed();
    std::lock_guard<std::mutex> lock(dispatches.lock);
    dispatches.calls.erase(irp);
}

} // namespace Platform
