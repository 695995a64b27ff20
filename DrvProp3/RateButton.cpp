// The sample-rate button and its popup: each rate of the list asked with IOCTL_CLOCK_CAN_RATE,
// the allowed ones listed as "%6d Hz" with the running rate checked, the choice set with
// UnitSetRate. The unit's monitoring stays on: the popup changes nothing of the panel.
#include "DrvProp3/RateButton.h"

#include "DrvProp3/ContextMenus.h"
#include "DrvProp3/resource.h"
#include "Shared/ControlCodes.h"
#include "Shared/ControlRecords.h"

IMPLEMENT_DYNAMIC(CBtnMenu, CBtnBmp)
BEGIN_MESSAGE_MAP(CBtnMenu, CBtnBmp)
END_MESSAGE_MAP()

IMPLEMENT_DYNAMIC(CBtnFreq, CBtnMenu)
BEGIN_MESSAGE_MAP(CBtnFreq, CBtnMenu)
END_MESSAGE_MAP()

// 88200 Hz is not on the list: the popup never offers it.
const LONG CBtnFreq::kRateList[CBtnFreq::kRates] = {44100, 48000, 96000, 192000};

CBtnFreq::CBtnFreq()
{
    stageMask = EventBit(EV_UNIT_BOUND);
}

BOOL CBtnFreq::CreateRateButton(CWnd* parentWindow, POINT at, CBmpClip* buttonClip, UINT id,
                                UnitRecord* record, const UnitPathEntry* paths)
{
    unitPaths = paths;
    BindUnit(record);
    return CreateAt(parentWindow, at, buttonClip, id, TRUE);
}

void CBtnFreq::OnClick()
{
    // Monitoring stays on: the popup's loop may see the last unit go and the panel given up.
    CPanelHold hold(this);
    const UnitPathEntry* entry = PathEntryOf(unitPaths, unit);
    if (entry == nullptr) {
        return;
    }
    CPopUpMenu menu;
    if (!menu.CreatePopupMenu()) {
        return;
    }
    LONG current = UnitGetRate(entry);
    for (int i = 0; i < kRates; ++i) {
        RateRequest request = {0, static_cast<uint32_t>(kRateList[i]), 0};
        if (!UnitIoctl(entry->devicePath, IOCTL_CLOCK_CAN_RATE, &request, sizeof(request)) ||
            request.rateFlag == 0) {
            continue;
        }
        CString text;
        text.Format(L"%6d Hz", static_cast<int>(kRateList[i]));
        UINT flags = MF_STRING | (kRateList[i] == current ? MF_CHECKED : MF_UNCHECKED);
        menu.AppendMenu(flags, ID_RATE_FIRST + static_cast<UINT>(i), text);
    }
    // Below the button: its point (0, one cell's height) on the screen.
    POINT at = {0, clip != nullptr ? clip->cellSize.cy : 0};
    ClientToScreen(&at);
    UINT chosen = static_cast<UINT>(menu.TrackPopupMenu(TPM_LEFTALIGN | TPM_RETURNCMD, at.x, at.y, this));
    menu.DestroyMenu();
    if (chosen < ID_RATE_FIRST || chosen >= ID_RATE_FIRST + kRates) {
        return;
    }
    // The popup's loop may have moved the panel to another unit (the button follows it): the
    // choice goes to the unit shown when it is made, and to none when none is left.
    entry = PathEntryOf(unitPaths, unit);
    if (entry != nullptr) {
        (void)UnitSetRate(entry, kRateList[chosen - ID_RATE_FIRST]);
    }
}
