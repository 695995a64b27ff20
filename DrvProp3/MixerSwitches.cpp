// The mixer panel's switches: which field of the unit's copy each shows, and what a click sends.
#include "DrvProp3/MixerSwitches.h"

// Each switch class gets run-time class information and an empty message map; its behaviour comes
// from the virtual overrides below.
IMPLEMENT_DYNAMIC(CBtnPreLED, CBtnLEDBase)
BEGIN_MESSAGE_MAP(CBtnPreLED, CBtnLEDBase)
END_MESSAGE_MAP()

IMPLEMENT_DYNAMIC(CBtnPreComp, CBtnPreLED)
BEGIN_MESSAGE_MAP(CBtnPreComp, CBtnPreLED)
END_MESSAGE_MAP()

IMPLEMENT_DYNAMIC(CBtnPreAmpBase, CBtnPreLED)
BEGIN_MESSAGE_MAP(CBtnPreAmpBase, CBtnPreLED)
END_MESSAGE_MAP()

IMPLEMENT_DYNAMIC(CBtnPrePhase, CBtnPreAmpBase)
BEGIN_MESSAGE_MAP(CBtnPrePhase, CBtnPreAmpBase)
END_MESSAGE_MAP()

IMPLEMENT_DYNAMIC(CBtnPreLoCut, CBtnPreAmpBase)
BEGIN_MESSAGE_MAP(CBtnPreLoCut, CBtnPreAmpBase)
END_MESSAGE_MAP()

IMPLEMENT_DYNAMIC(CBtnPreLink, CBtnLEDBase)
BEGIN_MESSAGE_MAP(CBtnPreLink, CBtnLEDBase)
END_MESSAGE_MAP()

IMPLEMENT_DYNAMIC(CBtnASens, CBtnLEDBase)
BEGIN_MESSAGE_MAP(CBtnASens, CBtnLEDBase)
END_MESSAGE_MAP()

namespace {

// The channel's parameters in the unit's copy; null without a unit or for a channel of 2 or more.
ChannelParams* ChannelOf(UnitRecord* unit, ULONG channel)
{
    // channel is unsigned, so only 0 and 1 have parameters; index 2, which CanOperate still
    // allows, reads as 0 and keeps no copy.
    return unit != nullptr && channel < 2 ? &unit->state.channels[channel] : nullptr;
}

// Keeps the new state in the copy (when the channel has one) and sends command for the channel.
void SendChannelSwitch(UnitRecord* unit, ULONG channel, uint32_t ChannelParams::*field, ULONG command,
                       BOOL on)
{
    if (unit == nullptr) {
        return;
    }
    if (ChannelParams* params = ChannelOf(unit, channel)) {
        // The member pointer picks compOn, phase or loCut of that channel.
        params->*field = on ? 1 : 0;
    }
    // Sent even when the channel has no copy, with the channel number as given.
    UnitParam(unit->devicePath, command, channel, on ? 1 : 0);
}

BOOL CreateBound(CBtnLEDBase* button, CWnd* parentWindow, POINT at, CBmpClip* clip, UINT id,
                 UnitRecord* record)
{
    // Binding comes first, then the visibility, whose shown flag the creation takes.
    button->BindUnit(record);
    button->InitVisibility();
    return button->CreateAt(parentWindow, at, clip, id, button->shown);
}

} // namespace

void CBtnPreLED::SetIndex(ULONG channel)
{
    index = channel;
    // Before the window exists, only the index is stored.
    if (m_hWnd != nullptr) {
        RefreshState();
    }
}

BOOL CBtnPreLED::CreateSwitch(CWnd* parentWindow, POINT at, CBmpClip* buttonClip, UINT id, ULONG channel,
                              UnitRecord* record)
{
    index = channel;
    return CreateBound(this, parentWindow, at, buttonClip, id, record);
}

CBtnPreComp::CBtnPreComp()
{
    // Adds EV_COMP to the unit's events, which OnComp answers by redrawing from the copy.
    unitMask |= EventBit(EV_COMP);
}

ULONG CBtnPreComp::GetValue()
{
    ChannelParams* params = ChannelOf(unit, index);
    return params != nullptr ? params->compOn : 0;
}

void CBtnPreComp::SendState(BOOL newLit)
{
    SendChannelSwitch(unit, index, &ChannelParams::compOn, PARAM_SET_COMP, newLit);
    if (unit != nullptr) {
        // Fires EV_COMP on the unit's lists after the copy is written, so every COMP and LINK
        // switch of the unit redraws from it.
        FireEvent(unit->eventLists, EV_COMP);
    }
}

CBtnPreAmpBase::CBtnPreAmpBase()
{
    unitMask |= EventBit(EV_PREAMP);
}

ULONG CBtnPrePhase::GetValue()
{
    ChannelParams* params = ChannelOf(unit, index);
    return params != nullptr ? params->phase : 0;
}

void CBtnPrePhase::SendState(BOOL newLit)
{
    SendChannelSwitch(unit, index, &ChannelParams::phase, PARAM_SET_PHASE, newLit);
}

ULONG CBtnPreLoCut::GetValue()
{
    ChannelParams* params = ChannelOf(unit, index);
    return params != nullptr ? params->loCut : 0;
}

void CBtnPreLoCut::SendState(BOOL newLit)
{
    SendChannelSwitch(unit, index, &ChannelParams::loCut, PARAM_SET_LO_CUT, newLit);
}

CBtnPreLink::CBtnPreLink()
{
    // LINK redraws on EV_COMP, which COMP switches and LINK itself fire after a change.
    unitMask |= EventBit(EV_COMP);
}

BOOL CBtnPreLink::CreateSwitch(CWnd* parentWindow, POINT at, CBmpClip* buttonClip, UINT id,
                               UnitRecord* record)
{
    index = 0;
    return CreateBound(this, parentWindow, at, buttonClip, id, record);
}

ULONG CBtnPreLink::GetValue()
{
    // Only pair 0 has a link state; any other index reads as 0.
    return unit != nullptr && index == 0 ? unit->state.preampLink : 0;
}

void CBtnPreLink::SendState(BOOL newLit)
{
    if (unit == nullptr) {
        return;
    }
    // The device has one pre-amp pair: the request always names pair 0.
    if (index == 0) {
        unit->state.preampLink = newLit ? 1 : 0;
        UnitParam(unit->devicePath, PARAM_SET_LINK, 0, newLit ? 1 : 0);
    }
    // Fired even when index is not 0 and nothing was sent.
    FireEvent(unit->eventLists, EV_COMP);
}

CBtnASens::CBtnASens()
{
    // The stage's ticks drive the blinking.
    stageMask |= EventBit(EV_TICK);
}

BOOL CBtnASens::CreateSwitch(CWnd* parentWindow, POINT at, CBmpClip* buttonClip, UINT id, UnitRecord* record)
{
    return CreateBound(this, parentWindow, at, buttonClip, id, record);
}

BOOL CBtnASens::IsLit()
{
    ULONG state = unit != nullptr ? unit->state.autoSensState : 0;
    if (state == 1) {
        return TRUE;
    }
    // Example: state 2 is lit with blinkCount 3 and dark with 4.
    return state == 2 && (blinkCount & 1) != 0;
}

void CBtnASens::OnClick()
{
    // A disabled button ignores the click.
    if (!IsWindowEnabled()) {
        return;
    }
    // Lit at once and redrawn without erasing; after that, the device's reported state drives
    // IsLit.
    if (!lit) {
        lit = TRUE;
        Invalidate(FALSE);
    }
    SendState(TRUE);
}

void CBtnASens::SendState(BOOL newLit)
{
    (void)newLit;
    // Only a start exists; the copy is not written, the device reports the state.
    if (unit != nullptr) {
        UnitParam(unit->devicePath, PARAM_START_AUTO_SENS, 1);
    }
}

void CBtnASens::OnTick()
{
    // At 30 ms a tick, the 17th tick reaches 510 ms, advances the blink count and redraws; the
    // count then restarts at 0.
    tickMs += kTickMs;
    if (tickMs >= kBlinkMs) {
        ++blinkCount;
        tickMs = 0;
        RefreshState();
    }
}
