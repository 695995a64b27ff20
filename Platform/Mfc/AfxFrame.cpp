// Frames, views and documents: creation from the document template's classes, the view filling
// the frame's client area, command routing and menu updates.
#include "AfxApp.h"

IMPLEMENT_DYNAMIC(CDocument, CCmdTarget)
IMPLEMENT_DYNAMIC(CView, CWnd)
IMPLEMENT_DYNAMIC(CFrameWnd, CWnd)

BEGIN_MESSAGE_MAP(CView, CWnd)
ON_WM_PAINT()
END_MESSAGE_MAP()

BEGIN_MESSAGE_MAP(CFrameWnd, CWnd)
ON_WM_CREATE()
ON_WM_SIZE()
ON_WM_INITMENUPOPUP()
END_MESSAGE_MAP()

BOOL CView::OnCmdMsg(UINT id, int nCode, void* extra, AFX_CMDHANDLERINFO* info)
{
    // The view's own message map is tried first, then its document's, so a command can be handled
    // by the view or the document; a view without a document handles only its own commands.
    if (CWnd::OnCmdMsg(id, nCode, extra, info)) {
        return TRUE;
    }
    return m_pDocument != nullptr && m_pDocument->OnCmdMsg(id, nCode, extra, info);
}

BOOL CView::PreCreateWindow(CREATESTRUCTW& cs)
{
    // WS_CLIPSIBLINGS keeps the view's painting out of sibling child windows that overlap it.
    cs.style |= WS_CLIPSIBLINGS;
    return CWnd::PreCreateWindow(cs);
}

void CView::OnPaint()
{
    // CPaintDC calls BeginPaint in its constructor and EndPaint in its destructor, so OnDraw
    // always runs between the two.
    CPaintDC dc(this);
    OnDraw(&dc);
}

BOOL CFrameWnd::LoadFrame(UINT id, DWORD style, CWnd* parent, CCreateContext* context)
{
    m_nIDHelp = id;
    HINSTANCE instance = GetModuleHandleW(nullptr);
    // The title: the application's name, else the first part of string `id`.
    CString title;
    CWinApp* app = AfxGetApp();
    // The application's name wins; string `id` is used only when there is no application or no
    // name, and a string such as "Doc\nDocument" yields "Doc".
    if (app != nullptr && app->m_pszAppName != nullptr) {
        title = app->m_pszAppName;
    } else if (title.LoadString(id)) {
        int end = title.Find(L'\n');
        if (end >= 0) {
            title = title.Left(end);
        }
    }
    HMENU menu = ::LoadMenuW(instance, MAKEINTRESOURCEW(id));
    // The menu, the accelerators and the title string all share the resource id `id`; a missing
    // resource leaves a null handle, and the frame is created without it.
    m_hAccelTable = ::LoadAcceleratorsW(instance, MAKEINTRESOURCEW(id));
    // FWS_ADDTOTITLE is cleared so the framework flag never reaches the window as a style bit.
    if (!CreateEx(0, nullptr, title, style & ~static_cast<DWORD>(FWS_ADDTOTITLE), CW_USEDEFAULT,
                  CW_USEDEFAULT, CW_USEDEFAULT, CW_USEDEFAULT, parent ? parent->m_hWnd : nullptr, menu,
                  context)) {
        // The menu is destroyed here because no window took ownership of it.
        if (menu != nullptr) {
            ::DestroyMenu(menu);
        }
        return FALSE;
    }
    return TRUE;
}

int CFrameWnd::OnCreate(LPCREATESTRUCTW cs)
{
    if (CWnd::OnCreate(cs) == -1) {
        return -1;
    }
    // lpCreateParams carries the context that LoadFrame passed to CreateEx.
    auto* context = static_cast<CCreateContext*>(cs->lpCreateParams);
    // Answering -1 from WM_CREATE makes the window creation fail, so a view that cannot be made
    // fails LoadFrame.
    return OnCreateClient(cs, context) ? 0 : -1;
}

BOOL CFrameWnd::OnCreateClient(LPCREATESTRUCTW, CCreateContext* context)
{
    if (context == nullptr || context->m_pNewViewClass == nullptr) {
        return TRUE; // a frame without a view
    }
    CObject* made = context->m_pNewViewClass->CreateObject();
    // A class that makes no object, or makes something other than a CView, fails the frame's
    // creation.
    if (made == nullptr || !made->IsKindOf(RUNTIME_CLASS(CView))) {
        delete made;
        return FALSE;
    }
    auto* view = static_cast<CView*>(made);
    // The document is set before Create so the view's own creation handlers can already reach it.
    view->m_pDocument = context->m_pCurrentDoc;
    CRect client;
    GetClientRect(&client);
    if (!view->Create(nullptr, nullptr, WS_CHILD | WS_VISIBLE, client, this, AFX_IDW_PANE_FIRST, context)) {
        delete view; // its window never existed, so PostNcDestroy never ran
        return FALSE;
    }
    // m_pViewActive is set only after a successful Create; OnSize, InitialUpdateFrame and OnCmdMsg
    // all depend on it.
    m_pViewActive = view;
    return TRUE;
}

void CFrameWnd::OnSize(UINT type, int cx, int cy)
{
    CWnd::OnSize(type, cx, cy);
    // cx and cy are the new client size, so the view keeps covering the whole client area; a
    // minimized frame leaves the view as it was.
    if (type != SIZE_MINIMIZED && m_pViewActive != nullptr) {
        m_pViewActive->MoveWindow(0, 0, cx, cy);
    }
}

void CFrameWnd::InitialUpdateFrame(CDocument*, BOOL makeVisible)
{
    if (m_pViewActive != nullptr) {
        m_pViewActive->OnInitialUpdate();
    }
    if (makeVisible) {
        ShowWindow(SW_SHOW);
        UpdateWindow();
    }
}

BOOL CFrameWnd::OnCmdMsg(UINT id, int nCode, void* extra, AFX_CMDHANDLERINFO* info)
{
    // Routing order: the active view (which also tries its document), then the frame's own map,
    // then the application.
    if (m_pViewActive != nullptr && m_pViewActive->OnCmdMsg(id, nCode, extra, info)) {
        return TRUE;
    }
    if (CWnd::OnCmdMsg(id, nCode, extra, info)) {
        return TRUE;
    }
    CWinApp* app = AfxGetApp();
    return app != nullptr && app->OnCmdMsg(id, nCode, extra, info);
}

void CFrameWnd::OnInitMenuPopup(CMenu* popup, UINT, BOOL sysMenu)
{
    // The window menu is left alone; TRUE disables items that have neither an update handler nor a
    // command handler.
    if (!sysMenu) {
        AfxUpdateMenuPopup(this, popup, TRUE);
    }
}

BOOL CFrameWnd::PreTranslateMessage(MSG* msg)
{
    // Only keyboard messages are offered to TranslateAcceleratorW; a TRUE answer tells the caller
    // the message was consumed.
    return m_hAccelTable != nullptr && msg->message >= WM_KEYFIRST && msg->message <= WM_KEYLAST &&
           ::TranslateAcceleratorW(m_hWnd, m_hAccelTable, msg);
}

void CFrameWnd::PostNcDestroy()
{
    // The main window's end ends the application's message loop.
    CWinApp* app = AfxGetApp();
    // Only the application's main window ends the message loop; m_pMainWnd is cleared first so it
    // never points at the deleted frame.
    if (app != nullptr && app->m_pMainWnd == this) {
        app->m_pMainWnd = nullptr;
        ::PostQuitMessage(0);
    }
    // The frame deletes itself, so every frame must be allocated with new.
    delete this;
}

CFrameWnd* CWnd::GetParentFrame() const
{
    // The search starts at the parent, so a frame never answers itself; ancestors without a
    // wrapper object are skipped and the climb goes on.
    for (HWND h = ::GetParent(m_hWnd); h != nullptr; h = ::GetParent(h)) {
        CWnd* wnd = FromHandlePermanent(h);
        if (wnd != nullptr && wnd->IsKindOf(RUNTIME_CLASS(CFrameWnd))) {
            return static_cast<CFrameWnd*>(wnd);
        }
    }
    return nullptr;
}
