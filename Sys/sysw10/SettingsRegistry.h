// Registry persistence of the driver settings: seven fields of the UnitSettingsBlock in the
// service key's Parameters\Common, and the nine per-rate extra-latency values, which fall back
// to the installation's product key when the driver's own key lacks them.
#pragma once

#include "GlobalSettings.h"
#include "KernelApi.h"

// Loads the settings at a unit's bring-up: the seven values replace both copies only while no
// stream holds the settings, and only when the key and all seven could be read (a missing or bad
// value reads as its default); the per-rate values always update the timing rows. Without
// settings neither function does anything.
_IRQL_requires_max_(PASSIVE_LEVEL)
void LoadSettings(GlobalSettings* settings, PCUNICODE_STRING serviceKey);
// Writes the seven values of the requested copy, once it holds what a load read or a client
// wrote; before that, nothing.
_IRQL_requires_max_(PASSIVE_LEVEL)
void SaveSettings(GlobalSettings* settings, PCUNICODE_STRING serviceKey);
// A client's block: stored as the requested one (SettingsStoreRequested, whose answer it
// answers) and saved, in one step against the loads and the other saves, so that a unit's
// bring-up never puts an older block over it. Loads, saves and stores follow one another.
_IRQL_requires_max_(PASSIVE_LEVEL)
BOOLEAN StoreSettings(GlobalSettings* settings, const UnitSettingsBlock* block, PCUNICODE_STRING serviceKey);
// Sets a rate row's extra latency and its whole milliseconds and microframes (truncated). A
// rate without a row changes nothing.
void UpdateRateRow(GlobalSettings* settings, ULONG rate, ULONG samples);
