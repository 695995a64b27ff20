// The no-device panel: its text display and the unit it never takes.
#include "DrvProp3/NoDevicePanel.h"

#include "DrvProp3/resource.h"

IMPLEMENT_DYNCREATE(CCplPnlNoDev, CCplPnlWnd)
BEGIN_MESSAGE_MAP(CCplPnlNoDev, CCplPnlWnd)
END_MESSAGE_MAP()

BOOL CCplPnlNoDev::CreateControls()
{
    // Default face, 10 points, regular, black on grey, centred on one line.
    if (!message.Init(nullptr, 10, 0, 0x000000, 0x989898, DT_CENTER | DT_VCENTER | DT_SINGLELINE)) {
        return FALSE;
    }
    message.owner = this;
    message.rect = kTextRect;
    message.text.LoadString(IDS_NO_DEVICE);
    return TRUE;
}

void CCplPnlNoDev::DestroyControls()
{
    message.Release();
}

void CCplPnlNoDev::DrawOverlay(HDC dc)
{
    if (message.font != nullptr) {
        FillAndDraw(&message, dc, message.text, kTextRect);
    }
}

void CCplPnlNoDev::OnDestroying()
{
    AttachUnit(nullptr);
    DestroyControls();
}

BOOL CCplPnlNoDev::SetDevice(UnitRecord* record)
{
    if (record == nullptr) {
        unit = nullptr;
        return TRUE;
    }
    return FALSE;
}
