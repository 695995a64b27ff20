// A mixer-level knob: positions 0..1024 over the volume taper, drags in multiples of eight
// unless Shift or Ctrl is held, Ctrl snapping to 6 dB steps, and the dB tip.
#include "DrvProp3/TipBlock.h"
#include "DrvProp3/VolumeKnobs.h"
#include "DrvProp3/VolumeTaper.h"

IMPLEMENT_DYNAMIC(CCtrlLevelBase, CCtrlVolBase)
BEGIN_MESSAGE_MAP(CCtrlLevelBase, CCtrlVolBase)
END_MESSAGE_MAP()

IMPLEMENT_DYNAMIC(CBtnVol, CCtrlLevelBase)
BEGIN_MESSAGE_MAP(CBtnVol, CCtrlLevelBase)
END_MESSAGE_MAP()

constexpr int kVolMax = kTaperPositions - 1;

CBtnVol::CBtnVol()
{
    unitMask |= EventBit(EV_CHANGE_BIT12) | EventBit(EV_MIX_LEVEL);
}

int CBtnVol::PosToValue(int p)
{
    return TaperGain(p);
}

int CBtnVol::ValueToPos(int v)
{
    return TaperPosition(v);
}

void CBtnVol::InitRange()
{
    limitA = 0;
    limitB = kVolMax;
    steps = kVolMax;
    position = kVolMax;
}

int CBtnVol::ReadValue()
{
    if (unit == nullptr || index >= kMixerLevels) {
        return 0;
    }
    return static_cast<LONG>(unit->state.mixerLevel[index]);
}

void CBtnVol::SendValue()
{
    if (unit == nullptr) {
        return;
    }
    if (index < kMixerLevels) {
        unit->state.mixerLevel[index] = static_cast<uint32_t>(value);
    }
    UnitParam(unit->devicePath, PARAM_SET_MIXER_LEVEL, 0, 0, index, static_cast<ULONG>(value));
    ShowTip();
}

void CBtnVol::OnValueChanged(UINT keys)
{
    int p = position;
    if (!(keys & (MK_SHIFT | MK_CONTROL))) {
        p = (p + 7) & ~7; // a plain drag moves in multiples of eight, rounding up
    }
    LONG gain = TaperGain(p);
    if (keys & MK_CONTROL) {
        gain = SnapGain(gain); // sent as it is, not as the entry of its position
    }
    value = gain;
    position = TaperPosition(gain);
    SendValue();
}

double CBtnVol::UnitsPerPixel(UINT keys)
{
    if (keys & MK_SHIFT) {
        return -1.0;
    }
    return static_cast<double>(steps) / static_cast<double>(display->GetTravel());
}

void CBtnVol::OnMouseMoveHook(UINT keys, POINT point)
{
    (void)keys;
    (void)point;
    ShowTip();
}

void CBtnVol::ShowTip()
{
    char text[16];
    FormatGainText(value, text, sizeof(text));
    PostValueTip(unit, m_hWnd, placement, text);
}
