// A small WDM function driver for the Plug and Play tests: it attaches to each unit's physical
// device object, owns the unit's power policy (device power IRPs requested for system power
// changes) and records every request it sees, with the IRQL it came at.
#pragma once

#include "Platform/Nt/Kernel.h"

#include <map>
#include <mutex>
#include <set>
#include <string>
#include <vector>

namespace PnpTest {

struct DriverLog
{
    std::mutex lock;
    std::vector<std::string> events;
    // Requests that reached the driver above PASSIVE_LEVEL.
    std::vector<std::string> wrongIrql;

    // What the driver is told to refuse, by the unit's number (1, 2, ... in order of AddDevice).
    std::set<int> refuseQueryRemove;
    std::set<int> refuseQueryStop;
    std::set<int> refuseQueryPower;
    std::set<int> failStart;
    std::set<int> failAddDevice;
    // Units whose device AddDevice leaves with DO_DEVICE_INITIALIZING set (a driver's slip).
    std::set<int> keepInitializing;
    // The number AddDevice gave the stack on each physical device object.
    std::map<PDEVICE_OBJECT, int> numberByPdo;

    void Add(const std::string& event);
    std::vector<std::string> Take();
};

DriverLog& Log();
// Clears the log and every refusal; the next AddDevice gets number 1.
void ResetDriver();

NTSTATUS DriverEntry(PDRIVER_OBJECT driver, PUNICODE_STRING registryPath);

// The number the driver gave the device on `pdo` (0: none).
int NumberOf(PDEVICE_OBJECT pdo);
// The name of unit `number`'s device ("\Device\PnpTest<number>").
std::u16string DeviceName(int number);

} // namespace PnpTest
