// Reading, converting and resting the unit's levels, and switching its level reports.
#include "DrvProp3/MeterManager.h"

#include "DrvProp3/DeviceThread.h"
#include "Shared/ControlCodes.h"

#include <math.h>
#include <string.h>

// Returns FALSE without sending for a null record; otherwise the requested state is kept in the
// record before UnitParam, so the record holds it even when the send fails.
BOOL SetMetering(UnitRecord* record, ULONG on)
{
    if (record == nullptr) {
        return FALSE;
    }
    record->levelRequest.meteringOn = on;
    return UnitParam(record->devicePath, PARAM_SET_METERING, on);
}

double MeterReadingDb(LONG reading)
{
    // 16383 gives 0 dB, 8192 about -6.02 dB and 1 about -84.3 dB; 0 takes the floor of -96 dB in
    // place of log10(0).
    return reading != 0 ? 20.0 * log10(static_cast<double>(reading) / 16383.0) : kMeterFloorDb;
}

CDevLvMtrMgr::CDevLvMtrMgr()
{
    unitMask = EventBit(EV_LEVELS);
    stageMask = EventBit(EV_UNIT_BOUND) | EventBit(EV_TICK);
    InitLevels();
    RestLevels();
    quietMs = 0;
}

void CDevLvMtrMgr::InitLevels()
{
    for (int i = 0; i < kMeterChannels; ++i) {
        // Channels from METER_GR_1 on, that is 6 and 7, rest at 0 dB; the six others rest at the
        // floor.
        channels[i].restsAtZero = i >= METER_GR_1 ? 1 : 0;
        channels[i].levelDb = channels[i].restsAtZero ? 0.0 : kMeterFloorDb;
    }
}

void CDevLvMtrMgr::RestLevels()
{
    for (Channel& c : channels) {
        c.levelDb = c.restsAtZero ? 0.0 : kMeterFloorDb;
    }
}

void CDevLvMtrMgr::TickNoData()
{
    if (unit == nullptr || meteringEnabled != 1) {
        return;
    }
    // Each tick counts 30 ms, so the 17th tick without a reading reaches 510 and rests the levels.
    quietMs += 30;
    if (quietMs > 500) {
        RestLevels();
        quietMs = 0;
    }
}

void CDevLvMtrMgr::ReadLevels()
{
    if (unit == nullptr || meteringEnabled == 0) {
        return;
    }
    // Any read, even a failed one, restarts the quiet count.
    quietMs = 0;
    DeviceParamLevelsReply& request = unit->levelRequest;
    request.request.command = PARAM_READ_LEVELS;
    request.request.param1 = 0;
    request.request.param2 = 0;
    request.request.param3 = 0;
    request.request.param4 = 0;
    request.request.reserved1 = 0;
    // A failed request leaves the previous reply, which converts to the same levels.
    (void)UnitIoctl(unit->devicePath, IOCTL_PARAM_REQUEST, &request, sizeof(request));
    for (int i = 0; i < kMeterChannels; ++i) {
        double db = MeterReadingDb(static_cast<LONG>(request.levels.level[i]));
        if (db != channels[i].levelDb) {
            channels[i].levelDb = db;
        }
    }
}

BOOL CDevLvMtrMgr::MeteringOn()
{
    return unit != nullptr ? SetMetering(unit, 1) : FALSE;
}

void CDevLvMtrMgr::MeteringOff()
{
    if (unit != nullptr) {
        SetMetering(unit, 0);
    }
}

double CDevLvMtrMgr::GetLevel(int channel)
{
    return channel >= 0 && channel < kMeterChannels ? channels[channel].levelDb : kMeterFloorDb;
}

bool CDevLvMtrMgr::BindManager(UnitRecord* record)
{
    UnbindManager();
    BindUnit(record);
    // MeteringOn is only reached with a unit, so meteringEnabled is 1 just when a unit is bound
    // and its reports were switched on.
    meteringEnabled = unit != nullptr && MeteringOn() == TRUE ? 1 : 0;
    return meteringEnabled == 1;
}

void CDevLvMtrMgr::UnbindManager()
{
    if (unit != nullptr) {
        MeteringOff();
    }
    LeaveAll();
    unit = nullptr;
    meteringEnabled = 0;
    RestLevels();
    quietMs = 0;
}

void CDevLvMtrMgr::OnUnitBound()
{
    // Reports go off on the old unit before the rebind, and the levels rest so none of the old
    // unit's levels stay shown.
    MeteringOff();
    RestLevels();
    quietMs = 0;
    RebindToCurrentUnit();
    // A failure here is ignored: meteringEnabled keeps what the panel's binding found.
    (void)MeteringOn();
    // Fetches the new unit's levels at once; does nothing while meteringEnabled is 0.
    ReadLevels();
}
