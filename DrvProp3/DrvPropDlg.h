// The driver settings dialog (dialog 187): edits the settings block the kernel driver keeps for
// all units (buffer size, low-latency mode, direct monitoring, whether the wave filters follow the
// ASIO rate), shows the clock of one chosen unit and sets its rate at once. It reads the block once
// when it opens, polls the units every 330 ms and writes the block on Apply or on Close after a
// prompt, to every present unit.
#pragma once

#include "DrvProp3/UnitRecord.h"
#include "Shared/UnitSettings.h"

#include <afxwin.h>
#include <afxcmn.h>
#include <afxdlgs.h>

// The rates the dialog asks each unit about, in list order; the zero entries are asked as rate 0.
constexpr int kDialogRateCount = 8;
extern const ULONG DialogRateList[kDialogRateCount];

// Whether a unit's path opens, that is whether the unit is present (the handle is closed at once).
BOOL UnitPathOpens(const UnitPathEntry& entry);

// The dialog's poll timer.
constexpr UINT_PTR kDrvPropTimer = 1;
constexpr UINT kDrvPropPollMs = 330;
// The wait before the pending settings are asked again after an Apply that answered 1.
constexpr DWORD kPendingRecheckMs = 100;

// The rate list: items "%6d Hz" with the rate as item data, rebuilt only when a unit's answer
// for one of the rates changed.
class CCmbFreqList : public CComboBox
{
public:
    // Asks unit u about every rate of DialogRateList; answers whether the list was rebuilt.
    BOOL RefreshRateList(int u);

    const UnitPathEntry* unitPaths = nullptr;
    ULONG rateUsable[kDialogRateCount] = {};
    int rateUnit = -1;
};

// The unit list: one item per present unit, the model name for unit 1 and "name(n)" for the
// others, with the unit index as item data.
class CCmbDevList : public CComboBox
{
public:
    // Opens every unit's path; answers whether the present units changed (and the list with them).
    BOOL RefreshDeviceList();

    const UnitPathEntry* unitPaths = nullptr;
    CString modelName;
    ULONG unitPresent[kUnitSlots] = {};
};

class CDrvPropDlg : public CDialog
{
public:
    explicit CDrvPropDlg(CWnd* parent = nullptr);

    UnitPathTable unitPaths = {};
    UnitSettingsBlock workingSettings = {};
    UnitSettingsBlock appliedSettings = {};
    CButton readmeButton;
    CButton applyButton;
    CSliderCtrl slider;
    int matchRate = 0;
    int directMonitor = 0;
    int multichannel = 0;
    int lowLatency = 0;
    int selectedUnit = -1;
    CCmbFreqList rateList;
    CCmbDevList unitList;
    ClockStatusBlock clockStatus = {};
    UINT_PTR timerId = 0;
    // Set once the failure path ended the dialog with IDCANCEL.
    BOOL endedWithFailure = FALSE;

    // ---- Reading and controls ----
    BOOL ReadSettings();
    void LoadControls();
    void RefreshUnitState();
    void UpdateBufferLabel();
    void PlaceTickLabels();
    // The buffer size in samples the ASIO driver uses at rate r with buffer-size index b.
    static ULONG BufferSamples(ULONG rate, ULONG index, BOOL lowLatencyMode);
    void StartPollTimer();
    void StopPollTimer();

    // ---- Writing, revert and defaults (DrvPropApply.cpp) ----
    void StoreControls();
    static void ClampOffsets(UnitSettingsBlock* block);
    // Any unit answered, and the combined result (2 over 1 over 0).
    BOOL SendSettings(ULONG* combined);
    // One unit's answer folded into the combined result: 2 when any needs a restart (bit 1), else
    // 1 when any waits for the streams (bit 0), else 0.
    static ULONG CombineResult(ULONG combined, ULONG answer);
    int ApplySettings();
    BOOL NoSettingsPending();
    void EndWithResult(int result);
    // The fields Close compares between the working and the applied block.
    static BOOL SettingsDiffer(const UnitSettingsBlock& a, const UnitSettingsBlock& b);

    void DoDataExchange(CDataExchange* dx) override;
    BOOL OnInitDialog() override;
    void OnOK() override;
    void OnCancel() override;
    BOOL PreTranslateMessage(MSG* msg) override;

    void OnApply();
    void OnDefault();
    void OnHScroll(UINT code, UINT pos, CScrollBar* bar);
    void OnTimer(UINT_PTR id);
    void OnCheckChanged();
    void OnLowLatencyChanged();
    void OnShowReadme();
    void OnRateDropDown();
    void OnRateCloseUp();
    void OnRateChosen();
    void OnUnitChosen();

    DECLARE_MESSAGE_MAP()

protected:
    void SetTextIfDiffers(int id, LPCWSTR text);
    void EnableIfDiffers(int id, BOOL enable);
    void SetControlTexts();
};
