// CFile, CFileException and CFileDialog (AfxFile.h). The open flags map to CreateFileW as the
// CFile::Open page gives them; the cause of an exception comes from the system's error code.
#include "AfxFile.h"

// Any code not listed, ERROR_FILE_EXISTS included, falls to a nearby cause or to genericException;
// for example ERROR_INVALID_NAME is reported as badPath, the same as a missing folder.
int CFileException::OsErrorToException(LONG osError)
{
    switch (osError) {
    case ERROR_SUCCESS:
        return none;
    case ERROR_FILE_NOT_FOUND:
        return fileNotFound;
    case ERROR_PATH_NOT_FOUND:
    case ERROR_INVALID_NAME:
        return badPath;
    case ERROR_TOO_MANY_OPEN_FILES:
        return tooManyOpenFiles;
    case ERROR_ACCESS_DENIED:
    case ERROR_FILE_EXISTS:
        return accessDenied;
    case ERROR_INVALID_HANDLE:
        return invalidFile;
    case ERROR_SHARING_VIOLATION:
        return sharingViolation;
    case ERROR_DISK_FULL:
        return diskFull;
    default:
        return genericException;
    }
}

// The exception is thrown by pointer to a heap object, so handlers catch CFileException* and
// receive that object.
void AfxThrowFileException(int cause, LONG osError, LPCWSTR fileName)
{
    throw new CFileException(cause, osError, fileName);
}

// Abort rather than Close is used here because Close throws when CloseHandle fails, and Abort
// never throws.
CFile::~CFile()
{
    if (m_hFile != INVALID_HANDLE_VALUE) {
        Abort();
    }
}

BOOL CFile::Open(LPCWSTR fileName, UINT openFlags, CFileException* error)
{
    // A second Open on an open object is refused with -1 as the system error code, since no system
    // call was made.
    if (m_hFile != INVALID_HANDLE_VALUE) {
        // One file at a time: the caller closes the last one first.
        if (error != nullptr) {
            error->Set(CFileException::genericException, -1, fileName);
        }
        return FALSE;
    }
    DWORD access = 0;
    // The low two bits choose the access; the one combination that matches none of the three modes
    // is refused before anything is opened.
    switch (openFlags & 3) {
    case modeRead:
        access = GENERIC_READ;
        break;
    case modeWrite:
        access = GENERIC_WRITE;
        break;
    case modeReadWrite:
        access = GENERIC_READ | GENERIC_WRITE;
        break;
    default:
        if (error != nullptr) {
            error->Set(CFileException::genericException, -1, fileName);
        }
        return FALSE;
    }
    DWORD share = 0;
    // Bits 0x70 choose what others may do: shareDenyWrite lets them read only, shareDenyRead lets
    // them write only, and anything unlisted shares nothing.
    switch (openFlags & 0x70) {
    case shareDenyWrite:
        share = FILE_SHARE_READ;
        break;
    case shareDenyRead:
        share = FILE_SHARE_WRITE;
        break;
    case shareDenyNone:
        share = FILE_SHARE_READ | FILE_SHARE_WRITE;
        break;
    default: // shareCompat and shareExclusive
        share = 0;
        break;
    }
    // Without modeCreate the file must already exist; modeCreate alone truncates it, and
    // modeCreate with modeNoTruncate opens it or creates it with its contents kept.
    DWORD disposition = OPEN_EXISTING;
    if (openFlags & modeCreate) {
        disposition = (openFlags & modeNoTruncate) ? OPEN_ALWAYS : CREATE_ALWAYS;
    }
    HANDLE file =
        ::CreateFileW(fileName, access, share, nullptr, disposition, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (file == INVALID_HANDLE_VALUE) {
        if (error != nullptr) {
            // The error code is read straight after CreateFileW, before any other call can replace
            // it.
            LONG osError = static_cast<LONG>(::GetLastError());
            error->Set(CFileException::OsErrorToException(osError), osError, fileName);
        }
        return FALSE;
    }
    // The handle and name are stored only on success, so a failed Open leaves the object closed.
    m_hFile = file;
    m_strFileName = fileName;
    return TRUE;
}

UINT CFile::Read(void* buffer, UINT count)
{
    // A short count at end of file is returned as is, not thrown; only a failing ReadFile throws.
    if (count == 0) {
        return 0;
    }
    DWORD read = 0;
    if (!::ReadFile(m_hFile, buffer, count, &read, nullptr)) {
        LONG osError = static_cast<LONG>(::GetLastError());
        AfxThrowFileException(CFileException::OsErrorToException(osError), osError, m_strFileName);
    }
    return read;
}

void CFile::Write(const void* buffer, UINT count)
{
    if (count == 0) {
        return;
    }
    DWORD written = 0;
    if (!::WriteFile(m_hFile, buffer, count, &written, nullptr)) {
        LONG osError = static_cast<LONG>(::GetLastError());
        AfxThrowFileException(CFileException::OsErrorToException(osError), osError, m_strFileName);
    }
    // A write that succeeds but stores fewer bytes than asked is reported as diskFull, with -1 for
    // the system code.
    if (written != count) {
        AfxThrowFileException(CFileException::diskFull, -1, m_strFileName);
    }
}

void CFile::Close()
{
    // The member is cleared before CloseHandle, so if closing throws, the object already reads as
    // closed and its destructor does not close the handle again.
    HANDLE file = m_hFile;
    m_hFile = INVALID_HANDLE_VALUE;
    m_strFileName.Empty();
    if (file != INVALID_HANDLE_VALUE && !::CloseHandle(file)) {
        LONG osError = static_cast<LONG>(::GetLastError());
        AfxThrowFileException(CFileException::OsErrorToException(osError), osError);
    }
}

// The CloseHandle result is ignored, so this never throws.
void CFile::Abort()
{
    if (m_hFile != INVALID_HANDLE_VALUE) {
        ::CloseHandle(m_hFile);
        m_hFile = INVALID_HANDLE_VALUE;
    }
    m_strFileName.Empty();
}

CFileDialog::CFileDialog(BOOL openFileDialog, LPCWSTR defaultExtension, LPCWSTR fileName, DWORD flags,
                         LPCWSTR filter, CWnd* parent, DWORD, BOOL)
    : CDialog(0, parent), m_ofn{}, m_bOpenFileDialog(openFileDialog)
{
    if (fileName != nullptr) {
        int i = 0;
        // At most MAX_PATH - 1 characters are copied, leaving room for the terminating NUL; longer
        // names are cut.
        for (; fileName[i] != 0 && i + 1 < MAX_PATH; ++i) {
            m_szFileName[i] = fileName[i];
        }
        m_szFileName[i] = 0;
    }
    // The filter's pairs are separated by '|' in MFC's form and by NULs in the dialog's.
    if (filter != nullptr) {
        // A filter such as "Text|*.txt||" becomes "Text\0*.txt\0\0", so the trailing "||" supplies
        // the double NUL that ends the list; the member keeps that buffer alive for lpstrFilter.
        filter_ = filter;
        for (int i = 0; i < filter_.GetLength(); ++i) {
            if (filter_[i] == L'|') {
                filter_.SetAt(i, 0);
            }
        }
    }
    if (defaultExtension != nullptr) {
        defaultExt_ = defaultExtension;
    }
    m_ofn.lStructSize = sizeof(m_ofn);
    m_ofn.lpstrFile = m_szFileName;
    m_ofn.nMaxFile = MAX_PATH;
    m_ofn.lpstrFilter = filter != nullptr ? filter_.GetString() : nullptr;
    m_ofn.lpstrDefExt = defaultExtension != nullptr ? defaultExt_.GetString() : nullptr;
    m_ofn.Flags = flags | OFN_EXPLORER;
}

INT_PTR CFileDialog::DoModal()
{
    // The owner as MFC's safe-owner rule gives it: the parent's top-level window, else the main
    // window.
    CWnd* owner = m_pParentWnd != nullptr ? m_pParentWnd : AfxGetMainWnd();
    m_ofn.hwndOwner = owner != nullptr ? ::GetAncestor(owner->m_hWnd, GA_ROOT) : nullptr;
    // FALSE comes back both for a cancel and for a failure of the common dialog, so both read as
    // IDCANCEL.
    BOOL chosen = m_bOpenFileDialog ? ::GetOpenFileNameW(&m_ofn) : ::GetSaveFileNameW(&m_ofn);
    return chosen ? IDOK : IDCANCEL;
}
