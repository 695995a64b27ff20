// The Device Settings dialog (template 284): DIGITAL IN and AUTO-SENS modes, the DIGITAL OUT
// source, the AUTO-SENS margin with its up-down control, and the unit's two firmware versions.
// Every change goes to the unit at once; OK and Cancel only close.
#pragma once

#include "DrvProp3/EventList.h"
#include "DrvProp3/UnitRecord.h"

#include <afxwin.h>

// The program's combo-box layer.
class CCbList : public CComboBox
{
};

// A radio button that keeps the arrow keys for itself, so the dialog manager never moves the
// group's choice with them (which would send a command).
class CRadioKeepArrows : public CButton
{
public:
    LRESULT OnGetDlgCode(WPARAM wParam, LPARAM lParam);
    void OnKeyDown(UINT key, UINT repeat, UINT flags);

    DECLARE_MESSAGE_MAP()
};

// The DIGITAL OUT list (1150): follows the unit's digitalOutSource.
class CCbDOut : public CCbList, public CEvEntry, public CCplDef
{
public:
    CCbDOut();
    virtual void SendSource(int value);
    virtual void LeaveLists() { LeaveAll(); }
    void OnDigitalOut() override { FollowUnit(); }
    void OnAllParams() override { FollowUnit(); }

    int selection = 0;
    uint32_t lastSource = 0;

    void OnSelChange();
    void OnDestroy();

private:
    void FollowUnit();
    DECLARE_MESSAGE_MAP()
};

// The margin's up-down control (1155): range 12 to 0, so the up arrow lowers the margin.
class CSpAsMargin : public CSpinButtonCtrl, public CEvEntry, public CCplDef
{
public:
    CSpAsMargin();
    virtual uint32_t ReadMargin();
    virtual void SendMargin(int value);
    void OnAllParams() override { FollowUnit(); }
    void OnSystem() override { FollowUnit(); }

    uint32_t lastMargin = 0;

    void VScroll(UINT code, UINT position);
    void OnDestroy();

private:
    void FollowUnit();
    DECLARE_MESSAGE_MAP()
};

// The margin's read-only edit box (1154): "%3d" of the negated margin.
class CEdAsMargin : public CEdit, public CEvEntry, public CCplDef
{
public:
    CEdAsMargin();
    virtual void ShowMargin();
    virtual uint32_t ReadMargin();
    void OnAllParams() override { FollowUnit(); }
    void OnSystem() override { FollowUnit(); }

    uint32_t lastMargin = 0;

    void OnDestroy();

private:
    void FollowUnit();
    DECLARE_MESSAGE_MAP()
};

class CDlgDevSetting : public CDialog, public CEvEntry, public CCplDef
{
public:
    static constexpr UINT IDD = 284;

    CDlgDevSetting(UnitRecord* record, CWnd* parent = nullptr);

    BOOL OnInitDialog() override;
    void DoDataExchange(CDataExchange* dx) override;
    void OnDestroy();
    // The panel moved to another unit: the dialog, which edits its own unit, ends as Cancel.
    void OnCurrentUnitChanged() override;

    // "%d.%02d (%04X)" of bits 24-31, 16-23 and 0-15 of a version value.
    static CString VersionText(uint32_t version);

    int digitalInChoice = 0; // 0 AUTO, 1 OFF
    int autoSensChoice = 0;  // 0 AUTO, 1 MANUAL
    CCbDOut digitalOut;
    CSpAsMargin marginSpin;
    CEdAsMargin marginEdit;
    CRadioKeepArrows radios[4];

    void OnDigitalIn();
    void OnAutoSensMode();

private:
    DECLARE_MESSAGE_MAP()
};
