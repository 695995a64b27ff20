// The application framework: a single-document template making the document, the frame and its
// view through ProcessShellCommand(FileNew), command routing frame -> view -> document -> frame ->
// application, the frame's menu updates, the command line, and the message loop's end.
#include "MfcTestSupport.h"

#include "DrvProp3/resource.h"
#include "Platform/Win32/WinUserHost.h"

#include <vector>

using namespace MfcTests;

namespace {

constexpr UINT kViewCommand = 32881;
constexpr UINT kShared = 32880;
constexpr UINT kDocCommand = 32882;
std::vector<const char*> routed;
int viewsInitialised = 0;

class Doc : public CDocument
{
    DECLARE_DYNCREATE(Doc)
public:
    void OnDocCommand() { routed.push_back("doc"); }
    void OnShared() { routed.push_back("doc-shared"); }

protected:
    DECLARE_MESSAGE_MAP()
};
IMPLEMENT_DYNCREATE(Doc, CDocument)
BEGIN_MESSAGE_MAP(Doc, CDocument)
ON_COMMAND(kDocCommand, OnDocCommand)
ON_COMMAND(kShared, OnShared)
END_MESSAGE_MAP()

class View : public CView
{
    DECLARE_DYNCREATE(View)
public:
    void OnInitialUpdate() override { ++viewsInitialised; }
    void OnViewCommand() { routed.push_back("view"); }
    void OnShared() { routed.push_back("view-shared"); }

protected:
    DECLARE_MESSAGE_MAP()
};
IMPLEMENT_DYNCREATE(View, CView)
BEGIN_MESSAGE_MAP(View, CView)
ON_COMMAND(kViewCommand, OnViewCommand)
ON_COMMAND(kShared, OnShared)
END_MESSAGE_MAP()

class MainFrame : public CFrameWnd
{
    DECLARE_DYNCREATE(MainFrame)
public:
    bool onTop = false;
    void OnShared() { routed.push_back("frame-shared"); }
    void OnAbout() { routed.push_back("frame-about"); }
    void OnUpdateOnTop(CCmdUI* ui) { ui->SetCheck(onTop); }

protected:
    DECLARE_MESSAGE_MAP()
};
IMPLEMENT_DYNCREATE(MainFrame, CFrameWnd)
BEGIN_MESSAGE_MAP(MainFrame, CFrameWnd)
ON_COMMAND(kShared, OnShared)
ON_COMMAND(ID_APP_ABOUT, OnAbout)
ON_UPDATE_COMMAND_UI(ID_ALWAYS_ON_TOP, OnUpdateOnTop)
END_MESSAGE_MAP()

class App : public CWinApp
{
public:
    App() : CWinApp(L"TALO-STATION Control Panel") {}
    void OnAppExit() { routed.push_back("app-exit"); }

protected:
    DECLARE_MESSAGE_MAP()
};
BEGIN_MESSAGE_MAP(App, CWinApp)
ON_COMMAND(ID_APP_EXIT, OnAppExit)
END_MESSAGE_MAP()

class Framework : public MfcTest
{
protected:
    void SetUp() override
    {
        routed.clear();
        viewsInitialised = 0;
    }
    void Open()
    {
        app.AddDocTemplate(new CSingleDocTemplate(IDR_MAINFRAME, RUNTIME_CLASS(Doc), RUNTIME_CLASS(MainFrame),
                                                  RUNTIME_CLASS(View)));
        CCommandLineInfo info;
        app.ParseCommandLine(info);
        ASSERT_TRUE(app.ProcessShellCommand(info));
        frame = static_cast<MainFrame*>(AfxGetMainWnd());
        ASSERT_NE(frame, nullptr);
    }
    App app;
    MainFrame* frame = nullptr;
};

TEST_F(Framework, FileNewMakesFrameViewAndDocument)
{
    Open();
    EXPECT_EQ(AfxGetApp(), &app);
    EXPECT_TRUE(frame->IsKindOf(RUNTIME_CLASS(MainFrame)));
    EXPECT_TRUE(frame->IsWindowVisible());
    CView* view = frame->GetActiveView();
    ASSERT_NE(view, nullptr);
    EXPECT_TRUE(view->IsKindOf(RUNTIME_CLASS(View)));
    EXPECT_TRUE(view->GetDocument()->IsKindOf(RUNTIME_CLASS(Doc)));
    EXPECT_EQ(view->GetParent(), frame);
    EXPECT_EQ(view->GetDlgCtrlID(), AFX_IDW_PANE_FIRST);
    EXPECT_EQ(view->GetParentFrame(), frame);
    EXPECT_EQ(view->GetTopLevelParent(), frame);
    EXPECT_EQ(frame->GetParentFrame(), nullptr);
    EXPECT_EQ(viewsInitialised, 1);
    CString title;
    frame->GetWindowText(title);
    EXPECT_TRUE(title == L"TALO-STATION Control Panel");
    EXPECT_NE(frame->GetMenu(), nullptr) << "menu 128 of the template";

    CRect client, viewRect;
    frame->GetClientRect(&client);
    view->GetClientRect(&viewRect);
    EXPECT_EQ(viewRect.Size(), client.Size()) << "the view fills the frame";
    frame->SetWindowPos(nullptr, 0, 0, 500, 400, SWP_NOMOVE | SWP_NOZORDER);
    frame->GetClientRect(&client);
    view->GetClientRect(&viewRect);
    EXPECT_EQ(viewRect.Size(), client.Size()) << "and follows its size";
    frame->DestroyWindow();
    EXPECT_EQ(AfxGetMainWnd(), nullptr);
}

TEST_F(Framework, CommandsRouteThroughViewDocumentFrameAndApplication)
{
    Open();
    struct Case
    {
        UINT id;
        std::vector<const char*> expected;
    };
    const Case cases[] = {
        {kShared, {"view-shared"}},      {kViewCommand, {"view"}},    {kDocCommand, {"doc"}},
        {ID_APP_ABOUT, {"frame-about"}}, {ID_APP_EXIT, {"app-exit"}}, {40001, {}},
    };
    for (const Case& c : cases) {
        routed.clear();
        frame->SendMessage(WM_COMMAND, MAKEWPARAM(c.id, 0), 0);
        EXPECT_EQ(routed, c.expected) << c.id;
    }
    frame->DestroyWindow();
}

TEST_F(Framework, MenuOpeningUpdatesItsItems)
{
    Open();
    CMenu* bar = frame->GetMenu();
    ASSERT_NE(bar, nullptr);
    // Find the popup that holds the always-on-top item.
    for (int i = 0; i < bar->GetMenuItemCount(); ++i) {
        CMenu* popup = bar->GetSubMenu(i);
        if (popup == nullptr ||
            GetMenuState(*popup, ID_ALWAYS_ON_TOP, MF_BYCOMMAND) == static_cast<UINT>(-1)) {
            continue;
        }
        frame->onTop = true;
        frame->SendMessage(WM_INITMENUPOPUP, reinterpret_cast<WPARAM>(popup->m_hMenu), MAKELPARAM(i, FALSE));
        EXPECT_TRUE(GetMenuState(*popup, ID_ALWAYS_ON_TOP, MF_BYCOMMAND) & MF_CHECKED);
        frame->onTop = false;
        frame->SendMessage(WM_INITMENUPOPUP, reinterpret_cast<WPARAM>(popup->m_hMenu), MAKELPARAM(i, FALSE));
        EXPECT_FALSE(GetMenuState(*popup, ID_ALWAYS_ON_TOP, MF_BYCOMMAND) & MF_CHECKED);
        frame->DestroyWindow();
        return;
    }
    frame->DestroyWindow();
    FAIL() << "no popup holds the always-on-top item";
}

TEST_F(Framework, MenuBarChoicesFollowTheHandlers)
{
    Open();
    routed.clear();
    EXPECT_TRUE(Platform::HostChooseMenuCommand(frame->m_hWnd, ID_APP_ABOUT));
    Pump(); // a menu's command arrives posted
    EXPECT_EQ(routed, (std::vector<const char*>{"frame-about"}));
    // Nothing in the route handles loading: the item opens disabled and cannot be chosen.
    EXPECT_FALSE(Platform::HostChooseMenuCommand(frame->m_hWnd, ID_FILE_LOAD));
    frame->DestroyWindow();
}

TEST_F(Framework, MessageBoxOfTheApplication)
{
    Open();
    frame->SetFocus();
    Platform::HostClearModalRecords();
    Platform::HostScriptAnswer("MessageBox", IDYES);
    EXPECT_EQ(AfxMessageBox(IDS_APP_NAME, MB_YESNO | MB_ICONQUESTION), IDYES);
    auto records = Platform::HostModalRecords();
    ASSERT_EQ(records.size(), 1u);
    EXPECT_EQ(records[0].owner, frame->m_hWnd);
    EXPECT_EQ(records[0].text, u"%s Control Panel") << "the text from the string table";
    EXPECT_EQ(records[0].caption, u"TALO-STATION Control Panel") << "titled with the application's name";
    EXPECT_EQ(records[0].flags, static_cast<UINT>(MB_YESNO | MB_ICONQUESTION));
    frame->DestroyWindow();
}

TEST_F(Framework, RunEndsWhenTheMainFrameCloses)
{
    Open();
    frame->PostMessage(WM_CLOSE);
    EXPECT_EQ(app.Run(), 0);
    EXPECT_EQ(AfxGetMainWnd(), nullptr);
}

class Arguments : public CCommandLineInfo
{
public:
    std::vector<std::pair<CString, BOOL>> seen;
    void ParseParam(LPCWSTR param, BOOL flag, BOOL last) override
    {
        seen.emplace_back(param, flag);
        lastSeen = last;
        CCommandLineInfo::ParseParam(param, flag, last);
    }
    BOOL lastSeen = FALSE;
};

TEST_F(Framework, CommandLineArguments)
{
    app.m_lpCmdLine = L"DrvConfig  0 /x \"two words\"";
    Arguments info;
    app.ParseCommandLine(info);
    ASSERT_EQ(info.seen.size(), 4u);
    EXPECT_TRUE(info.seen[0].first == L"DrvConfig");
    EXPECT_TRUE(info.seen[1].first == L"0");
    EXPECT_TRUE(info.seen[2].first == L"x");
    EXPECT_TRUE(info.seen[2].second);
    EXPECT_TRUE(info.seen[3].first == L"two words");
    EXPECT_TRUE(info.lastSeen);
    EXPECT_EQ(info.m_nShellCommand, CCommandLineInfo::FileNew) << "parameters change nothing";
}

} // namespace
