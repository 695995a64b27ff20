// The application object: start-up with the single-instance rule, the profile's key, the
// document template, and the About command.
#pragma once

#include <afxwin.h>
#include <afxext.h>

// Keeps up to ten plain parameters of the command line; nothing reads them.
class CCmdArg : public CCommandLineInfo
{
public:
    static constexpr int kMaxParams = 10;
    void ParseParam(LPCWSTR param, BOOL flag, BOOL last) override;
    CString params[kMaxParams];
    int count = 0;
};

// The single-instance mutex's name: a reverse-domain prefix and the program's file name.
constexpr const wchar_t* kInstanceMutexName = L"com.varnel.panel.Vxdp4420.exe";

class CDrvPropApp : public CWinApp
{
public:
    CDrvPropApp();
    BOOL InitInstance() override;
    int ExitInstance() override;

    // Command 57664.
    void ShowAbout();

    // The text of the application's name (m_pszAppName points into it once set).
    CString appName;
    HANDLE instanceMutex = nullptr;
    DECLARE_MESSAGE_MAP()

private:
    // Creates the instance's mutex; when another instance made it first, raises that one's main
    // window instead and answers true.
    bool RaiseOtherInstance();
};
