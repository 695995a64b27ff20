// The mixer panel's context menus (menu 132): monitoring switched off while one is open, the
// all-channel commands of the switches and the sensitivity knob, and the level presets of the
// volume knobs. The controls' OnRightClick overrides live in ContextMenus.cpp.
#pragma once

#include "DrvProp3/UnitRecord.h"

#include <afxwin.h>

// The submenus of menu 132, by position.
enum ContextSubmenu : int
{
    kMenuComp = 0,
    kMenuPhase = 1,
    kMenuLoCut = 2,
    kMenuSens = 3,
    kMenuVol = 4,
};

// The platform's menu, held empty for the time of a context menu.
class CPopUpMenu : public CMenu
{
};

// Monitoring of the unit's loss is off from construction to Resume or the end of the scope, but
// only for a unit marked present when the scope begins.
class CMonitorScope
{
public:
    explicit CMonitorScope(UnitRecord* record);
    ~CMonitorScope();
    CMonitorScope(const CMonitorScope&) = delete;
    CMonitorScope& operator=(const CMonitorScope&) = delete;

    // Monitoring on again: true when the unit is still there; otherwise message 32922 is shown
    // and the caller carries out nothing.
    bool Resume();

private:
    UnitRecord* unit_ = nullptr;
    bool resumed_ = true;
};

// Shows submenu `submenu` of menu 132 5 pixels right of the cursor, owned by the control's frame
// window; answers the chosen command or 0.
UINT ShowContextMenu(CWnd* control, int submenu);

// The all-channel commands (32801/32802, 32807-32810, 33000) and the all-knob level presets
// (32831-32840) on the unit's copy and device, with their events. Answers whether the command
// was one of them.
bool RunUnitCommand(UnitRecord* record, UINT command);
