// The mixer panel's construction of its controls, their destruction, the rebinding to another
// unit and its commands.
#include "DrvProp3/CplPanel.h"

#include "DrvProp3/DevSettingDlg.h"
#include "DrvProp3/DeviceThread.h"
#include "DrvProp3/resource.h"
#include "Shared/ControlCodes.h"

#include <string.h>

IMPLEMENT_DYNCREATE(CCplPnl, CCplPnlWnd)
BEGIN_MESSAGE_MAP(CCplPnl, CCplPnlWnd)
ON_MESSAGE(WM_RATE_WARNING, OnRateWarning)
ON_COMMAND(ID_PANEL_METERING_ON, OnMeteringOn)
ON_COMMAND(ID_PANEL_METERING_OFF, OnMeteringOff)
ON_COMMAND(ID_PANEL_WRITE_ALL, OnWriteAll)
ON_COMMAND(ID_PANEL_REQUEST_DUMP, OnRequestDump)
ON_COMMAND(ID_DEVICE_SETTINGS, OnDeviceSettings)
END_MESSAGE_MAP()

namespace {

struct MeterRow
{
    ULONG channel;
    RECT rect;
    LONG topZone;
    LONG bottomZone;
};

// The fourteen meters in creation order: six level bars, four lamps at -2 dB, two at 0 dB, two
// gain-reduction bars.
const MeterRow kMeterRows[CCplPnl::kMeters] = {
    {0, {117, 56, 124, 129}, 4, 5},  {1, {117, 236, 124, 309}, 4, 5}, {2, {443, 56, 450, 129}, 4, 5},
    {3, {443, 236, 450, 309}, 4, 5}, {4, {507, 75, 514, 162}, 3, 4},  {5, {539, 75, 546, 162}, 3, 4},
    {0, {117, 48, 124, 53}, 0, 0},   {1, {117, 228, 124, 233}, 0, 0}, {2, {443, 48, 450, 53}, 0, 0},
    {3, {443, 228, 450, 233}, 0, 0}, {4, {507, 66, 514, 71}, 0, 0},   {5, {539, 66, 546, 71}, 0, 0},
    {6, {243, 56, 250, 129}, 4, 5},  {7, {243, 236, 250, 309}, 4, 5},
};

// Shifts a rectangle down by dy without changing its size; for channel 1 (dy 180) the curve
// rectangle {302,52,373,123} becomes {302,232,373,303}.
RECT Below(RECT r, int dy)
{
    return {r.left, r.top + dy, r.right, r.bottom + dy};
}

// Skips windows that were never created, so DestroyControls can run after a build that stopped
// partway.
void DestroyIfCreated(CWnd& window)
{
    if (window.m_hWnd != nullptr) {
        window.DestroyWindow();
    }
}

} // namespace

// i must be 0 to 5, with no range check. The order gate, threshold, ratio, attack, release, gain
// decides each knob's id and its x position (180 + 50·i) in CreateCompStrip.
CBarCompBase* CompStrip::Knob(int i)
{
    CBarCompBase* knobs[6] = {&gate, &threshold, &ratio, &attack, &release, &gain};
    return knobs[i];
}

// Maps a creation index to its array: 0-5 level bars, 6-9 the -2 dB lamps, 10-11 the 0 dB lamps,
// 12-13 the gain bars. For example, i = 11 gives lamps0[1]. Indexes above 13 are not checked.
CMeter* CCplPnl::Meter(int i)
{
    if (i < 6) {
        return &levelBars[i];
    }
    if (i < 10) {
        return &lampsM2[i - 6];
    }
    if (i < 12) {
        return &lamps0[i - 10];
    }
    return &gainBars[i - 12];
}

// Takes four consecutive ids and stops at the first control that fails. On failure, id stays
// advanced past the ids already used. The channel repeats 180 pixels lower, so channel 1's
// sensitivity knob sits at (104, 334).
bool CCplPnl::CreatePreAmpStrip(ULONG channel, UINT& id)
{
    PreAmpStrip& s = preAmp[channel];
    int dy = kChannelOffsetY * static_cast<int>(channel);
    if (!s.loCut.CreateSwitch(this, POINT{64, 65 + dy}, &images.clips[0], id++, channel, unit) ||
        !s.phase.CreateSwitch(this, POINT{64, 120 + dy}, &images.clips[0], id++, channel, unit) ||
        !s.sens.CreateKnob(this, POINT{104, 154 + dy}, &images, id++, channel, EventBit(EV_PREAMP), unit) ||
        !s.sensBox.CreateBox(this, RECT{53, 164 + dy, 97, 177 + dy}, id++, channel, unit)) {
        return false;
    }
    return true;
}

// Takes eight ids in order: the switch, the six knobs, then the curve display.
bool CCplPnl::CreateCompStrip(ULONG channel, UINT& id)
{
    CompStrip& s = compStrip[channel];
    int dy = kChannelOffsetY * static_cast<int>(channel);
    if (!s.comp.CreateSwitch(this, POINT{184, 65 + dy}, &images.clips[1], id++, channel, unit)) {
        return false;
    }
    for (int k = 0; k < 6; ++k) {
        if (!s.Knob(k)->CreateKnob(this, POINT{180 + 50 * k, 154 + dy}, &images, id++, channel, unit)) {
            return false;
        }
    }
    return s.curve.CreateCurve(unit, channel, this, Below(RECT{302, 52, 373, 123}, dy), &curveImages, id++) ==
           TRUE;
}

// Each row of kMeterRows gives one meter its channel, rectangle and next id. The zone values are
// copied only into level and gain bars; the lamps' zeros are unused.
bool CCplPnl::CreateMeters(UINT& id)
{
    for (int i = 0; i < kMeters; ++i) {
        const MeterRow& row = kMeterRows[i];
        CBmpObj* image;
        // Rows 0-3 use the channel clip and 4-5 the mix clip. Rows 6-11 are lamps, and 12-13 are
        // gain reduction.
        if (i < 4) {
            image = &meterClips.channel;
        } else if (i < 6) {
            image = &meterClips.mix;
        } else if (i < 12) {
            image = &meterClips.lamp;
        } else {
            image = &meterClips.gainRed;
        }
        if (i < 6) {
            levelBars[i].topZone = row.topZone;
            levelBars[i].bottomZone = row.bottomZone;
        } else if (i >= 12) {
            gainBars[i - 12].topZone = row.topZone;
            gainBars[i - 12].bottomZone = row.bottomZone;
        }
        if (!Meter(i)->CreateMeter(unit, image, &meterManager, row.channel, this, id++, row.rect)) {
            return false;
        }
    }
    return true;
}

bool CCplPnl::CreateAll()
{
    // Controls take ids upward from one above the panel's own id, in the order built here. The two
    // status displays take none, so reordering these steps renumbers every later control.
    UINT id = GetId() + 1;
    if (!images.LoadImages() || !curveImages.Load()) {
        return false;
    }
    if (!autoSens.CreateSwitch(this, POINT{64, 196}, &images.clips[0], id++, unit)) {
        return false;
    }
    for (ULONG channel = 0; channel < 2; ++channel) {
        if (!CreatePreAmpStrip(channel, id)) {
            return false;
        }
    }
    if (!link.CreateSwitch(this, POINT{184, 196}, &images.clips[0], id++, unit)) {
        return false;
    }
    for (ULONG channel = 0; channel < 2; ++channel) {
        if (!CreateCompStrip(channel, id)) {
            return false;
        }
    }
    for (ULONG level = 0; level < 3; ++level) {
        POINT at = {511, 216 + kMixerKnobSpacingY * static_cast<int>(level)};
        if (!mixer[level].CreateKnob(this, at, &images, id++, level, EventBit(EV_CHANGE_BIT1), unit)) {
            return false;
        }
    }
    if (!CreateStatusDisplay(&rateDisplay, unit, unitPaths, this, POINT{92, 385}, &images.clips[3]) ||
        !CreateStatusDisplay(&clockDisplay, unit, unitPaths, this, POINT{232, 385}, &images.clips[4])) {
        return false;
    }
    if (!rateButton.CreateRateButton(this, POINT{162, 384}, &images.clips[2], id++, unit, unitPaths)) {
        return false;
    }
    valueTip.BindUnit(unit);
    // A tip window that already exists counts as a failure, as does a failed creation.
    if (valueTip.m_hWnd != nullptr || !valueTip.CreateTip(this, id++)) {
        return false;
    }
    // The manager is bound before the meters are built, because each meter is created with a
    // pointer to it.
    if (!meterManager.BindManager(unit) || !LoadMeterImages(&meterClips) || !CreateMeters(id)) {
        return false;
    }
    // Bound a second time: the device sees metering on, off and on again.
    return meterManager.BindManager(unit);
}

// Any failed step undoes the whole partial build, so the panel holds either every control or none.
BOOL CCplPnl::CreateControls()
{
    if (CreateAll()) {
        return TRUE;
    }
    DestroyControls();
    return FALSE;
}

void CCplPnl::DrawOverlay(HDC dc)
{
    DrawStatusCell(&rateDisplay, dc);
    DrawStatusCell(&clockDisplay, dc);
}

// The panel leaves its event lists before its controls go.
void CCplPnl::OnDestroying()
{
    LeaveAll();
    DestroyControls();
}

// Must work after a full or a partial build. Windows are destroyed only if created, and clips only
// if not null.
void CCplPnl::DestroyControls()
{
    images.DestroyAll();
    curveImages.Free();
    DestroyIfCreated(autoSens);
    for (PreAmpStrip& s : preAmp) {
        DestroyIfCreated(s.loCut);
        DestroyIfCreated(s.phase);
        DestroyIfCreated(s.sens);
        s.sensBox.DestroyBox();
    }
    DestroyIfCreated(link);
    for (CompStrip& s : compStrip) {
        DestroyIfCreated(s.comp);
        for (int k = 0; k < 6; ++k) {
            DestroyIfCreated(*s.Knob(k));
        }
        s.curve.DestroyCurve();
    }
    for (CBtnVol& knob : mixer) {
        DestroyIfCreated(knob);
    }
    rateDisplay.Release();
    clockDisplay.Release();
    DestroyIfCreated(rateButton);
    rateButton.LeaveAll();
    DestroyIfCreated(valueTip);
    valueTip.LeaveAll();
    meterManager.UnbindManager();
    for (CBmpClip* clip : {&meterClips.channel, &meterClips.mix, &meterClips.gainRed, &meterClips.lamp}) {
        if (!clip->IsNull()) {
            clip->Destroy();
        }
    }
    for (int i = 0; i < kMeters; ++i) {
        // A meter's window goes with it, so a failed build leaves no control behind.
        Meter(i)->Destroy();
        Meter(i)->DetachMeter();
    }
}

// A null record is refused. The same unit returns TRUE without an event. A new unit is bound, then
// EV_UNIT_BOUND goes to its owner's stage lists, so the knobs rebind, drop any drag and refresh.
BOOL CCplPnl::SetDevice(UnitRecord* record)
{
    if (record == nullptr) {
        return FALSE;
    }
    if (record == unit) {
        return TRUE;
    }
    BindUnit(record);
    if (record->owner != nullptr) {
        FireEvent(record->owner->stageLists, EV_UNIT_BOUND);
    }
    return TRUE;
}

// Warnings from a panel whose unit is no longer the owner's current record are dropped.
LRESULT CCplPnl::OnRateWarning(WPARAM, LPARAM)
{
    // Only the panel of the current unit hands the warning on.
    if (unit != nullptr && unit->owner != nullptr && unit->owner->CurrentRecord() == unit) {
        CWnd* parent = GetParent();
        if (parent != nullptr) {
            parent->PostMessage(WM_RATE_WARNING, 0, 0);
        }
    }
    return 0;
}

void CCplPnl::OnMeteringOn()
{
    SetMetering(unit, 1);
}

void CCplPnl::OnMeteringOff()
{
    SetMetering(unit, 0);
}

// Sends the unit's whole copy with PARAM_WRITE_ALL. The request's result is ignored. The block is
// freed once the call returns, and nothing happens without a unit or memory.
void CCplPnl::OnWriteAll()
{
    if (unit == nullptr) {
        return;
    }
    // The driver reads the block at the request's address, so it travels in a global block of
    // the process as every request buffer does.
    void* block = GlobalAlloc(GMEM_FIXED, sizeof(DeviceStateBlock));
    if (block == nullptr) {
        return;
    }
    memcpy(block, &unit->state, sizeof(DeviceStateBlock));
    (void)UnitParam(unit->devicePath, PARAM_WRITE_ALL, 0, 0, 0, 0,
                    static_cast<ULONG64>(reinterpret_cast<ULONG_PTR>(block)));
    GlobalFree(block);
}

void CCplPnl::OnDeviceSettings()
{
    // The dialog's loop may see the unit go and the stage give this panel up.
    CPanelHold hold(this);
    CDlgDevSetting dialog(unit, this);
    dialog.DoModal();
}

// Without a unit the command does nothing. The request's result is ignored.
void CCplPnl::OnRequestDump()
{
    if (unit != nullptr) {
        (void)UnitParam(unit->devicePath, PARAM_REQUEST_DUMP);
    }
}
