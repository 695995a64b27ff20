// Loading and saving the driver settings under the service key. Registry failures are silent:
// defaults stand in for values that are missing or bad, failed writes are ignored, and a load
// that cannot read the key leaves the blocks, and through the saves the stored values, as they
// are.
#include "SettingsRegistry.h"
#include "PoolTags.h"
#include "Shared/ProductInfo.h"

namespace {

const WCHAR kProductInfoKeyPath[] =
    L"\\Registry\\Machine\\SOFTWARE\\Classes\\CLSID\\" PRODUCT_INFO_CLSID L"\\" PRODUCT_INFO_SUBKEY;

struct PerRateValue
{
    ULONG rate;
    const WCHAR* name;
};

const PerRateValue kPerRateValues[] = {
    {32000, L"As32"},   {44100, L"As44"},   {48000, L"As48"},   {88200, L"As88"},   {96000, L"As96"},
    {176400, L"As176"}, {192000, L"As192"}, {352800, L"As352"}, {384000, L"As384"},
};

HANDLE OpenKey(HANDLE root, PUNICODE_STRING name, bool create)
{
    OBJECT_ATTRIBUTES attributes;
    InitializeObjectAttributes(&attributes, name, OBJ_CASE_INSENSITIVE | OBJ_KERNEL_HANDLE, root, nullptr);
    HANDLE key = nullptr;
    NTSTATUS status =
        create ? ZwCreateKey(&key, KEY_ALL_ACCESS, &attributes, 0, nullptr, REG_OPTION_NON_VOLATILE, nullptr)
               : ZwOpenKey(&key, KEY_ALL_ACCESS, &attributes);
    return NT_SUCCESS(status) ? key : nullptr;
}

// Opens Parameters\Common below the service key, creating both subkeys when missing.
HANDLE OpenCommonKey(PCUNICODE_STRING serviceKey)
{
    if (serviceKey == nullptr || serviceKey->Buffer == nullptr) {
        return nullptr;
    }
    UNICODE_STRING servicePath = *serviceKey;
    HANDLE service = OpenKey(nullptr, &servicePath, false);
    if (service == nullptr) {
        return nullptr;
    }
    UNICODE_STRING parametersName;
    RtlInitUnicodeString(&parametersName, L"Parameters");
    HANDLE parameters = OpenKey(service, &parametersName, true);
    ZwClose(service);
    if (parameters == nullptr) {
        return nullptr;
    }
    UNICODE_STRING commonName;
    RtlInitUnicodeString(&commonName, L"Common");
    HANDLE common = OpenKey(parameters, &commonName, true);
    ZwClose(parameters);
    return common;
}

// What reading a value found.
enum class ValueRead
{
    Taken,   // a REG_DWORD of four bytes, copied out
    Missing, // no value of that name
    Bad,     // present but of another type or size
    Failed,  // the query itself failed (no pool, a bad handle): nothing is known of the value
};

// Reads a 32-bit value. Only a REG_DWORD of four bytes is taken: any other value is bad input
// and leaves *value, the caller's default, as it is.
ValueRead ReadDword(HANDLE key, const WCHAR* name, ULONG* value)
{
    UNICODE_STRING valueName;
    RtlInitUnicodeString(&valueName, name);
    ULONG length = FIELD_OFFSET(KEY_VALUE_FULL_INFORMATION, Name) + valueName.Length + sizeof(ULONG) * 2;
    PKEY_VALUE_FULL_INFORMATION information =
        (PKEY_VALUE_FULL_INFORMATION)ExAllocatePoolWithTag(NonPagedPoolNx, length, kTagRegistry);
    if (information == nullptr) {
        return ValueRead::Failed;
    }
    ULONG resultLength = 0;
    NTSTATUS status =
        ZwQueryValueKey(key, &valueName, KeyValueFullInformation, information, length, &resultLength);
    // A longer value answers STATUS_BUFFER_OVERFLOW with its type and size: bad, not failed.
    ValueRead result = status == STATUS_OBJECT_NAME_NOT_FOUND                   ? ValueRead::Missing
                       : NT_SUCCESS(status) || status == STATUS_BUFFER_OVERFLOW ? ValueRead::Bad
                                                                                : ValueRead::Failed;
    if (NT_SUCCESS(status) && information->Type == REG_DWORD && information->DataLength == sizeof(ULONG) &&
        information->DataOffset <= length - sizeof(ULONG)) {
        RtlCopyMemory(value, (PUCHAR)information + information->DataOffset, sizeof(ULONG));
        result = ValueRead::Taken;
    }
    ExFreePoolWithTag(information, kTagRegistry);
    return result;
}

void WriteDword(HANDLE key, const WCHAR* name, ULONG value)
{
    UNICODE_STRING valueName;
    RtlInitUnicodeString(&valueName, name);
    ZwSetValueKey(key, &valueName, 0, REG_DWORD, &value, sizeof(value));
}

// One of the seven values, loaded as its low 16 bits over the default in *field. False when
// the query failed outright: nothing is known of the stored value.
bool ReadSetting(HANDLE common, const WCHAR* name, uint32_t* field)
{
    ULONG value = *field;
    if (ReadDword(common, name, &value) == ValueRead::Failed) {
        return false;
    }
    *field = value & 0xFFFF;
    return true;
}

void LoadPerRateValue(GlobalSettings* settings, HANDLE common, const PerRateValue& entry)
{
    KIRQL oldIrql;
    KeAcquireSpinLock(&settings->settingsLock, &oldIrql);
    bool hasRow = FindRateRow(&settings->timing, entry.rate) != nullptr;
    KeReleaseSpinLock(&settings->settingsLock, oldIrql);
    if (!hasRow) {
        return;
    }
    ULONG samples = 0;
    ValueRead own = ReadDword(common, entry.name, &samples);
    if (own == ValueRead::Taken) {
        UpdateRateRow(settings, entry.rate, samples);
        return;
    }
    if (own == ValueRead::Failed) {
        return; // a value that may be good is never overwritten
    }
    // Missing or unreadable here: take the installation's value and keep it in the driver's own
    // key, which repairs a bad value.
    UNICODE_STRING productPath;
    RtlInitUnicodeString(&productPath, kProductInfoKeyPath);
    HANDLE product = OpenKey(nullptr, &productPath, false);
    if (product == nullptr) {
        return;
    }
    if (ReadDword(product, entry.name, &samples) == ValueRead::Taken) {
        UpdateRateRow(settings, entry.rate, samples);
        WriteDword(common, entry.name, samples);
    }
    ZwClose(product);
}

void LockRegistry(GlobalSettings* settings)
{
    KeWaitForSingleObject(&settings->registryLock, Executive, KernelMode, FALSE, nullptr);
}

void UnlockRegistry(GlobalSettings* settings)
{
    KeSetEvent(&settings->registryLock, IO_NO_INCREMENT, FALSE);
}

// Writes the seven values of a copy of the requested block (registry lock held).
void WriteRequested(GlobalSettings* settings, PCUNICODE_STRING serviceKey)
{
    UnitSettingsBlock block;
    SettingsReadRequested(settings, &block);
    HANDLE common = OpenCommonKey(serviceKey);
    if (common == nullptr) {
        return;
    }
    WriteDword(common, L"BufSize2", block.bufSize2);
    WriteDword(common, L"AsioSmaller", block.asioSmaller != 0 ? 1 : 0);
    WriteDword(common, L"FsSyncOff", block.fsSyncOff);
    WriteDword(common, L"MidiInLite", block.midiInLite);
    WriteDword(common, L"AsioMonitor", block.asioMonitor != 0 ? 1 : 0);
    WriteDword(common, L"AsioLL2", block.asioLL2);
    WriteDword(common, L"Use2ch", block.use2ch);
    ZwClose(common);
}

} // namespace

void UpdateRateRow(GlobalSettings* settings, ULONG rate, ULONG samples)
{
    KIRQL oldIrql;
    KeAcquireSpinLock(&settings->settingsLock, &oldIrql);
    RateTimingRow* row = FindRateRow(&settings->timing, rate);
    if (row != nullptr) {
        row->extraSamples = (LONG)samples;
        row->extraMs = (LONG)(samples * 1000 / rate);
        row->extraMicroframes = (LONG)(samples * 8000 / rate);
    }
    KeReleaseSpinLock(&settings->settingsLock, oldIrql);
}

void LoadSettings(GlobalSettings* settings, PCUNICODE_STRING serviceKey)
{
    PAGED_CODE();
    if (settings == nullptr) {
        return;
    }
    LockRegistry(settings);
    UnitSettingsBlock block = DefaultUnitSettings();
    HANDLE common = OpenCommonKey(serviceKey);
    // The seven values are taken whole: without the key (or with a query that failed for want
    // of resources) the blocks keep what they hold, and a passing shortage never stands
    // defaults in for stored values that a later save would then overwrite.
    bool whole = common != nullptr && ReadSetting(common, L"BufSize2", &block.bufSize2) &&
                 ReadSetting(common, L"AsioSmaller", &block.asioSmaller) &&
                 ReadSetting(common, L"FsSyncOff", &block.fsSyncOff) &&
                 ReadSetting(common, L"MidiInLite", &block.midiInLite) &&
                 ReadSetting(common, L"AsioMonitor", &block.asioMonitor) &&
                 ReadSetting(common, L"AsioLL2", &block.asioLL2) &&
                 ReadSetting(common, L"Use2ch", &block.use2ch);
    if (block.bufSize2 > kMaxBufSizeIndex) {
        block.bufSize2 = kMaxBufSizeIndex;
    }
    if (common != nullptr) {
        for (const PerRateValue& entry : kPerRateValues) {
            LoadPerRateValue(settings, common, entry);
        }
        ZwClose(common);
    }

    // One copy: a settings read never sees the loaded block without its rows. No stream's
    // settings change under it.
    KIRQL oldIrql;
    KeAcquireSpinLock(&settings->settingsLock, &oldIrql);
    if (whole && settings->clientCount <= 0) {
        RtlCopyMemory(&settings->active, &block, sizeof(block));
        RtlCopyMemory(&settings->requested, &block, sizeof(block));
        settings->requestedKnown = TRUE;
    }
    RtlCopyMemory(settings->requested.rateRows, settings->timing.rows, sizeof(settings->requested.rateRows));
    KeReleaseSpinLock(&settings->settingsLock, oldIrql);
    UnlockRegistry(settings);
}

void SaveSettings(GlobalSettings* settings, PCUNICODE_STRING serviceKey)
{
    PAGED_CODE();
    if (settings == nullptr) {
        return;
    }
    LockRegistry(settings);
    if (settings->requestedKnown) {
        WriteRequested(settings, serviceKey);
    }
    UnlockRegistry(settings);
}

BOOLEAN StoreSettings(GlobalSettings* settings, const UnitSettingsBlock* block, PCUNICODE_STRING serviceKey)
{
    PAGED_CODE();
    LockRegistry(settings);
    BOOLEAN applied = SettingsStoreRequested(settings, block);
    settings->requestedKnown = TRUE;
    WriteRequested(settings, serviceKey);
    UnlockRegistry(settings);
    return applied;
}
