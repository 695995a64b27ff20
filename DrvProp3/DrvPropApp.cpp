// The application's start: common controls, its name and profile key, the single-instance rule
// and the document template with the frame and the view.
#include "DrvProp3/DrvPropApp.h"

#include "DrvProp3/AboutDlg.h"
#include "DrvProp3/DrvPropView.h"
#include "DrvProp3/MainFrame.h"
#include "DrvProp3/Profile.h"
#include "DrvProp3/resource.h"

#include <commctrl.h>

BEGIN_MESSAGE_MAP(CDrvPropApp, CWinApp)
ON_COMMAND(ID_APP_ABOUT, ShowAbout)
ON_COMMAND(ID_FILE_NEW, OnFileNew)
END_MESSAGE_MAP()

void CCmdArg::ParseParam(LPCWSTR param, BOOL flag, BOOL last)
{
    (void)flag;
    (void)last;
    if (count < kMaxParams && param != nullptr) {
        params[count++] = param;
    }
}

CDrvPropApp::CDrvPropApp() = default;

namespace {

struct RaiseSearch
{
    const CString* name;
    bool found;
};

// Compares the start of each top-level window's title with the whole application name.
BOOL CALLBACK RaiseMatchingWindow(HWND hwnd, LPARAM lParam)
{
    auto* search = reinterpret_cast<RaiseSearch*>(lParam);
    WCHAR title[516] = {};
    int length = ::GetWindowTextW(hwnd, title, 515);
    int nameLength = search->name->GetLength();
    if (length < nameLength || nameLength == 0) {
        return TRUE;
    }
    for (int i = 0; i < nameLength; ++i) {
        if (title[i] != search->name->GetAt(i)) {
            return TRUE;
        }
    }
    ::ShowWindow(hwnd, SW_SHOW);
    ::BringWindowToTop(hwnd);
    ::SetForegroundWindow(hwnd);
    search->found = true;
    return FALSE;
}

} // namespace

bool CDrvPropApp::RaiseOtherInstance()
{
    // One check-and-create: of two programs started at the same moment exactly one creates the
    // name; the other learns that it existed.
    instanceMutex = ::CreateMutexW(nullptr, FALSE, kInstanceMutexName);
    if (instanceMutex == nullptr || ::GetLastError() != ERROR_ALREADY_EXISTS) {
        return false;
    }
    ::CloseHandle(instanceMutex);
    instanceMutex = nullptr;
    RaiseSearch search{&appName, false};
    ::EnumWindows(RaiseMatchingWindow, reinterpret_cast<LPARAM>(&search));
    return true;
}

BOOL CDrvPropApp::InitInstance()
{
    INITCOMMONCONTROLSEX controls = {sizeof controls, ICC_WIN95_CLASSES};
    ::InitCommonControlsEx(&controls);

    CString format;
    if (format.LoadString(IDS_APP_NAME)) {
        appName.Format(static_cast<LPCWSTR>(format), kModelName);
    }
    if (!appName.IsEmpty()) {
        m_pszAppName = appName;
    } else if (m_pszAppName != nullptr) {
        appName = m_pszAppName;
    }
    SetRegistryKey(L"Varnel");

    // The command line is read and kept, and changes nothing.
    CCmdArg arguments;
    ParseCommandLine(arguments);

    if (RaiseOtherInstance()) {
        return FALSE;
    }

    AddDocTemplate(new CSingleDocTemplate(IDR_MAINFRAME, RUNTIME_CLASS(CDrvPropDoc),
                                          RUNTIME_CLASS(CMainFrame), RUNTIME_CLASS(CDrvPropView)));
    CCommandLineInfo shell;
    if (!ProcessShellCommand(shell)) {
        return FALSE;
    }
    m_pMainWnd->ShowWindow(SW_SHOW);
    m_pMainWnd->UpdateWindow();
    return TRUE;
}

int CDrvPropApp::ExitInstance()
{
    // The mutex is the process's until it ends; closing it here is the same on the way out.
    if (instanceMutex != nullptr) {
        ::CloseHandle(instanceMutex);
        instanceMutex = nullptr;
    }
    return CWinApp::ExitInstance();
}

void CDrvPropApp::ShowAbout()
{
    CAboutDlg about;
    about.showWarning = TRUE;
    about.DoModal();
}
