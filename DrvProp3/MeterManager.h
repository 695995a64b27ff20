// The meter manager of a panel: switches the unit's level reports on while the panel is bound,
// reads the eight levels whenever the unit reports new ones, converts them to dB, and lets them
// fall to rest after 510 ms without a reading.
#pragma once

#include "DrvProp3/UnitRecord.h"

enum MeterChannel
{
    METER_PREAMP_1 = 0,
    METER_PREAMP_2 = 1,
    METER_COMP_OUT_1 = 2,
    METER_COMP_OUT_2 = 3,
    METER_MIX_OUT_1 = 4,
    METER_MIX_OUT_2 = 5,
    METER_GR_1 = 6,
    METER_GR_2 = 7,
};
constexpr int kMeterChannels = 8;
constexpr double kMeterFloorDb = -96.0;

// Switches the unit's level reports on or off (SET_METERING), keeping the state in the record.
BOOL SetMetering(UnitRecord* record, ULONG on);
// A reading of the driver (16383 is 0 dB) in dB; 0 gives the floor.
double MeterReadingDb(LONG reading);

class CLvMtrMgr : public CEvEntry, public CCplDef
{
protected:
    CLvMtrMgr() = default;
    ~CLvMtrMgr() = default;
};

class CDevLvMtrMgrBase : public CLvMtrMgr
{
protected:
    CDevLvMtrMgrBase() = default;
    ~CDevLvMtrMgrBase() = default;
};

class CDevLvMtrMgr : public CDevLvMtrMgrBase
{
public:
    CDevLvMtrMgr();
    ~CDevLvMtrMgr() { UnbindManager(); }
    CDevLvMtrMgr(const CDevLvMtrMgr&) = delete;
    CDevLvMtrMgr& operator=(const CDevLvMtrMgr&) = delete;

    void OnUnitBound() override;
    void OnTick() override { TickNoData(); }
    void OnLevels() override { ReadLevels(); }

    virtual void TickNoData();
    virtual void InitLevels();
    virtual void RestLevels();
    virtual void ReadLevels();
    virtual BOOL MeteringOn();
    virtual void MeteringOff();
    virtual double GetLevel(int channel);

    // Binds to the panel's unit and switches metering on; false (metering stays disabled) when
    // there is no unit or the switch failed.
    bool BindManager(UnitRecord* record);
    // Switches metering off, leaves every list and rests the levels.
    void UnbindManager();

    struct Channel
    {
        double levelDb;
        ULONG restsAtZero;
    };

    ULONG meteringEnabled = 0;
    LONG quietMs = 0;
    Channel channels[kMeterChannels] = {};
};
