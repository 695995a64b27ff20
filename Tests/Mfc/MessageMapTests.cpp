// Message maps: commands, command ranges and update handlers through derived and base maps,
// the CCmdUI update of menus (with the popup-item convention), window messages with their
// crackers, and run-time class information.
#include "MfcTestSupport.h"

#include <vector>

using namespace MfcTests;

namespace {

constexpr UINT kAbout = 57664;
constexpr UINT kOnTop = 32854;
constexpr UINT kReadme = 32882;
constexpr UINT kSelectFirst = 32871;
constexpr UINT kUnhandled = 40000;

class BaseWnd : public CWnd
{
    DECLARE_DYNCREATE(BaseWnd)
public:
    std::vector<UINT> calls;
    void OnAbout() { calls.push_back(kAbout); }
    void OnReadme() { calls.push_back(1); }

protected:
    DECLARE_MESSAGE_MAP()
};

IMPLEMENT_DYNCREATE(BaseWnd, CWnd)
BEGIN_MESSAGE_MAP(BaseWnd, CWnd)
ON_COMMAND(kAbout, OnAbout)
ON_COMMAND(kReadme, OnReadme)
END_MESSAGE_MAP()

class Frame : public BaseWnd
{
    DECLARE_DYNAMIC(Frame)
public:
    bool onTop = true;
    bool readmeEnabled = false;
    UINT selected = 0;
    CMenu* selectSubmenu = nullptr;
    std::vector<CSize> sizes;
    std::vector<CPoint> clicks;
    int created = 0;

    void OnReadmeDerived() { calls.push_back(2); }
    void OnOnTop() { onTop = !onTop; }
    void OnUpdateOnTop(CCmdUI* ui) { ui->SetCheck(onTop ? 1 : 0); }
    void OnUpdateReadme(CCmdUI* ui) { ui->Enable(readmeEnabled); }
    void OnSelect(UINT id) { selected = id; }
    void OnUpdateSelect(CCmdUI* ui) { selectSubmenu = ui->m_pSubMenu; }
    LRESULT OnSave(WPARAM w, LPARAM l) { return static_cast<LRESULT>(w + l); }
    int OnCreate(LPCREATESTRUCTW cs)
    {
        ++created;
        return CWnd::OnCreate(cs);
    }
    void OnSize(UINT type, int cx, int cy)
    {
        if (type == SIZE_RESTORED) {
            sizes.emplace_back(cx, cy);
        }
    }
    void OnLButtonDown(UINT, CPoint p) { clicks.push_back(p); }

protected:
    DECLARE_MESSAGE_MAP()
};

IMPLEMENT_DYNAMIC(Frame, BaseWnd)
BEGIN_MESSAGE_MAP(Frame, BaseWnd)
ON_WM_CREATE()
ON_WM_SIZE()
ON_WM_LBUTTONDOWN()
ON_COMMAND(kReadme, OnReadmeDerived)
ON_COMMAND(kOnTop, OnOnTop)
ON_UPDATE_COMMAND_UI(kOnTop, OnUpdateOnTop)
ON_UPDATE_COMMAND_UI(kReadme, OnUpdateReadme)
ON_COMMAND_RANGE(kSelectFirst, kSelectFirst + 3, OnSelect)
ON_UPDATE_COMMAND_UI(kSelectFirst, OnUpdateSelect)
ON_MESSAGE(WM_APP + 400, OnSave)
END_MESSAGE_MAP()

class MessageMaps : public MfcTest
{
protected:
    void SetUp() override
    {
        ASSERT_TRUE(frame.CreateEx(0, nullptr, L"Frame", WS_OVERLAPPEDWINDOW | WS_VISIBLE, 10, 10, 400, 300,
                                   nullptr, nullptr));
    }
    void TearDown() override { frame.DestroyWindow(); }
    Frame frame;
};

TEST_F(MessageMaps, CommandsTakeTheMostDerivedHandler)
{
    struct Case
    {
        UINT id;
        std::vector<UINT> calls;
    };
    const Case cases[] = {{kAbout, {kAbout}}, {kReadme, {2}}, {kUnhandled, {}}};
    // The high word of a command without a control: 0 from a menu, 1 from an accelerator.
    for (WORD source : {0, 1}) {
        for (const Case& c : cases) {
            frame.calls.clear();
            frame.SendMessage(WM_COMMAND, MAKEWPARAM(c.id, source), 0);
            EXPECT_EQ(frame.calls, c.calls) << c.id << " from source " << source;
        }
        frame.selected = 0;
        frame.SendMessage(WM_COMMAND, MAKEWPARAM(kSelectFirst + 2, source), 0);
        EXPECT_EQ(frame.selected, kSelectFirst + 2) << source;
        frame.SendMessage(WM_COMMAND, MAKEWPARAM(kSelectFirst + 4, source), 0);
        EXPECT_EQ(frame.selected, kSelectFirst + 2) << "outside the range";
    }
}

TEST_F(MessageMaps, WindowMessagesAreCracked)
{
    EXPECT_EQ(frame.created, 1) << "WM_CREATE reaches the map during creation";
    EXPECT_EQ(CWnd::FromHandle(frame.m_hWnd), &frame);
    frame.sizes.clear();
    frame.SendMessage(WM_SIZE, SIZE_RESTORED, MAKELPARAM(120, 80));
    frame.SendMessage(WM_SIZE, SIZE_MINIMIZED, 0);
    ASSERT_EQ(frame.sizes.size(), 1u);
    EXPECT_EQ(frame.sizes[0], CSize(120, 80));
    frame.SendMessage(WM_LBUTTONDOWN, MK_LBUTTON, MAKELPARAM(static_cast<WORD>(-3), 7));
    ASSERT_EQ(frame.clicks.size(), 1u);
    EXPECT_EQ(frame.clicks[0], CPoint(-3, 7)) << "coordinates are signed";
    EXPECT_EQ(frame.SendMessage(WM_APP + 400, 5, 6), 11);
}

TEST_F(MessageMaps, UpdateHandlersSetMenuStates)
{
    CMenu menu;
    ASSERT_TRUE(menu.CreatePopupMenu());
    menu.AppendMenu(MF_STRING, kOnTop, L"Always on top");
    menu.AppendMenu(MF_STRING, kReadme, L"Readme");
    menu.AppendMenu(MF_SEPARATOR);
    menu.AppendMenu(MF_STRING, kAbout, L"About");
    menu.AppendMenu(MF_STRING, kUnhandled, L"Nothing");
    CMenu select;
    ASSERT_TRUE(select.CreatePopupMenu());
    select.AppendMenu(MF_STRING, kSelectFirst, L"TALO-STATION");
    menu.AppendMenu(MF_POPUP, reinterpret_cast<UINT_PTR>(select.m_hMenu), L"Select Device");

    AfxUpdateMenuPopup(&frame, &menu);
    EXPECT_TRUE(GetMenuState(menu, kOnTop, MF_BYCOMMAND) & MF_CHECKED);
    EXPECT_TRUE(GetMenuState(menu, kReadme, MF_BYCOMMAND) & MF_GRAYED) << "its update handler disabled it";
    EXPECT_FALSE(GetMenuState(menu, kAbout, MF_BYCOMMAND) & MF_GRAYED) << "a command handler exists";
    EXPECT_TRUE(GetMenuState(menu, kUnhandled, MF_BYCOMMAND) & MF_GRAYED) << "no handler at all";
    ASSERT_NE(frame.selectSubmenu, nullptr) << "the popup item is updated through its first command";
    EXPECT_EQ(frame.selectSubmenu->m_hMenu, select.m_hMenu);

    frame.onTop = false;
    frame.readmeEnabled = true;
    AfxUpdateMenuPopup(&frame, &menu);
    EXPECT_FALSE(GetMenuState(menu, kOnTop, MF_BYCOMMAND) & MF_CHECKED);
    EXPECT_FALSE(GetMenuState(menu, kReadme, MF_BYCOMMAND) & MF_GRAYED);
    select.Detach();
    menu.DestroyMenu();
}

TEST_F(MessageMaps, RunTimeClasses)
{
    EXPECT_TRUE(frame.IsKindOf(RUNTIME_CLASS(BaseWnd)));
    EXPECT_TRUE(frame.IsKindOf(RUNTIME_CLASS(CWnd)));
    EXPECT_TRUE(frame.IsKindOf(RUNTIME_CLASS(CObject)));
    EXPECT_FALSE(frame.IsKindOf(RUNTIME_CLASS(CButton)));
    EXPECT_STREQ(frame.GetRuntimeClass()->m_lpszClassName, "Frame");
    EXPECT_EQ(RUNTIME_CLASS(Frame)->CreateObject(), nullptr) << "only dynamic-creation classes are made";
    CObject* made = RUNTIME_CLASS(BaseWnd)->CreateObject();
    ASSERT_NE(made, nullptr);
    EXPECT_EQ(made->GetRuntimeClass(), RUNTIME_CLASS(BaseWnd));
    delete made;
}

TEST_F(MessageMaps, DestroyedWindowLeavesTheMap)
{
    HWND hwnd = frame.m_hWnd;
    EXPECT_TRUE(frame.DestroyWindow());
    EXPECT_EQ(frame.m_hWnd, nullptr);
    EXPECT_EQ(CWnd::FromHandlePermanent(hwnd), nullptr);
}

} // namespace
