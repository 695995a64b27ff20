// Settings files: the 124-byte layout (header, version, then the fields, little-endian, flags as
// one byte of 0 or 1), the load and save, and the stage's two commands with their dialogs.
#include "DrvProp3/CplFile.h"

#include "DrvProp3/DeviceThread.h"
#include "DrvProp3/PanelMessages.h"
#include "DrvProp3/resource.h"

#include <cstring>

namespace {

constexpr char kHeader[] = "TALO-STATION Control Panel Data";
constexpr char kVersion[] = "Ver100";
constexpr UINT kHeaderLimit = 63;
constexpr UINT kVersionLimit = 7;
static_assert(sizeof(kHeader) == 32 && sizeof(kVersion) == 7);

// The dialogs' filter and default extension.
constexpr WCHAR kProduct[] = L"TALO-STATION";
constexpr WCHAR kExtension[] = L".talo";

// The fields of one input in file order: flag compOn, the six compressor values, flag phase,
// flag loCut, sens (31 bytes).
template <class Flag, class Value> void EachChannelField(ChannelParams& c, Flag flag, Value value)
{
    flag(&c.compOn);
    value(&c.gate);
    value(&c.attack);
    value(&c.release);
    value(&c.threshold);
    value(&c.ratio);
    value(&c.compGain);
    flag(&c.phase);
    flag(&c.loCut);
    value(&c.sens);
}

// Every field after the version text in file order (85 bytes).
template <class Flag, class Value> void EachField(DeviceStateBlock& s, Flag flag, Value value)
{
    flag(&s.digitalInAuto);
    flag(&s.autoSensAuto);
    value(&s.autoSensMargin);
    value(&s.digitalOutSource);
    flag(&s.preampLink);
    EachChannelField(s.channels[0], flag, value);
    EachChannelField(s.channels[1], flag, value);
    for (uint32_t& level : s.mixerLevel) {
        value(&level);
    }
}

const uint8_t* WriteAllBytes(const DeviceStateBlock& s)
{
    return reinterpret_cast<const uint8_t*>(&s) + kWriteAllFirstByte;
}

// The unit the panel shows now, or none.
UnitRecord* CurrentUnitOf(CCplDevTh* devices)
{
    return devices != nullptr ? devices->CurrentRecord() : nullptr;
}

CString Filter()
{
    CString format;
    format.LoadString(IDS_FILE_FILTER);
    CString filter;
    filter.Format(format, kProduct, kExtension, kExtension);
    return filter;
}

} // namespace

CuFileCtrl::~CuFileCtrl()
{
    try {
        if (isOpen) {
            CFile::Close();
        }
    } catch (CFileException* e) {
        e->Delete();
    }
    isOpen = FALSE;
    ResetError();
}

void CuFileCtrl::Close()
{
    if (isOpen) {
        CFile::Close();
    }
    isOpen = FALSE;
    ResetError();
}

void CuFileCtrl::ResetError()
{
    fileError.m_cause = CFileException::none;
    fileError.m_lOsError = -1;
    fileError.m_strFileName.Empty();
}

BOOL CCplFile::OpenFor(LPCWSTR path, UINT flags)
{
    Close();
    isOpen = Open(path, flags, &fileError);
    return isOpen;
}

bool CCplFile::ReadText(char* text, UINT limit)
{
    UINT count = 0;
    while (count < limit) {
        char c = 0;
        if (Read(&c, 1) != 1) {
            return false;
        }
        if (c == 0) {
            break;
        }
        text[count++] = c;
    }
    text[count] = 0;
    return true;
}

bool CCplFile::ReadFlag(uint32_t* value)
{
    uint8_t byte = 0;
    if (Read(&byte, 1) != 1) {
        return false;
    }
    *value = byte != 0 ? 1 : 0;
    return true;
}

bool CCplFile::ReadValue(uint32_t* value)
{
    uint8_t bytes[4] = {};
    if (Read(bytes, 4) != 4) {
        return false;
    }
    *value =
        uint32_t(bytes[0]) | uint32_t(bytes[1]) << 8 | uint32_t(bytes[2]) << 16 | uint32_t(bytes[3]) << 24;
    return true;
}

void CCplFile::WriteFlag(uint32_t value)
{
    uint8_t byte = value != 0 ? 1 : 0;
    Write(&byte, 1);
}

void CCplFile::WriteValue(uint32_t value)
{
    uint8_t bytes[4] = {uint8_t(value), uint8_t(value >> 8), uint8_t(value >> 16), uint8_t(value >> 24)};
    Write(bytes, 4);
}

BOOL CCplFile::Load(LPCWSTR path, UnitRecord* unit)
{
    unitRefused = FALSE;
    if (unit == nullptr || unit->present == 0) {
        return FALSE;
    }
    DeviceStateBlock loaded;
    PresetState(&loaded);
    if (!OpenFor(path, CFile::modeRead)) {
        return FALSE;
    }
    bool complete = true;
    try {
        char header[kHeaderLimit + 1] = {};
        if (!ReadText(header, kHeaderLimit) || strcmp(header, kHeader) != 0) {
            complete = false;
        } else if (!ReadText(versionText, kVersionLimit)) {
            complete = false;
        } else {
            EachField(
                loaded, [&](uint32_t* v) { complete = complete && ReadFlag(v); },
                [&](uint32_t* v) { complete = complete && ReadValue(v); });
        }
    } catch (CFileException* e) {
        fileError.m_cause = e->m_cause;
        fileError.m_lOsError = e->m_lOsError;
        e->Delete();
        complete = false;
    }
    try {
        Close();
    } catch (CFileException* e) {
        e->Delete();
    }
    if (!complete) {
        return FALSE;
    }
    // Fields 4 to 34 replace the copy's: systemMode, systemSwitch and autoSensState, which the
    // file does not hold, become 0; changeFlags, deviceUsable and the versions stay.
    bool changed =
        memcmp(WriteAllBytes(loaded), WriteAllBytes(unit->state), kWriteAllEndByte - kWriteAllFirstByte) != 0;
    const DeviceStateBlock shown = unit->state;
    memcpy(reinterpret_cast<uint8_t*>(&unit->state) + kWriteAllFirstByte, WriteAllBytes(loaded),
           kWriteAllEndByte - kWriteAllFirstByte);
    if (changed && !UnitWriteAll(unit)) {
        // The driver took nothing: the copy stays what was last read from the unit, and the
        // unit's own changes and its loss reach the panel as always.
        unit->state = shown;
        unitRefused = TRUE;
        return FALSE;
    }
    FireEvent(unit->eventLists, EV_ALL_PARAMS);
    FireEvent(unit->eventLists, EV_STATE_LOADED);
    return TRUE;
}

BOOL CCplFile::Save(LPCWSTR path, UnitRecord* unit)
{
    if (unit == nullptr || unit->present == 0) {
        return FALSE;
    }
    // A fresh read of the driver's state, not the copy; the change bits it hands out are dropped.
    DeviceParamStateReply request = {};
    request.request.command = PARAM_READ_STATE;
    PresetState(&request.state);
    if (!UnitIoctl(unit->devicePath, IOCTL_PARAM_REQUEST, &request, sizeof(request))) {
        return FALSE;
    }
    DeviceStateBlock& state = request.state;
    if (!OpenFor(path, CFile::modeCreate | CFile::modeWrite)) {
        return FALSE;
    }
    bool written = true;
    try {
        Write(kHeader, sizeof(kHeader));
        Write(kVersion, sizeof(kVersion));
        EachField(
            state, [&](uint32_t* v) { WriteFlag(*v); }, [&](uint32_t* v) { WriteValue(*v); });
    } catch (CFileException* e) {
        fileError.m_cause = e->m_cause;
        fileError.m_lOsError = e->m_lOsError;
        e->Delete();
        written = false;
    }
    // The cause of a failed write outlives the close only in the answer.
    try {
        Close();
    } catch (CFileException* e) {
        e->Delete();
        written = false;
    }
    return written ? TRUE : FALSE;
}

void CCplFile::LoadCommand(CCplDevTh* devices)
{
    CFileDialog dialog(TRUE, kExtension, nullptr, OFN_HIDEREADONLY | OFN_OVERWRITEPROMPT | OFN_EXPLORER,
                       Filter(), nullptr);
    if (dialog.DoModal() != IDOK) {
        return;
    }
    CCplFile file;
    if (file.Load(dialog.GetPathName(), CurrentUnitOf(devices))) {
        return;
    }
    if (file.unitRefused) {
        // As a failed Apply says it: the file was read, the unit is what failed.
        AfxMessageBox(IDS_CONNECT_DEVICE, MB_OK);
    } else {
        AfxMessageBox(IDS_READ_FAILED, MB_OK | MB_ICONEXCLAMATION);
    }
}

void CCplFile::SaveCommand(CCplDevTh* devices)
{
    CFileDialog dialog(FALSE, kExtension, nullptr, OFN_HIDEREADONLY | OFN_OVERWRITEPROMPT | OFN_EXPLORER,
                       Filter(), nullptr);
    if (dialog.DoModal() != IDOK) {
        return;
    }
    CCplFile file;
    if (!file.Save(dialog.GetPathName(), CurrentUnitOf(devices))) {
        AfxMessageBox(IDS_SAVE_FAILED, MB_OK | MB_ICONEXCLAMATION);
    }
}
