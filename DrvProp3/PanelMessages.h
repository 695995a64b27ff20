// The panel's own window messages and the numbers of its 29 events.
#pragma once

#include <windows.h>

// Private window messages (relative to WM_APP).
constexpr UINT WM_UNIT_EVENT = WM_APP + 100;     // device thread -> stage: units were signalled
constexpr UINT WM_PANEL_WHEEL = WM_APP + 200;    // frame -> panel -> control under the cursor
constexpr UINT WM_SAVE_PLACEMENT = WM_APP + 400; // stage -> frame (sent)
constexpr UINT WM_RATE_WARNING = WM_APP + 500;   // rate display -> panel -> stage
constexpr UINT WM_PANEL_RELEASED = WM_APP + 600; // panel -> stage: a panel given up was let go

// Event ids: 0 to 3 are fired on the stage lists, 5 to 28 on the lists of one unit.
enum PanelEvent : int
{
    EV_UNIT_LIST_CHANGED = 0,
    EV_CURRENT_UNIT_CHANGED = 1,
    EV_UNIT_BOUND = 2,
    EV_TICK = 3,
    EV_RESERVED_4 = 4,
    EV_DIGITAL_OUT = 5,
    EV_CHANGE_BIT15 = 6,
    EV_CHANGE_BIT12 = 7,
    EV_CHANGE_BIT17 = 8,
    EV_CHANGE_BIT14 = 9,
    EV_MIX_LEVEL = 10,
    EV_STATE_LOADED = 11,
    EV_VALUE_TIP = 12,
    EV_CHANGE_BIT0 = 13,
    EV_CHANGE_BIT1 = 14,
    EV_ALL_PARAMS = 15,
    EV_RESERVED_16 = 16,
    EV_LEVELS = 17,
    EV_CHANGE_BIT4 = 18,
    EV_CHANGE_BIT5 = 19,
    EV_SYSTEM = 20,
    EV_CHANGE_BIT8 = 21,
    EV_COMP = 22,
    EV_PREAMP = 23,
    EV_CHANGE_BIT11 = 24,
    EV_CHANGE_BIT13 = 25,
    EV_CHANGE_BIT16 = 26,
    EV_CHANGE_BIT19 = 27,
    EV_REFRESH_ALL = 28,
};
constexpr int kEventCount = 29;

// The mask bit of one event.
constexpr ULONG EventBit(int id)
{
    return 1u << id;
}
