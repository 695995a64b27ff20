// Context menus of the mixer panel's controls: the monitoring scope, menu 132 at the cursor, the
// commands for all channels and the level presets, and the controls' OnRightClick.
#include "DrvProp3/ContextMenus.h"

#include "DrvProp3/DeviceThread.h"
#include "DrvProp3/MixerSwitches.h"
#include "DrvProp3/PanelMessages.h"
#include "DrvProp3/VolumeKnobs.h"
#include "DrvProp3/VolumeTaper.h"
#include "DrvProp3/resource.h"

namespace {

constexpr int kMenuOffsetX = 5;
constexpr UINT kPresetCount = kSnapGains;

// Sets one switch of both channels in the copy and at the device.
void SetBothChannels(UnitRecord* record, uint32_t ChannelParams::*field, ULONG command, ULONG on)
{
    for (ULONG channel = 0; channel < 2; ++channel) {
        record->state.channels[channel].*field = on;
        (void)UnitParam(record->devicePath, command, channel, on);
    }
}

} // namespace

CMonitorScope::CMonitorScope(UnitRecord* record)
{
    if (record != nullptr && record->present != 0 && record->owner != nullptr) {
        unit_ = record;
        resumed_ = false;
        record->owner->SetMonitoring(record, 0);
    }
}

CMonitorScope::~CMonitorScope()
{
    if (!resumed_) {
        resumed_ = true;
        unit_->owner->SetMonitoring(unit_, 1);
    }
}

bool CMonitorScope::Resume()
{
    if (resumed_) {
        return true;
    }
    resumed_ = true;
    if (unit_->owner->SetMonitoring(unit_, 1) == 0) {
        AfxMessageBox(IDS_DISCONNECTED, MB_OK);
        return false;
    }
    return true;
}

UINT ShowContextMenu(CWnd* control, int submenu)
{
    CPopUpMenu menu;
    if (!menu.LoadMenu(IDR_MENU_CONTEXT)) {
        return 0;
    }
    UINT chosen = 0;
    CMenu* popup = menu.GetSubMenu(submenu);
    POINT cursor = {0, 0};
    ::GetCursorPos(&cursor);
    // The owner is the control's frame window; a control outside any frame uses its top-level
    // window (a popup menu needs an owner).
    CWnd* owner = control->GetParentFrame();
    if (owner == nullptr) {
        owner = control->GetTopLevelParent();
    }
    if (popup != nullptr && owner != nullptr) {
        chosen = static_cast<UINT>(
            popup->TrackPopupMenu(TPM_LEFTALIGN | TPM_RIGHTBUTTON | TPM_NONOTIFY | TPM_RETURNCMD,
                                  cursor.x + kMenuOffsetX, cursor.y, owner));
    }
    menu.DestroyMenu();
    return chosen;
}

bool RunUnitCommand(UnitRecord* record, UINT command)
{
    if (record == nullptr) {
        return false;
    }
    switch (command) {
    case ID_COMP_ON_ALL:
    case ID_COMP_OFF_ALL:
        SetBothChannels(record, &ChannelParams::compOn, PARAM_SET_COMP, command == ID_COMP_ON_ALL ? 1 : 0);
        FireEvent(record->eventLists, EV_COMP);
        return true;
    case ID_PHASE_ON_ALL:
    case ID_PHASE_OFF_ALL:
        SetBothChannels(record, &ChannelParams::phase, PARAM_SET_PHASE, command == ID_PHASE_ON_ALL ? 1 : 0);
        FireEvent(record->eventLists, EV_PREAMP);
        return true;
    case ID_LOCUT_ON_ALL:
    case ID_LOCUT_OFF_ALL:
        SetBothChannels(record, &ChannelParams::loCut, PARAM_SET_LO_CUT, command == ID_LOCUT_ON_ALL ? 1 : 0);
        FireEvent(record->eventLists, EV_PREAMP);
        return true;
    case ID_SENS_MIN_ALL:
        SetBothChannels(record, &ChannelParams::sens, PARAM_SET_SENS, 0);
        FireEvent(record->eventLists, EV_PREAMP);
        return true;
    default:
        break;
    }
    if (command >= ID_VOL_ALL_FIRST && command < ID_VOL_ALL_FIRST + kPresetCount) {
        auto gain = static_cast<ULONG>(SnapGainAt(static_cast<int>(command - ID_VOL_ALL_FIRST)));
        for (ULONG level = 0; level < kMixerLevels; ++level) {
            record->state.mixerLevel[level] = gain;
            (void)UnitParam(record->devicePath, PARAM_SET_MIXER_LEVEL, 0, 0, level, gain);
        }
        FireEvent(record->eventLists, EV_MIX_LEVEL);
        return true;
    }
    return false;
}

// ---- The controls' right clicks ----

namespace {

// The menu in one scope; the chosen command carried out while the unit is still there.
void SwitchMenu(CWnd* control, UnitRecord* record, int submenu)
{
    // Monitoring on again may bring the loss of the last unit, and the stage gives the panel up.
    CPanelHold hold(control);
    CMonitorScope scope(record);
    UINT chosen = ShowContextMenu(control, submenu);
    if (chosen != 0 && scope.Resume()) {
        RunUnitCommand(record, chosen);
    }
}

} // namespace

void CBtnPreComp::OnRightClick()
{
    SwitchMenu(this, unit, kMenuComp);
}

void CBtnPrePhase::OnRightClick()
{
    SwitchMenu(this, unit, kMenuPhase);
}

void CBtnPreLoCut::OnRightClick()
{
    SwitchMenu(this, unit, kMenuLoCut);
}

void CBtnPreSens::OnRightClick()
{
    SwitchMenu(this, unit, kMenuSens);
}

void CBtnVol::OnRightClick()
{
    CPanelHold hold(this);
    {
        // The unit is checked first: a unit gone meanwhile gets the message and no menu.
        CMonitorScope check(unit);
        if (!check.Resume()) {
            return;
        }
    }
    CMonitorScope scope(unit);
    UINT chosen = ShowContextMenu(this, kMenuVol);
    if (chosen == 0 || !scope.Resume()) {
        return;
    }
    if (chosen >= ID_VOL_FIRST && chosen < ID_VOL_FIRST + kPresetCount) {
        ApplyPreset(SnapGainAt(static_cast<int>(chosen - ID_VOL_FIRST)));
    } else {
        RunUnitCommand(unit, chosen);
    }
}

void CBtnVol::ApplyPreset(LONG gain)
{
    if (value == gain) {
        return;
    }
    value = gain;
    if (!dragging) {
        position = Clamp(ValueToPos(gain));
        SetFrame(FrameOf(position));
    }
    SendValue();
}
