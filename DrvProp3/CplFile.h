// Settings files (".talo", 124 bytes): the mixer state of one unit saved from the driver's state
// and loaded into the unit's copy, sent with WRITE_ALL when it changed. CuFileCtrl is the file
// layer that remembers whether its open succeeded and the cause of the last failure.
#pragma once

#include "DrvProp3/UnitRecord.h"

#include <afxwin.h>

class CCplDevTh;

class CuFileCtrl : public CFile
{
public:
    CuFileCtrl() = default;
    // Closes the file when open; a failure there is dropped.
    ~CuFileCtrl() override;
    // Closes only an open file; then forgets the open and the last failure.
    void Close() override;

    BOOL isOpen = FALSE;
    CFileException fileError;

protected:
    void ResetError();
};

class CCplFile : public CuFileCtrl
{
public:
    static constexpr UINT kFileBytes = 124;

    // Reads the file into the unit's copy and sends it; on any failure the copy and the device
    // are untouched. A file read whole that the driver refused sets `unitRefused`.
    BOOL Load(LPCWSTR path, UnitRecord* unit);
    // Reads the unit's state from the driver and writes the file.
    BOOL Save(LPCWSTR path, UnitRecord* unit);

    // The stage's two commands: the file dialog, then the load or save with its failure message,
    // for the unit current when the user confirms the file (the dialog runs its own message loop,
    // in which units come and go).
    static void LoadCommand(CCplDevTh* devices);
    static void SaveCommand(CCplDevTh* devices);

    // The version text of the file last read.
    char versionText[8] = {};
    // The last load read its file but the driver refused the state.
    BOOL unitRefused = FALSE;

private:
    BOOL OpenFor(LPCWSTR path, UINT flags);
    // Bytes of text up to and without its NUL, at most `limit` bytes read; false on a short read.
    bool ReadText(char* text, UINT limit);
    bool ReadFlag(uint32_t* value);
    bool ReadValue(uint32_t* value);
    void WriteFlag(uint32_t value);
    void WriteValue(uint32_t value);
};
