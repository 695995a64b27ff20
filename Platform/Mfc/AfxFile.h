// CFile over the Win32 file routines, the exceptions it throws (CException, CFileException), and
// CFileDialog over the common file dialogs.
#pragma once

#include "AfxApp.h"

#include <commdlg.h>

// The base of the subset's exceptions. They are thrown as pointers to heap objects; the catcher
// ends one with Delete.
class CException : public CObject
{
public:
    void Delete() { delete this; }
};

class CFileException : public CException
{
public:
    enum
    {
        none,
        genericException,
        fileNotFound,
        badPath,
        tooManyOpenFiles,
        accessDenied,
        invalidFile,
        removeCurrentDir,
        directoryFull,
        badSeek,
        hardIO,
        sharingViolation,
        lockViolation,
        diskFull,
        endOfFile,
    };

    CFileException(int cause = none, LONG osError = -1, LPCWSTR fileName = nullptr)
        : m_cause(cause), m_lOsError(osError), m_strFileName(fileName)
    {
    }
    // The cause that a Win32 error code stands for (genericException for any other).
    static int OsErrorToException(LONG osError);
    void Set(int cause, LONG osError, LPCWSTR fileName)
    {
        m_cause = cause;
        m_lOsError = osError;
        m_strFileName = fileName;
    }

    int m_cause;
    LONG m_lOsError;
    CString m_strFileName;
};

// Throws a new CFileException of the error's cause.
[[noreturn]] void AfxThrowFileException(int cause, LONG osError = -1, LPCWSTR fileName = nullptr);

class CFile : public CObject
{
public:
    enum OpenFlags : UINT
    {
        modeRead = 0x0000,
        modeWrite = 0x0001,
        modeReadWrite = 0x0002,
        shareCompat = 0x0000, // as shareExclusive
        shareExclusive = 0x0010,
        shareDenyWrite = 0x0020,
        shareDenyRead = 0x0030,
        shareDenyNone = 0x0040,
        modeNoInherit = 0x0080,
        modeCreate = 0x1000,
        modeNoTruncate = 0x2000,
        typeText = 0x4000,
        typeBinary = 0x8000,
    };

    CFile() = default;
    // Closes a file still open (a failure to close is not reported).
    ~CFile() override;

    // Opens the path; FALSE on failure with the cause, the system error and the path in `error`.
    virtual BOOL Open(LPCWSTR fileName, UINT openFlags, CFileException* error = nullptr);
    // Reads up to `count` bytes; answers how many (fewer at the end). Throws CFileException* on
    // an error.
    virtual UINT Read(void* buffer, UINT count);
    // Writes every byte or throws CFileException* (diskFull when the disk is full).
    virtual void Write(const void* buffer, UINT count);
    // Closes the handle; throws CFileException* when the system refuses.
    virtual void Close();
    // Closes without throwing.
    virtual void Abort();

    HANDLE m_hFile = INVALID_HANDLE_VALUE;
    CString m_strFileName;
};

// The open or save dialog of the common dialogs. DoModal answers IDOK with the chosen path in
// GetPathName, or IDCANCEL. Without a parent the application's main window owns the dialog.
class CFileDialog : public CDialog
{
public:
    CFileDialog(BOOL openFileDialog, LPCWSTR defaultExtension = nullptr, LPCWSTR fileName = nullptr,
                DWORD flags = OFN_HIDEREADONLY | OFN_OVERWRITEPROMPT, LPCWSTR filter = nullptr,
                CWnd* parent = nullptr, DWORD size = 0, BOOL vistaStyle = TRUE);

    INT_PTR DoModal() override;
    CString GetPathName() const { return CString(m_szFileName); }

    OPENFILENAMEW m_ofn;
    BOOL m_bOpenFileDialog;

private:
    CString filter_; // "|" turned into the NUL separators the dialog takes
    CString defaultExt_;
    WCHAR m_szFileName[MAX_PATH] = {};
};
