// Notifications reflected to the controls that sent them: BN_CLICKED through ON_CONTROL_REFLECT,
// WM_DRAWITEM to an owner-drawn button's DrawItem, and the parent's map when the control
// leaves a notification alone.
#include "MfcTestSupport.h"

#include <commctrl.h>

#include <vector>

using namespace MfcTests;

namespace {

class LedButton : public CButton
{
public:
    int clicked = 0;
    std::vector<UINT> drawn;
    void OnClicked() { ++clicked; }
    void DrawItem(LPDRAWITEMSTRUCT item) override { drawn.push_back(item->itemState); }

protected:
    DECLARE_MESSAGE_MAP()
};

BEGIN_MESSAGE_MAP(LedButton, CButton)
ON_CONTROL_REFLECT(BN_CLICKED, OnClicked)
END_MESSAGE_MAP()

// An edit box that colours itself, and a spin button that follows its own scroll messages.
class ColourEdit : public CEdit
{
public:
    CBrush brush{RGB(0, 0, 0)};
    UINT kind = 99;
    HBRUSH CtlColor(CDC* dc, UINT nCtlColor)
    {
        kind = nCtlColor;
        dc->SetTextColor(RGB(0, 0xCC, 0xCC));
        return brush;
    }

protected:
    DECLARE_MESSAGE_MAP()
};

BEGIN_MESSAGE_MAP(ColourEdit, CEdit)
ON_WM_CTLCOLOR_REFLECT()
END_MESSAGE_MAP()

class MarginSpin : public CSpinButtonCtrl
{
public:
    std::vector<std::pair<UINT, UINT>> scrolls;
    void VScroll(UINT code, UINT pos) { scrolls.emplace_back(code, pos); }

protected:
    DECLARE_MESSAGE_MAP()
};

BEGIN_MESSAGE_MAP(MarginSpin, CSpinButtonCtrl)
ON_WM_VSCROLL_REFLECT()
END_MESSAGE_MAP()

class Parent : public CWnd
{
public:
    int parentClicked = 0;
    int parentColours = 0;
    CBrush parentBrush{RGB(1, 2, 3)};
    void OnButton() { ++parentClicked; }
    HBRUSH OnCtlColor(CDC*, CWnd*, UINT)
    {
        ++parentColours;
        return parentBrush;
    }

protected:
    DECLARE_MESSAGE_MAP()
};

BEGIN_MESSAGE_MAP(Parent, CWnd)
ON_BN_CLICKED(1043, OnButton)
ON_BN_CLICKED(1047, OnButton)
ON_WM_CTLCOLOR()
END_MESSAGE_MAP()

class Reflection : public MfcTest
{
protected:
    void SetUp() override
    {
        ASSERT_TRUE(parent.CreateEx(0, nullptr, L"Parent", WS_OVERLAPPEDWINDOW | WS_VISIBLE, 0, 0, 300, 200,
                                    nullptr, nullptr));
    }
    void TearDown() override { parent.DestroyWindow(); }
    Parent parent;
};

TEST_F(Reflection, ClickGoesToTheControlFirst)
{
    LedButton led;
    ASSERT_TRUE(
        led.Create(L"LED", WS_CHILD | WS_VISIBLE | BS_PUSHBUTTON, CRect(10, 10, 60, 30), &parent, 1043));
    CButton plain;
    ASSERT_TRUE(
        plain.Create(L"Plain", WS_CHILD | WS_VISIBLE | BS_PUSHBUTTON, CRect(70, 10, 120, 30), &parent, 1047));

    led.SendMessage(BM_CLICK);
    EXPECT_EQ(led.clicked, 1);
    EXPECT_EQ(parent.parentClicked, 0) << "a reflected notification does not reach the parent's map";
    plain.SendMessage(BM_CLICK);
    EXPECT_EQ(parent.parentClicked, 1) << "without a reflect entry the parent handles it";
}

TEST_F(Reflection, OwnerDrawButtonDrawsItself)
{
    LedButton led;
    ASSERT_TRUE(led.Create(L"", WS_CHILD | WS_VISIBLE | BS_OWNERDRAW, CRect(10, 10, 60, 30), &parent, 1043));
    parent.UpdateWindow();
    led.UpdateWindow();
    Pump();
    ASSERT_FALSE(led.drawn.empty()) << "WM_DRAWITEM reflected to DrawItem";
    EXPECT_EQ(led.drawn.back() & ODS_SELECTED, 0u);
    led.SendMessage(BM_SETSTATE, TRUE);
    led.UpdateWindow();
    Pump();
    EXPECT_NE(led.drawn.back() & ODS_SELECTED, 0u);
}

TEST_F(Reflection, SubclassedDialogItemGetsReflections)
{
    // A control created by someone else (as a dialog creates its items) joins through subclassing.
    HWND raw = CreateWindowExW(0, L"BUTTON", L"Raw", WS_CHILD | WS_VISIBLE | BS_PUSHBUTTON, 0, 40, 50, 20,
                               parent.m_hWnd, reinterpret_cast<HMENU>(static_cast<UINT_PTR>(1047)),
                               GetModuleHandleW(nullptr), nullptr);
    ASSERT_NE(raw, nullptr);
    LedButton led;
    ASSERT_TRUE(led.SubclassDlgItem(1047, &parent));
    EXPECT_EQ(CWnd::FromHandlePermanent(raw), &led);
    EXPECT_FALSE(CWnd().SubclassDlgItem(9999, &parent)) << "no such item";
    ::SendMessageW(raw, BM_CLICK, 0, 0);
    EXPECT_EQ(led.clicked, 1);
    EXPECT_EQ(parent.parentClicked, 0);
    EXPECT_EQ(led.UnsubclassWindow(), raw);
    ::SendMessageW(raw, BM_CLICK, 0, 0);
    EXPECT_EQ(led.clicked, 1);
    EXPECT_EQ(parent.parentClicked, 1);
}

TEST_F(Reflection, ColoursAndScrollsGoToTheControl)
{
    ColourEdit edit;
    ASSERT_TRUE(edit.CreateEx(0, L"EDIT", L"12", WS_CHILD | WS_VISIBLE, 10, 60, 40, 16, parent.m_hWnd,
                              reinterpret_cast<HMENU>(static_cast<UINT_PTR>(1200))));
    CEdit plain;
    ASSERT_TRUE(plain.CreateEx(0, L"EDIT", L"", WS_CHILD | WS_VISIBLE, 60, 60, 40, 16, parent.m_hWnd,
                               reinterpret_cast<HMENU>(static_cast<UINT_PTR>(1201))));
    HDC dc = GetDC(edit.m_hWnd);
    LRESULT brush = parent.SendMessage(WM_CTLCOLOREDIT, reinterpret_cast<WPARAM>(dc),
                                       reinterpret_cast<LPARAM>(edit.m_hWnd));
    EXPECT_EQ(reinterpret_cast<HBRUSH>(brush), static_cast<HBRUSH>(edit.brush));
    EXPECT_EQ(edit.kind, static_cast<UINT>(CTLCOLOR_EDIT));
    EXPECT_EQ(GetTextColor(dc), RGB(0, 0xCC, 0xCC));
    EXPECT_EQ(parent.parentColours, 0);
    brush = parent.SendMessage(WM_CTLCOLOREDIT, reinterpret_cast<WPARAM>(dc),
                               reinterpret_cast<LPARAM>(plain.m_hWnd));
    EXPECT_EQ(reinterpret_cast<HBRUSH>(brush), static_cast<HBRUSH>(parent.parentBrush));
    EXPECT_EQ(parent.parentColours, 1);
    ReleaseDC(edit.m_hWnd, dc);

    MarginSpin spin;
    ASSERT_TRUE(spin.CreateEx(0, UPDOWN_CLASSW, nullptr, WS_CHILD | WS_VISIBLE, 110, 60, 12, 16,
                              parent.m_hWnd, reinterpret_cast<HMENU>(static_cast<UINT_PTR>(1155))));
    spin.SetRange(12, 0);
    spin.SetPos(3);
    parent.SendMessage(WM_VSCROLL, MAKEWPARAM(SB_THUMBPOSITION, 4), reinterpret_cast<LPARAM>(spin.m_hWnd));
    ASSERT_EQ(spin.scrolls.size(), 1u);
    EXPECT_EQ(spin.scrolls[0], (std::pair<UINT, UINT>(SB_THUMBPOSITION, 4)));
}

} // namespace
