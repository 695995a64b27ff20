// The driver settings dialog's writing side: the controls into the block, the block to every
// present unit, the messages when the settings wait for the streams or need a restart, Revert,
// Default and Close with its prompt.
#include "DrvProp3/DrvPropDlg.h"

#include "DrvProp3/resource.h"
#include "Shared/RateTimingTables.h"

namespace {

// A signed offset kept within -limit..limit.
int32_t Clamp(int32_t value, int32_t limit)
{
    // limit is expected to be non-negative. Example: Clamp(-900, 600) gives -600, and Clamp(250,
    // 600) gives 250.
    return value < -limit ? -limit : value > limit ? limit : value;
}

} // namespace

void CDrvPropDlg::ClampOffsets(UnitSettingsBlock* block)
{
    // The index is capped so that both table reads stay in range.
    ULONG index = block->bufSize2 > kMaxBufSizeIndex ? kMaxBufSizeIndex : block->bufSize2;
    const RateTimingTables& tables = kDefaultRateTimingTables;
    // The limit is the product of the low-latency period and count entries for this buffer size.
    int32_t limit = tables.LowLatencyPeriodMsTable[index] * tables.LowLatencyPeriodCountTable[index];
    // An offset whose enable flag is 0 is reset to 0 instead of clamped.
    block->offsetA = block->offsetAOn == 0 ? 0 : Clamp(block->offsetA, limit);
    block->offsetB = block->offsetBOn == 0 ? 0 : Clamp(block->offsetB, limit);
}

void CDrvPropDlg::StoreControls()
{
    // UpdateData(TRUE) pulls the four check boxes into their members before they are copied.
    UpdateData(TRUE);
    int position = slider.GetPos();
    // Same clamp as in OnHScroll: below 0 becomes 0, and above kMaxBufSizeIndex becomes the
    // maximum.
    workingSettings.bufSize2 =
        static_cast<uint32_t>(position < 0                                    ? 0
                              : position > static_cast<int>(kMaxBufSizeIndex) ? kMaxBufSizeIndex
                                                                              : position);
    // Offsets are clamped only when the low-latency box is checked.
    if (lowLatency == 1) {
        ClampOffsets(&workingSettings);
    }
    workingSettings.asioLL2 = static_cast<uint32_t>(lowLatency);
    // The check boxes are stored inverted: a checked match-rate box writes fsSyncOff 0, and a
    // checked multichannel box writes use2ch 0.
    workingSettings.fsSyncOff = matchRate == 0 ? 1 : 0;
    workingSettings.asioMonitor = static_cast<uint32_t>(directMonitor);
    workingSettings.use2ch = multichannel == 0 ? 1 : 0;
    const RateTimingTables& tables = kDefaultRateTimingTables;
    // midiInLite is derived, not shown: it comes from the plain or low-latency table, indexed by
    // the already clamped bufSize2.
    workingSettings.midiInLite = static_cast<uint32_t>(
        workingSettings.asioLL2 == 0 ? tables.MidiInLiteTable[workingSettings.bufSize2]
                                     : tables.LowLatencyMidiInLiteTable[workingSettings.bufSize2]);
}

BOOL CDrvPropDlg::SendSettings(ULONG* combined)
{
    SettingsRequest request = {};
    BOOL answered = FALSE;
    ULONG result = 0;
    // Slots that do not open and requests that fail are skipped; the result is TRUE once any unit
    // has answered.
    for (int i = 0; i < kUnitSlots; ++i) {
        if (!UnitPathOpens(unitPaths[i])) {
            continue;
        }
        // Each unit gets the block as edited, not the previous unit's answer.
        request.settings = workingSettings;
        request.result = 0;
        if (!UnitIoctl(unitPaths[i].devicePath, IOCTL_SETTINGS_SET, &request, sizeof(request))) {
            continue;
        }
        answered = TRUE;
        // Each answer is merged into the running result, so the strongest pending state across
        // units wins.
        result = CombineResult(result, request.result);
    }
    *combined = result;
    return answered;
}

ULONG CDrvPropDlg::CombineResult(ULONG combined, ULONG answer)
{
    // 2 is sticky and outranks 1, which outranks 0. Example: a stream-pending answer then a
    // restart answer gives 1, then 2, and 2 stays.
    if (combined == 2 || (answer & kSettingsPendingRestart) != 0) {
        return 2;
    }
    if (combined == 1 || (answer & kSettingsPendingStream) != 0) {
        return 1;
    }
    return 0;
}

int CDrvPropDlg::ApplySettings()
{
    // The block is rebuilt from the controls before it is sent.
    StoreControls();
    ULONG combined = 0;
    // When no unit answers, the dialog ends with IDCANCEL, and endedWithFailure tells OnOK not to
    // end it again.
    if (!SendSettings(&combined)) {
        AfxMessageBox(IDS_CONNECT_DEVICE, MB_OK);
        EndWithResult(IDCANCEL);
        return 0;
    }
    // Results: 1 means settings still wait for the streams, 2 means a power cycle is needed, 0
    // means otherwise.
    if (combined == 1) {
        // The last stream may end at once; the pending state is asked once after the wait.
        Sleep(kPendingRecheckMs);
        if (!NoSettingsPending()) {
            AfxMessageBox(IDS_DEVICE_IN_USE, MB_OK);
            return 1;
        }
        return 0;
    }
    if (combined == 2) {
        AfxMessageBox(IDS_POWER_CYCLE, MB_OK);
        return 2;
    }
    return 0;
}

BOOL CDrvPropDlg::NoSettingsPending()
{
    // Any unit still reporting pending makes the answer FALSE; units that do not open are skipped.
    for (int i = 0; i < kUnitSlots; ++i) {
        if (!UnitPathOpens(unitPaths[i])) {
            continue;
        }
        // One word in and out, sent as 0; a failed request counts as no pending settings.
        ULONG pending = 0;
        if (UnitIoctl(unitPaths[i].devicePath, IOCTL_SETTINGS_GET_PENDING, &pending, sizeof(pending)) &&
            pending != 0) {
            return FALSE;
        }
    }
    return TRUE;
}

void CDrvPropDlg::EndWithResult(int result)
{
    // The timer stops first so that no poll runs while the dialog ends.
    StopPollTimer();
    endedWithFailure = TRUE;
    EndDialog(result);
}

BOOL CDrvPropDlg::SettingsDiffer(const UnitSettingsBlock& a, const UnitSettingsBlock& b)
{
    auto flag = [](uint32_t v) { return v != 0; };
    // An offset's value counts only when its flag is on. Flags compare as true or false, so 1 and
    // 2 are equal. Example: both offsetAOn 0 with offsetA 5 and 9 is no difference.
    if (flag(a.offsetAOn) != flag(b.offsetAOn) || (a.offsetAOn != 0 && a.offsetA != b.offsetA)) {
        return TRUE;
    }
    if (flag(a.offsetBOn) != flag(b.offsetBOn) || (a.offsetBOn != 0 && a.offsetB != b.offsetB)) {
        return TRUE;
    }
    // The remaining numeric fields must match exactly.
    return a.bufSize2 != b.bufSize2 || flag(a.asioMonitor) != flag(b.asioMonitor) ||
           flag(a.asioSmaller) != flag(b.asioSmaller) || a.fsSyncOff != b.fsSyncOff ||
           a.asioLL2 != b.asioLL2 || a.midiInLite != b.midiInLite || a.use2ch != b.use2ch ||
           a.restartValue != b.restartValue;
}

void CDrvPropDlg::OnApply()
{
    int present = 0;
    // Every slot is probed, and the count only decides whether anything can be applied.
    for (int i = 0; i < kUnitSlots; ++i) {
        present += UnitPathOpens(unitPaths[i]) ? 1 : 0;
    }
    if (present == 0) {
        AfxMessageBox(IDS_CONNECT_DEVICE, MB_OK);
        EndWithResult(IDCANCEL);
        return;
    }
    // Focus moves to Close so that it does not stay on the Apply button that was just disabled.
    applyButton.EnableWindow(FALSE);
    if (CWnd* close = GetDlgItem(IDOK)) {
        GotoDlgCtrl(close);
    }
    ApplySettings();
    // The sent block becomes the baseline that Revert restores and that OnOK compares against.
    appliedSettings = workingSettings;
}

void CDrvPropDlg::OnCancel()
{
    // Revert: the dialog stays open, also for the Escape key.
    workingSettings = appliedSettings;
    LoadControls();
    applyButton.EnableWindow(FALSE);
    UpdateBufferLabel();
}

void CDrvPropDlg::OnDefault()
{
    // The defaults are: low latency on, buffer position 5, match rate on, direct monitor off,
    // multichannel off.
    lowLatency = 1;
    // This clamps with the old buffer size; StoreControls below clamps again with position 5,
    // because lowLatency is 1.
    ClampOffsets(&workingSettings);
    EnableIfDiffers(IDC_LOW_LATENCY, TRUE);
    slider.SetRange(0, static_cast<int>(kMaxBufSizeIndex), TRUE);
    slider.SetPos(5);
    matchRate = 1;
    directMonitor = 0;
    multichannel = 0;
    // The members go to the check boxes first, and StoreControls then reads them back into the
    // block.
    UpdateData(FALSE);
    StoreControls();
    UpdateBufferLabel();
    applyButton.EnableWindow(TRUE);
}

void CDrvPropDlg::OnOK()
{
    // The timer is stopped before the decision, because every path below can end the dialog.
    StopPollTimer();
    StoreControls();
    // With nothing changed, the dialog closes with at most a warning that earlier settings still
    // wait.
    if (!SettingsDiffer(workingSettings, appliedSettings)) {
        if (!NoSettingsPending()) {
            AfxMessageBox(IDS_DEVICE_IN_USE, MB_OK);
        }
        EndDialog(IDOK);
        return;
    }
    // Answering No closes with IDOK and leaves the edits unapplied.
    if (AfxMessageBox(IDS_CONFIRM_APPLY, MB_YESNO) == IDYES) {
        ApplySettings();
    }
    // A failed apply has ended the dialog with IDCANCEL already.
    if (!endedWithFailure) {
        EndDialog(IDOK);
    }
}
