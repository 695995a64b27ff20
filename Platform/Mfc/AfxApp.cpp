// CWinApp: the one application object, its message loop, the command line and the shell's
// FileNew through the document template.
#include "AfxApp.h"

#include <vector>

namespace {
// The application object of the program whose UI thread calls: a program has one UI thread, which
// makes the object, and several programs may share one host process on the simulated machine.
thread_local CWinApp* theApp = nullptr;
} // namespace

IMPLEMENT_DYNAMIC(CWinApp, CCmdTarget)

BEGIN_MESSAGE_MAP(CWinApp, CCmdTarget)
ON_COMMAND(ID_FILE_NEW, OnFileNew)
ON_COMMAND(ID_APP_EXIT, OnAppExit)
END_MESSAGE_MAP()

CWinApp* AfxGetApp()
{
    return theApp;
}

CWnd* AfxGetMainWnd()
{
    return theApp ? theApp->m_pMainWnd : nullptr;
}

HINSTANCE AfxGetInstanceHandle()
{
    return GetModuleHandleW(nullptr);
}

CWinApp::CWinApp(LPCWSTR appName) : m_pszAppName(appName)
{
    previous_ = theApp;
    theApp = this;
}

CWinApp::~CWinApp()
{
    delete template_;
    // A second program's object made while another lives (two instances in one host process)
    // hands the answer back to the first.
    if (theApp == this) {
        theApp = previous_;
    }
}

void CWinApp::OnAppExit()
{
    if (m_pMainWnd != nullptr && m_pMainWnd->GetSafeHwnd() != nullptr) {
        m_pMainWnd->SendMessage(WM_CLOSE);
    }
}

void CWinApp::AddDocTemplate(CDocTemplate* docTemplate)
{
    // A single-document program has one template; a second replaces the first.
    delete template_;
    template_ = static_cast<CSingleDocTemplate*>(docTemplate);
}

void CWinApp::OnFileNew()
{
    if (template_ != nullptr) {
        template_->OpenDocumentFile(nullptr);
    }
}

BOOL CWinApp::ProcessShellCommand(CCommandLineInfo& info)
{
    switch (info.m_nShellCommand) {
    case CCommandLineInfo::FileNew:
        if (!OnCmdMsg(ID_FILE_NEW, CN_COMMAND, nullptr, nullptr)) {
            OnFileNew();
        }
        return m_pMainWnd != nullptr;
    case CCommandLineInfo::FileNothing:
        return TRUE;
    default:
        return FALSE; // the subset opens no files
    }
}

void CCommandLineInfo::ParseParam(LPCWSTR param, BOOL flag, BOOL)
{
    if (!flag && m_strFileName.IsEmpty()) {
        m_strFileName = param;
    }
}

void CWinApp::ParseCommandLine(CCommandLineInfo& info)
{
    std::u16string current;
    std::vector<std::u16string> args;
    bool quoted = false, any = false;
    for (LPCWSTR p = m_lpCmdLine; p != nullptr && *p != 0; ++p) {
        if (*p == L'"') {
            quoted = !quoted;
            any = true;
        } else if ((*p == L' ' || *p == L'\t') && !quoted) {
            if (any) {
                args.push_back(current);
            }
            current.clear();
            any = false;
        } else {
            current.push_back(static_cast<char16_t>(*p));
            any = true;
        }
    }
    if (any) {
        args.push_back(current);
    }
    for (size_t i = 0; i < args.size(); ++i) {
        LPCWSTR text = reinterpret_cast<LPCWSTR>(args[i].c_str());
        BOOL flag = !args[i].empty() && (args[i][0] == u'-' || args[i][0] == u'/');
        info.ParseParam(flag ? text + 1 : text, flag, i + 1 == args.size());
    }
}

void CWinApp::SetRegistryKey(LPCWSTR company)
{
    registryKey_ = company;
    m_pszRegistryKey = registryKey_;
}

BOOL CWinApp::PreTranslateMessage(MSG* msg)
{
    // From the message's window up to its top-level window, then the main window.
    for (HWND h = msg->hwnd; h != nullptr; h = ::GetParent(h)) {
        CWnd* wnd = CWnd::FromHandlePermanent(h);
        if (wnd != nullptr && wnd->PreTranslateMessage(msg)) {
            return TRUE;
        }
        if (!(::GetWindowLongW(h, GWL_STYLE) & WS_CHILD)) {
            break;
        }
    }
    return FALSE;
}

int AfxWinMain(HINSTANCE instance, HINSTANCE, LPWSTR commandLine, int)
{
    CWinApp* app = AfxGetApp();
    if (app == nullptr) {
        return -1;
    }
    app->m_hInstance = instance;
    app->m_lpCmdLine = commandLine != nullptr ? commandLine : L"";
    if (!app->InitInstance()) {
        if (app->m_pMainWnd != nullptr && app->m_pMainWnd->GetSafeHwnd() != nullptr) {
            app->m_pMainWnd->DestroyWindow();
        }
        return app->ExitInstance();
    }
    return app->Run();
}

int CWinApp::Run()
{
    MSG msg;
    for (;;) {
        BOOL got = ::GetMessageW(&msg, nullptr, 0, 0);
        if (got == 0 || got == -1) {
            break;
        }
        if (!PreTranslateMessage(&msg)) {
            ::TranslateMessage(&msg);
            ::DispatchMessageW(&msg);
        }
    }
    exitCode_ = static_cast<int>(msg.wParam);
    return ExitInstance();
}

CDocument* CSingleDocTemplate::OpenDocumentFile(LPCWSTR path, BOOL makeVisible)
{
    if (path != nullptr || m_pOnlyDoc != nullptr) {
        return nullptr; // one document, never from a file
    }
    CObject* doc = m_pDocClass->CreateObject();
    CObject* frame = m_pFrameClass->CreateObject();
    if (doc == nullptr || frame == nullptr || !doc->IsKindOf(RUNTIME_CLASS(CDocument)) ||
        !frame->IsKindOf(RUNTIME_CLASS(CFrameWnd))) {
        delete doc;
        delete frame;
        return nullptr;
    }
    auto* document = static_cast<CDocument*>(doc);
    auto* mainFrame = static_cast<CFrameWnd*>(frame);
    document->m_pDocTemplate = this;
    CCreateContext context;
    context.m_pNewViewClass = m_pViewClass;
    context.m_pCurrentDoc = document;
    context.m_pNewDocTemplate = this;
    if (!mainFrame->LoadFrame(m_nIDResource, WS_OVERLAPPEDWINDOW | FWS_ADDTOTITLE, nullptr, &context)) {
        // A frame whose window failed was already deleted by its PostNcDestroy, if it had one.
        delete document;
        return nullptr;
    }
    if (!document->OnNewDocument()) {
        mainFrame->DestroyWindow();
        delete document;
        return nullptr;
    }
    m_pOnlyDoc = document;
    CWinApp* app = AfxGetApp();
    if (app != nullptr && app->m_pMainWnd == nullptr) {
        app->m_pMainWnd = mainFrame;
    }
    mainFrame->InitialUpdateFrame(document, makeVisible);
    return document;
}
