// The mixer panel: every control of one unit laid out on its background (PNG 281) with
// consecutive ids from the panel's own, bound to the unit and rebound with SetDevice, with the
// meter manager and the fourteen meters, and the panel's few commands.
#pragma once

#include "DrvProp3/CompCurve.h"
#include "DrvProp3/CompKnobs.h"
#include "DrvProp3/LevelMeters.h"
#include "DrvProp3/MixerSwitches.h"
#include "DrvProp3/RateButton.h"
#include "DrvProp3/SensEdit.h"
#include "DrvProp3/StatusDisplays.h"
#include "DrvProp3/ValueTip.h"
#include "DrvProp3/VolumeKnobs.h"
#include "DrvProp3/WindowLayer.h"

// The panel's commands that no menu carries.
constexpr UINT ID_PANEL_METERING_ON = 32969;
constexpr UINT ID_PANEL_METERING_OFF = 32970;
constexpr UINT ID_PANEL_WRITE_ALL = 33001;
constexpr UINT ID_PANEL_REQUEST_DUMP = 33004;

// Where the controls lie (panel client pixels, channel 0) and how the strips repeat.
constexpr int kChannelOffsetY = 180;
constexpr int kMixerKnobSpacingY = 55;

struct PreAmpStrip
{
    CBtnPreLoCut loCut;
    CBtnPrePhase phase;
    CBtnPreSens sens;
    CValPreSens sensBox;
};

struct CompStrip
{
    CBtnPreComp comp;
    CBarCompGate gate;
    CBarCompThres threshold;
    CBarCompRatio ratio;
    CBarCompAtk attack;
    CBarCompRel release;
    CBarCompGain gain;
    CDispCmp curve;

    // The six knobs in creation order.
    CBarCompBase* Knob(int i);
};

class CCplPnl : public CCplPnlWnd, public CCplDef, public CEvEntry
{
    DECLARE_DYNCREATE(CCplPnl)
public:
    static constexpr int kMeters = 14;

    UINT GetBackgroundId() override { return 281; }
    void AttachUnit(UnitRecord* record) override { BindUnit(record); }
    BOOL CreateControls() override;
    void DrawOverlay(HDC dc) override;
    void OnDestroying() override;
    void DestroyControls() override;
    BOOL SetDevice(UnitRecord* record) override;
    UINT GetMenuId() override { return 128; }

    // The meter of creation order i (0-13).
    CMeter* Meter(int i);

    CRsVrRR images;
    CRsCmp curveImages;
    CBtnASens autoSens;
    PreAmpStrip preAmp[2];
    CBtnPreLink link;
    CompStrip compStrip[2];
    CBtnVol mixer[3];
    CDispFreq rateDisplay;
    CDispClk clockDisplay;
    CBtnFreq rateButton;
    CValTip valueTip;
    CDevLvMtrMgr meterManager;
    MeterClips meterClips;
    CLvlMtr levelBars[6];
    CPeakMtrM2dB lampsM2[4];
    CPeakMtr0dB lamps0[2];
    CGrMtr gainBars[2];

    LRESULT OnRateWarning(WPARAM wParam, LPARAM lParam);
    void OnMeteringOn();
    void OnMeteringOff();
    void OnWriteAll();
    void OnRequestDump();
    // Runs the Device Settings dialog for the panel's unit.
    void OnDeviceSettings();

private:
    bool CreateAll();
    bool CreatePreAmpStrip(ULONG channel, UINT& id);
    bool CreateCompStrip(ULONG channel, UINT& id);
    bool CreateMeters(UINT& id);

    DECLARE_MESSAGE_MAP()
};
