// The application framework of the subset: CWinApp with its message loop, the single-document
// template that makes a document, a frame and its view, and the command routing among them
// (frame -> active view -> the view's document -> the frame -> the application).
#pragma once

#include "AfxDialog.h"

#ifndef ID_FILE_NEW
#define ID_FILE_NEW 0xE100
#endif
#ifndef ID_APP_ABOUT
#define ID_APP_ABOUT 0xE140
#endif
#ifndef ID_APP_EXIT
#define ID_APP_EXIT 0xE141
#endif
// The view's child id in its frame.
#define AFX_IDW_PANE_FIRST 0xE900
#define FWS_ADDTOTITLE     0x00008000L

class CDocument;
class CView;
class CFrameWnd;
class CDocTemplate;

struct CCreateContext
{
    const CRuntimeClass* m_pNewViewClass = nullptr;
    CDocument* m_pCurrentDoc = nullptr;
    CDocTemplate* m_pNewDocTemplate = nullptr;
};

class CDocument : public CCmdTarget
{
    DECLARE_DYNAMIC(CDocument)
public:
    virtual BOOL OnNewDocument() { return TRUE; }
    CDocTemplate* m_pDocTemplate = nullptr;
};

class CView : public CWnd
{
    DECLARE_DYNAMIC(CView)
public:
    CDocument* GetDocument() const { return m_pDocument; }
    virtual void OnInitialUpdate() { Invalidate(); }
    virtual void OnDraw(CDC*) {}
    // Own maps first, then the document's.
    BOOL OnCmdMsg(UINT id, int nCode, void* extra, AFX_CMDHANDLERINFO* info) override;
    BOOL PreCreateWindow(CREATESTRUCTW& cs) override;
    void PostNcDestroy() override { delete this; }
    void OnPaint();

    CDocument* m_pDocument = nullptr;

protected:
    DECLARE_MESSAGE_MAP()
};

class CFrameWnd : public CWnd
{
    DECLARE_DYNAMIC(CFrameWnd)
public:
    // Creates the frame with the title, menu and accelerators of resource `id`, and the view of
    // the context filling its client area.
    virtual BOOL LoadFrame(UINT id, DWORD style = WS_OVERLAPPEDWINDOW | FWS_ADDTOTITLE,
                           CWnd* parent = nullptr, CCreateContext* context = nullptr);
    virtual BOOL OnCreateClient(LPCREATESTRUCTW cs, CCreateContext* context);
    void InitialUpdateFrame(CDocument* doc, BOOL makeVisible);
    CView* GetActiveView() const { return m_pViewActive; }
    void SetActiveView(CView* view) { m_pViewActive = view; }
    // The active view first, then the frame's own maps, then the application's.
    BOOL OnCmdMsg(UINT id, int nCode, void* extra, AFX_CMDHANDLERINFO* info) override;
    BOOL PreTranslateMessage(MSG* msg) override;
    void PostNcDestroy() override;

    int OnCreate(LPCREATESTRUCTW cs);
    void OnSize(UINT type, int cx, int cy);
    void OnInitMenuPopup(CMenu* popup, UINT index, BOOL sysMenu);

    HACCEL m_hAccelTable = nullptr;
    UINT m_nIDHelp = 0;

protected:
    CView* m_pViewActive = nullptr;
    DECLARE_MESSAGE_MAP()
};

class CDocTemplate : public CCmdTarget
{
public:
    CDocTemplate(UINT id, const CRuntimeClass* doc, const CRuntimeClass* frame, const CRuntimeClass* view)
        : m_nIDResource(id), m_pDocClass(doc), m_pFrameClass(frame), m_pViewClass(view)
    {
    }
    // A new document in a new frame (path must be null: the subset opens no files).
    virtual CDocument* OpenDocumentFile(LPCWSTR path, BOOL makeVisible = TRUE) = 0;
    UINT m_nIDResource;
    const CRuntimeClass* m_pDocClass;
    const CRuntimeClass* m_pFrameClass;
    const CRuntimeClass* m_pViewClass;
};

class CSingleDocTemplate : public CDocTemplate
{
public:
    using CDocTemplate::CDocTemplate;
    ~CSingleDocTemplate() override { delete m_pOnlyDoc; }
    CDocument* OpenDocumentFile(LPCWSTR path, BOOL makeVisible = TRUE) override;
    CDocument* m_pOnlyDoc = nullptr;
};

class CCommandLineInfo : public CObject
{
public:
    enum
    {
        FileNew,
        FileOpen,
        FileNothing = -1
    } m_nShellCommand = FileNew;
    CString m_strFileName;
    // One argument: flag when it began with '-' or '/' (the mark removed), last for the final one.
    virtual void ParseParam(LPCWSTR param, BOOL flag, BOOL last);
};

class CWinApp : public CCmdTarget
{
    DECLARE_DYNAMIC(CWinApp)
public:
    explicit CWinApp(LPCWSTR appName = nullptr);
    ~CWinApp() override;

    virtual BOOL InitInstance() { return TRUE; }
    virtual int ExitInstance() { return exitCode_; }
    // The message loop: each message goes through PreTranslateMessage, then is dispatched;
    // ends with WM_QUIT and answers ExitInstance.
    virtual int Run();
    virtual BOOL PreTranslateMessage(MSG* msg);

    void AddDocTemplate(CDocTemplate* docTemplate);
    // Splits m_lpCmdLine (quotes group words) and hands each argument to info.ParseParam.
    void ParseCommandLine(CCommandLineInfo& info);
    BOOL ProcessShellCommand(CCommandLineInfo& info);
    void OnFileNew();
    // ID_APP_EXIT: closes the main window.
    void OnAppExit();
    void SetRegistryKey(LPCWSTR company);
    // The profile under HKCU\Software\<registry key>\<application>\<section>.
    UINT GetProfileInt(LPCWSTR section, LPCWSTR entry, int defaultValue);
    BOOL WriteProfileInt(LPCWSTR section, LPCWSTR entry, int value);
    CString GetProfileString(LPCWSTR section, LPCWSTR entry, LPCWSTR defaultValue = nullptr);
    BOOL WriteProfileString(LPCWSTR section, LPCWSTR entry, LPCWSTR value);
    BOOL GetProfileBinary(LPCWSTR section, LPCWSTR entry, BYTE** data, UINT* bytes);
    BOOL WriteProfileBinary(LPCWSTR section, LPCWSTR entry, BYTE* data, UINT bytes);

    LPCWSTR m_pszAppName = nullptr;
    LPCWSTR m_pszRegistryKey = nullptr;
    LPCWSTR m_lpCmdLine = L"";
    HINSTANCE m_hInstance = nullptr;
    CWnd* m_pMainWnd = nullptr;

protected:
    DECLARE_MESSAGE_MAP()

private:
    CSingleDocTemplate* template_ = nullptr;
    CWinApp* previous_ = nullptr;
    CString registryKey_;
    int exitCode_ = 0;
};

CWinApp* AfxGetApp();
// The program's run as the framework's entry does it: the application object's InitInstance,
// then its message loop; a failed start ends at once with ExitInstance's answer.
int AfxWinMain(HINSTANCE instance, HINSTANCE previous, LPWSTR commandLine, int showCommand);
CWnd* AfxGetMainWnd();
HINSTANCE AfxGetInstanceHandle();
