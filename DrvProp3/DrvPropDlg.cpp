// The driver settings dialog: reading the settings, the unit and rate lists, the clock text, the
// buffer-size label and the controls that stand for the block's fields.
#include "DrvProp3/DrvPropDlg.h"

#include "DrvProp3/Profile.h"
#include "DrvProp3/resource.h"
#include "Shared/ControlRecords.h"
#include "Shared/RateTimingTables.h"

#include <string.h>

// Only the first four entries are real rates; RefreshRateList still asks about the zero entries
// too.
const ULONG DialogRateList[kDialogRateCount] = {44100, 48000, 96000, 192000, 0, 0, 0, 0};

BOOL UnitPathOpens(const UnitPathEntry& entry)
{
    // The exclusive open is only a presence probe; the handle is closed at once.
    HANDLE unit =
        CreateFileW(entry.devicePath, GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING, 0, nullptr);
    if (unit == INVALID_HANDLE_VALUE) {
        return FALSE;
    }
    CloseHandle(unit);
    return TRUE;
}

// ---- The two lists ----

BOOL CCmbFreqList::RefreshRateList(int u)
{
    // An out-of-range slot or missing paths marks every rate unusable.
    rateUnit = u;
    BOOL changed = FALSE;
    for (int i = 0; i < kDialogRateCount; ++i) {
        ULONG usable = 0;
        if (u >= 0 && u < kUnitSlots && unitPaths != nullptr) {
            RateRequest request = {0, DialogRateList[i], 0};
            // A failed request leaves the rate unusable.
            if (UnitIoctl(unitPaths[u].devicePath, IOCTL_CLOCK_CAN_RATE, &request, sizeof(request))) {
                usable = request.rateFlag;
            }
        }
        if (rateUsable[i] != usable) {
            changed = TRUE;
        }
        rateUsable[i] = usable;
    }
    // When no flag changed, the list and its selection are left alone.
    if (!changed) {
        return FALSE;
    }
    ResetContent();
    for (int i = 0; i < kDialogRateCount; ++i) {
        // Only rates flagged exactly 1 are listed. Each item's data is the rate. Example: 44100
        // shows as " 44100 Hz".
        if (rateUsable[i] == 1) {
            CString text;
            text.Format(L"%6d Hz", static_cast<int>(DialogRateList[i]));
            int item = AddString(text);
            SetItemData(item, DialogRateList[i]);
        }
    }
    return TRUE;
}

BOOL CCmbDevList::RefreshDeviceList()
{
    BOOL changed = FALSE;
    for (int i = 0; i < kUnitSlots; ++i) {
        // Presence is the open probe; the cached flags decide whether the list is rebuilt.
        ULONG present = unitPaths != nullptr && UnitPathOpens(unitPaths[i]) ? 1 : 0;
        if (unitPresent[i] != present) {
            changed = TRUE;
        }
        unitPresent[i] = present;
    }
    if (!changed) {
        return FALSE;
    }
    ResetContent();
    for (int i = 0; i < kUnitSlots; ++i) {
        if (unitPresent[i] == 0) {
            continue;
        }
        CString text;
        // Slot 0 shows the plain model name; slot 2 shows the name followed by "(3)". Each item's
        // data is the slot index.
        if (i == 0) {
            text = modelName;
        } else {
            text.Format(L"%s(%d)", static_cast<LPCWSTR>(modelName), i + 1);
        }
        int item = AddString(text);
        SetItemData(item, static_cast<DWORD_PTR>(i));
    }
    return TRUE;
}

// ---- The dialog ----

BEGIN_MESSAGE_MAP(CDrvPropDlg, CDialog)
ON_BN_CLICKED(IDC_APPLY, OnApply)
ON_BN_CLICKED(IDC_DEFAULT, OnDefault)
ON_WM_HSCROLL()
ON_WM_TIMER()
ON_BN_CLICKED(IDC_MATCH_ASIO_RATE, OnCheckChanged)
ON_BN_CLICKED(IDC_ASIO_DIRECT_MONITOR, OnCheckChanged)
ON_BN_CLICKED(IDC_MULTICHANNEL_WDM, OnCheckChanged)
ON_BN_CLICKED(IDC_LOW_LATENCY, OnLowLatencyChanged)
ON_BN_CLICKED(IDC_SHOW_README, OnShowReadme)
ON_CBN_DROPDOWN(IDC_RATE_LIST, OnRateDropDown)
ON_CBN_CLOSEUP(IDC_RATE_LIST, OnRateCloseUp)
ON_CBN_SELCHANGE(IDC_RATE_LIST, OnRateChosen)
ON_CBN_SELCHANGE(IDC_UNIT_LIST, OnUnitChosen)
END_MESSAGE_MAP()

CDrvPropDlg::CDrvPropDlg(CWnd* parent) : CDialog(IDD_DRIVER_SETTINGS, parent) {}

void CDrvPropDlg::DoDataExchange(CDataExchange* dx)
{
    // The check boxes exchange ints (0 or 1); the four members are linked to their controls.
    CDialog::DoDataExchange(dx);
    DDX_Control(dx, IDC_SHOW_README, readmeButton);
    DDX_Control(dx, IDC_APPLY, applyButton);
    DDX_Control(dx, IDC_BUFFER_SLIDER, slider);
    DDX_Check(dx, IDC_MATCH_ASIO_RATE, matchRate);
    DDX_Check(dx, IDC_ASIO_DIRECT_MONITOR, directMonitor);
    DDX_Check(dx, IDC_MULTICHANNEL_WDM, multichannel);
    DDX_Check(dx, IDC_LOW_LATENCY, lowLatency);
    DDX_Control(dx, IDC_RATE_LIST, rateList);
    DDX_Control(dx, IDC_UNIT_LIST, unitList);
}

BOOL CDrvPropDlg::OnInitDialog()
{
    CDialog::OnInitDialog();
    // Without a block from any unit, the dialog ends at once. TRUE is still returned from
    // OnInitDialog.
    if (!ReadSettings()) {
        AfxMessageBox(IDS_CONNECT_DEVICE, MB_OK);
        EndWithResult(IDCANCEL);
        return TRUE;
    }
    // The baseline starts equal to what was read, so Revert and Close compare against the unit's
    // settings.
    appliedSettings = workingSettings;
    rateList.unitPaths = unitPaths;
    unitList.unitPaths = unitPaths;
    // Starting from all zeros, the first refresh rebuilds each list as soon as one unit or rate is
    // present.
    memset(rateList.rateUsable, 0, sizeof(rateList.rateUsable));
    memset(unitList.unitPresent, 0, sizeof(unitList.unitPresent));
    unitList.modelName = kModelName;
    // -1 makes RefreshUnitState pick the lowest present slot.
    selectedUnit = -1;
    SetControlTexts();
    LoadControls();
    applyButton.EnableWindow(FALSE);
    readmeButton.EnableWindow(ReadmeExists() ? TRUE : FALSE);
    RefreshUnitState();
    UpdateBufferLabel();
    PlaceTickLabels();
    StartPollTimer();
    return TRUE;
}

BOOL CDrvPropDlg::ReadSettings()
{
    // The first unit that opens and answers supplies the block, and its result decides; later
    // units are not read.
    for (int i = 0; i < kUnitSlots; ++i) {
        if (!UnitPathOpens(unitPaths[i])) {
            continue;
        }
        SettingsRequest request = {};
        if (!UnitIoctl(unitPaths[i].devicePath, IOCTL_SETTINGS_GET, &request, sizeof(request))) {
            continue;
        }
        workingSettings = request.settings;
        return request.result != 0;
    }
    return FALSE;
}

void CDrvPropDlg::SetControlTexts()
{
    CString title;
    if (title.LoadString(IDS_DRIVER_SETTINGS)) {
        int at = title.Find(L"__MODEL__");
        if (at >= 0) {
            // "__MODEL__" is nine characters long, hence Mid(at + 9). Only the first occurrence is
            // replaced.
            title = title.Left(at) + kModelName + title.Mid(at + 9);
        }
        SetWindowText(title);
    }
    // A string the table lacks in the language in use leaves the template's text.
    static const struct
    {
        int control;
        UINT text;
    } texts[] = {{IDC_GROUP_BUFFER, IDS_AUDIO_BUFFER_SIZE},
                 {IDC_LABEL_MIN, IDS_MIN},
                 {IDC_LABEL_MAX, IDS_MAX},
                 {IDC_GROUP_PERFORMANCE, IDS_PERFORMANCE},
                 {IDC_LABEL_REALTIME, IDS_REAL_TIME},
                 {IDC_LABEL_STABILITY, IDS_STABILITY},
                 {IDC_GROUP_ASIO, IDS_ASIO_SETTING},
                 {IDC_LABEL_ASIO_BUFFER, IDS_ASIO_BUFFER_SIZE},
                 {IDC_ASIO_DIRECT_MONITOR, IDS_ASIO_DIRECT_MONITOR},
                 {IDC_LOW_LATENCY, IDS_LOW_LATENCY},
                 {IDC_GROUP_WINDOWS_SOUND, IDS_WINDOWS_SOUND},
                 {IDC_MATCH_ASIO_RATE, IDS_MATCH_ASIO_RATE},
                 {IDC_MULTICHANNEL_WDM, IDS_MULTICHANNEL_WDM},
                 {IDC_DEFAULT, IDS_DEFAULT},
                 {IDCANCEL, IDS_REVERT},
                 {IDC_APPLY, IDS_APPLY},
                 {IDC_SHOW_README, IDS_SHOW_README},
                 {IDOK, IDS_CLOSE}};
    // Controls missing from the template are skipped.
    for (const auto& t : texts) {
        CString text;
        CWnd* control = GetDlgItem(t.control);
        if (control != nullptr && text.LoadString(t.text)) {
            control->SetWindowText(text);
        }
    }
}

void CDrvPropDlg::LoadControls()
{
    // Only asioLL2 exactly 1 checks the box.
    lowLatency = workingSettings.asioLL2 == 1 ? 1 : 0;
    if (workingSettings.asioLL2 == 1) {
        ClampOffsets(&workingSettings);
    }
    // The low-latency box is always left enabled.
    EnableIfDiffers(IDC_LOW_LATENCY, TRUE);
    slider.SetRange(0, static_cast<int>(kMaxBufSizeIndex), TRUE);
    slider.SetPos(static_cast<int>(workingSettings.bufSize2));
    // These inversions mirror StoreControls, so loading and storing keep the fields as they were.
    matchRate = workingSettings.fsSyncOff == 0 ? 1 : 0;
    directMonitor = workingSettings.asioMonitor != 0 ? 1 : 0;
    multichannel = workingSettings.use2ch == 0 ? 1 : 0;
    UpdateData(FALSE);
}

void CDrvPropDlg::RefreshUnitState()
{
    // The selection is reconsidered only when presence changed. It keeps the selected slot while
    // present, otherwise takes the lowest present one, otherwise -1.
    if (unitList.RefreshDeviceList()) {
        int keep = -1;
        if (selectedUnit >= 0 && selectedUnit < kUnitSlots && unitList.unitPresent[selectedUnit]) {
            keep = selectedUnit;
        } else {
            for (int i = 0; i < kUnitSlots; ++i) {
                if (unitList.unitPresent[i]) {
                    keep = i;
                    break;
                }
            }
        }
        int item = -1;
        // The item is found by slot index in its data; -1 clears the selection.
        for (int i = 0; i < unitList.GetCount(); ++i) {
            if (static_cast<int>(unitList.GetItemData(i)) == keep) {
                item = i;
                break;
            }
        }
        unitList.SetCurSel(item);
        selectedUnit = keep;
    }
    BOOL any = selectedUnit != -1;
    EnableIfDiffers(IDC_UNIT_LIST, any);
    EnableIfDiffers(IDC_RATE_LIST, any);
    EnableIfDiffers(IDC_CLOCK_STATE, any);
    if (!any) {
        SetTextIfDiffers(IDC_CLOCK_STATE, L"---");
        return;
    }
    ClockStatusBlock status = {};
    // A failed status read keeps the previous clock text and rate list.
    if (!UnitIoctl(unitPaths[selectedUnit].devicePath, IOCTL_CLOCK_GET_STATUS, &status, sizeof(status))) {
        return;
    }
    clockStatus = status;
    rateList.RefreshRateList(selectedUnit);
    int current = rateList.GetCurSel();
    // The rate list is reselected only when it does not show the running rate; a rate missing from
    // the list clears the selection.
    if (current < 0 || rateList.GetItemData(current) != clockStatus.currentRate) {
        int item = -1;
        for (int i = 0; i < rateList.GetCount(); ++i) {
            if (rateList.GetItemData(i) == clockStatus.currentRate) {
                item = i;
                break;
            }
        }
        rateList.SetCurSel(item);
    }
    CString clock;
    // statusByte6 0 shows internal; otherwise a nonzero statusByte7 shows external with the
    // reported rate, else unlock.
    if (clockStatus.statusByte6 == 0) {
        clock.LoadString(IDS_CLOCK_INTERNAL);
    } else if (clockStatus.statusByte7 != 0) {
        clock.Format(IDS_CLOCK_EXTERNAL, static_cast<int>(clockStatus.reportedRate));
    } else {
        clock.LoadString(IDS_CLOCK_UNLOCK);
    }
    SetTextIfDiffers(IDC_CLOCK_STATE, clock);
}

ULONG CDrvPropDlg::BufferSamples(ULONG rate, ULONG index, BOOL lowLatencyMode)
{
    const RateTimingTables& tables = kDefaultRateTimingTables;
    // An index past the table is capped at kMaxBufSizeIndex.
    if (index > kMaxBufSizeIndex) {
        index = kMaxBufSizeIndex;
    }
    if (lowLatencyMode) {
        // Without a low-latency line, the formula below is used.
        int line = LowLatencyRateLine(rate);
        if (line >= 0) {
            return static_cast<ULONG>(tables.LowLatencyAsioBufferSizeTable[line][index]);
        }
    } else if (rate <= 384000) {
        // Rate classes: up to 48000 is 0, up to 96000 is 1, up to 192000 is 2, and up to 384000 is
        // 3.
        int rateClass = rate <= 48000 ? 0 : rate <= 96000 ? 1 : rate <= 192000 ? 2 : 3;
        return static_cast<ULONG>(tables.AsioBufferSizeTable[rateClass][index]);
    }
    // 3.4 ms of samples rounded up, then up to a multiple of 16 (64-bit: any 32-bit rate).
    ULONGLONG q = (static_cast<ULONGLONG>(rate) * 34 + 9999) / 10000;
    return static_cast<ULONG>((q + 15) / 16 * 16);
}

void CDrvPropDlg::UpdateBufferLabel()
{
    ULONG rate = 0;
    // The first unit with a running session (unitCount not 0) supplies the rate.
    for (int i = 0; i < kUnitSlots && rate == 0; ++i) {
        SessionInfoBlock info = {};
        if (UnitIoctl(unitPaths[i].devicePath, IOCTL_ASIO_GET_SESSION_INFO, &info, sizeof(info)) &&
            info.unitCount != 0) {
            rate = info.sampleRate;
            break;
        }
    }
    if (rate == 0) {
        // As a fallback, units that answer the host-name request are asked for their reported
        // clock rate.
        for (int i = 0; i < kUnitSlots; ++i) {
            HostNameBlock name = {};
            if (!UnitIoctl(unitPaths[i].devicePath, IOCTL_DEVICE_GET_HOST_NAME, &name, sizeof(name))) {
                continue;
            }
            ValueBlock reported = {};
            if (UnitIoctl(unitPaths[i].devicePath, IOCTL_CLOCK_GET_REPORTED_RATE, &reported,
                          sizeof(reported))) {
                rate = reported.value;
                break;
            }
        }
    }
    CString label;
    if (rate == 0) {
        label.LoadString(IDS_BUFFER_UNKNOWN);
    } else {
        // The sample count follows the block's buffer index and mode, not the slider directly.
        ULONG samples = BufferSamples(rate, workingSettings.bufSize2, workingSettings.asioLL2 != 0);
        label.Format(IDS_BUFFER_SAMPLES, static_cast<int>(samples), static_cast<int>(rate));
    }
    SetTextIfDiffers(IDC_BUFFER_SIZE, label);
    int p = slider.GetPos();
    int m = slider.GetRangeMax();
    // The two rows of 'O' move in opposite directions. Example: range maximum 10 at position 3
    // gives 8 real-time marks and 4 stability marks.
    CString realTime(L'O', m + 1 - p > 0 ? m + 1 - p : 0);
    CString stability(L'O', p + 1 > 0 ? p + 1 : 0);
    SetTextIfDiffers(IDC_REALTIME_ROW, realTime);
    SetTextIfDiffers(IDC_STABILITY_ROW, stability);
}

void CDrvPropDlg::PlaceTickLabels()
{
    // There is one tic per position from 0 to the range maximum.
    slider.ClearTics(FALSE);
    int m = slider.GetRangeMax();
    for (int k = 0; k <= m; ++k) {
        slider.SetTic(k);
    }
    // A label's centre goes on its tick, converted from the slider's client coordinates.
    auto centreOn = [&](int id, int tick) {
        CWnd* label = GetDlgItem(id);
        if (label == nullptr) {
            return;
        }
        CRect r;
        label->GetWindowRect(&r);
        ScreenToClient(&r);
        // TBM_GETTICPOS gives the tic's x in slider client coordinates, which is mapped into the
        // dialog below.
        POINT tickPoint = {static_cast<LONG>(slider.SendMessage(TBM_GETTICPOS, static_cast<WPARAM>(tick))),
                           0};
        ::MapWindowPoints(slider.m_hWnd, m_hWnd, &tickPoint, 1);
        int width = r.Width();
        // Top and size are kept. Example: width 40 on a tic at x 100 moves the left edge to 80.
        label->MoveWindow(tickPoint.x - width / 2, r.top, width, r.Height());
    };
    // The tick label ids are taken as consecutive; labels past the range maximum are hidden.
    for (int k = 0; k <= IDC_TICK_11 - IDC_TICK_1; ++k) {
        if (k > m) {
            if (CWnd* label = GetDlgItem(IDC_TICK_1 + k)) {
                label->ShowWindow(SW_HIDE);
            }
            continue;
        }
        centreOn(IDC_TICK_1 + k, k);
    }
    // The mark sits over position 5, the position Default sets.
    centreOn(IDC_TICK_MARK, 5);
}

void CDrvPropDlg::StartPollTimer()
{
    // timerId 0 means no timer, so a second start never adds another. A failed SetTimer leaves 0
    // for the next try.
    if (timerId == 0) {
        timerId = SetTimer(kDrvPropTimer, kDrvPropPollMs);
    }
}

void CDrvPropDlg::StopPollTimer()
{
    if (timerId != 0) {
        KillTimer(timerId);
        timerId = 0;
    }
}

void CDrvPropDlg::SetTextIfDiffers(int id, LPCWSTR text)
{
    CWnd* control = GetDlgItem(id);
    if (control == nullptr) {
        return;
    }
    CString shown;
    control->GetWindowText(shown);
    // Unchanged text is not rewritten on each poll.
    if (shown != text) {
        control->SetWindowText(text);
    }
}

void CDrvPropDlg::EnableIfDiffers(int id, BOOL enable)
{
    HWND control = ::GetDlgItem(m_hWnd, id);
    // The enabled state is normalised to TRUE or FALSE before comparing, so enable must be exactly
    // TRUE or FALSE.
    if (control != nullptr && (::IsWindowEnabled(control) ? TRUE : FALSE) != enable) {
        ::EnableWindow(control, enable);
    }
}

BOOL CDrvPropDlg::PreTranslateMessage(MSG* msg)
{
    // The wheel changes neither the slider nor the lists.
    if (msg->message == WM_MOUSEWHEEL) {
        // Returning TRUE drops the message before any control of the dialog gets it.
        return TRUE;
    }
    return CDialog::PreTranslateMessage(msg);
}

// ---- Edits and polling ----

void CDrvPropDlg::OnTimer(UINT_PTR id)
{
    // Each poll re-reads presence, the clock and the rate behind the buffer label.
    RefreshUnitState();
    UpdateBufferLabel();
    CDialog::OnTimer(id);
}

void CDrvPropDlg::OnHScroll(UINT code, UINT pos, CScrollBar* bar)
{
    // The pointer names the control that scrolled; only the slider is one of ours.
    if (reinterpret_cast<CWnd*>(bar) != &slider) {
        CDialog::OnHScroll(code, pos, bar);
    }
    // The position is clamped as in StoreControls and written straight into the block, so the
    // label updates at once.
    int position = slider.GetPos();
    if (position < 0) {
        position = 0;
    }
    if (position > static_cast<int>(kMaxBufSizeIndex)) {
        position = static_cast<int>(kMaxBufSizeIndex);
    }
    workingSettings.bufSize2 = static_cast<uint32_t>(position);
    UpdateBufferLabel();
    applyButton.EnableWindow(TRUE);
}

void CDrvPropDlg::OnCheckChanged()
{
    applyButton.EnableWindow(TRUE);
}

void CDrvPropDlg::OnLowLatencyChanged()
{
    // asioLL2 follows the box at once so the label uses the new mode. Offsets are clamped only
    // when StoreControls runs.
    UpdateData(TRUE);
    workingSettings.asioLL2 = static_cast<uint32_t>(lowLatency);
    UpdateBufferLabel();
    applyButton.EnableWindow(TRUE);
}

void CDrvPropDlg::OnShowReadme()
{
    ShowReadme();
}

void CDrvPropDlg::OnRateDropDown()
{
    // Polling pauses while the list is open so that RefreshRateList cannot rebuild it under the
    // user; close-up restarts it.
    StopPollTimer();
}

void CDrvPropDlg::OnRateCloseUp()
{
    StartPollTimer();
}

void CDrvPropDlg::OnRateChosen()
{
    // No selection means nothing is sent.
    int item = rateList.GetCurSel();
    if (item < 0) {
        return;
    }
    ULONG rate = static_cast<ULONG>(rateList.GetItemData(item));
    if (selectedUnit >= 0 && selectedUnit < kUnitSlots) {
        // The answer is not used: the next poll shows the rate the unit runs at.
        ValueBlock request = {0, rate};
        UnitIoctl(unitPaths[selectedUnit].devicePath, IOCTL_CLOCK_SET_RATE, &request, sizeof(request));
    }
}

void CDrvPropDlg::OnUnitChosen()
{
    // The item data is the slot index, and RefreshUnitState then reads that unit's clock and
    // rates.
    int item = unitList.GetCurSel();
    if (item >= 0) {
        selectedUnit = static_cast<int>(unitList.GetItemData(item));
    }
    RefreshUnitState();
}
