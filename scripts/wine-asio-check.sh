#!/usr/bin/env bash
# The ASIO driver's Windows build under Wine: registers build/win64's VXAS4420.dll with regsvr32,
# checks the CLSID and ASIO keys it wrote, creates the driver through CoCreateInstance from
# AsioWineHost.exe (Tests/WineHost) and checks its answers on a machine without a unit (init 0
# and the no-device text). With LaunchProbe.exe copied as Vxdp4420.exe both beside the host
# (its program folder and current folder) and into system32 beside the driver, the host calls
# controlPanel: only the copy beside the driver may start, with "DrvConfig 0". Then it
# unregisters the driver and checks that both keys are gone. First, CallerAccessProbe.exe runs
# the kernel driver's guarded touches of a caller's memory (Sys/sysw10/CallerAccess.S, assembled
# as the driver's are) in user mode: each touch of an unmapped page or a raise by the probe must
# come back as STATUS_ACCESS_VIOLATION rather than end the program. Only the
# 64-bit side runs (32-bit Linux programs are refused here): the i686 VXAW4420.dll is checked for
# its five exports and their ordinals with the toolchain's objdump. Skips, saying why, where Wine
# is not installed.
#   scripts/wine-asio-check.sh [build/win64] [build/win32] [output folder]
set -euo pipefail
cd "$(dirname "$0")/.."
build=${1:-build/win64}
build32=${2:-build/win32}
out=${3:-build/wine-asio-check}
failed=0
fail() {
    echo "wine-asio-check: $*" >&2
    failed=1
}

# The export table of a library: "ordinal name" lines.
exports_of() { # objdump, dll
    "$1" -p "$2" | awk '/^\[Ordinal\/Name Pointer\] Table/ {on=1; next} on && NF==0 {on=0}
        on {gsub(/[\[\]]/, ""); print $1 + 1, $2}' | sort -n
}
expected_exports=$'1 DllEntryPoint\n2 DllRegisterServer\n3 DllUnregisterServer\n4 DllCanUnloadNow\n5 DllGetClassObject'

if [ -f "$build32/VXAW4420.dll" ] && command -v i686-w64-mingw32-objdump >/dev/null; then
    got=$(exports_of i686-w64-mingw32-objdump "$build32/VXAW4420.dll")
    if [ "$got" = "$expected_exports" ]; then
        echo "wine-asio-check: VXAW4420.dll exports the five entries with their ordinals"
    else
        fail "VXAW4420.dll exports differ:"$'\n'"$got"
    fi
else
    echo "wine-asio-check: $build32/VXAW4420.dll or the i686 objdump missing; its exports not checked"
fi

wine=$(command -v wine64 || command -v wine || true)
if [ -z "$wine" ]; then
    echo "wine-asio-check: skipped (Wine is not installed; scripts/install-deps.sh installs it)"
    exit $failed
fi
for f in VXAS4420.dll AsioWineHost.exe LaunchProbe.exe CallerAccessProbe.exe; do
    if [ ! -f "$build/$f" ]; then
        echo "wine-asio-check: $build/$f not found (build the Windows build first)" >&2
        exit 1
    fi
done
got=$(exports_of x86_64-w64-mingw32-objdump "$build/VXAS4420.dll")
[ "$got" = "$expected_exports" ] || fail "VXAS4420.dll exports differ:"$'\n'"$got"

mkdir -p "$out"
out=$(cd "$out" && pwd)
export WINEPREFIX="$out/prefix"
export WINEDEBUG=-all
export WINEDLLOVERRIDES="mscoree,mshtml="
trap 'WINEPREFIX="$WINEPREFIX" wineserver -k 2>/dev/null || true' EXIT
if [ ! -d "$WINEPREFIX" ]; then
    echo "wine-asio-check: creating a Wine prefix"
    timeout 300 wineboot --init >/dev/null 2>&1 || true
fi

echo "wine-asio-check: the kernel driver's exception guard"
cp "$build/CallerAccessProbe.exe" "$out/CallerAccessProbe.exe"
(cd "$out" && timeout 120 "$wine" CallerAccessProbe.exe 2>/dev/null | tr -d '\r' >guard.txt) ||
    fail "CallerAccessProbe.exe ended by an exception the guard did not catch"
sed 's/^/  /' "$out/guard.txt"
guard_expected=(
    "^lock-readable 0x00000000 calls 1$"
    "^lock-partly-unmapped 0xc0000005 calls 1$"
    "^copy-readable 0x00000000 calls 1$"
    "^copy-partly-unmapped 0xc0000005 calls 1$"
    "^copy-past-limit 0xc0000005 calls 1$"
    "^copy-wrapping 0xc0000005 calls 1$"
    "^lock-partly-unmapped-again 0xc0000005 calls 1$"
    "^done$"
)
for pattern in "${guard_expected[@]}"; do
    grep -q "$pattern" "$out/guard.txt" || fail "missing from the guard's answers: $pattern"
done

system32="$WINEPREFIX/drive_c/windows/system32"
clsid_key='HKCR\CLSID\{6B0E4C2A-93D5-4F71-A8E2-3C57D91B04F6}'
asio_key='HKLM\SOFTWARE\ASIO\TALO-STATION'
cp "$build/VXAS4420.dll" "$system32/Vxas4420.dll"
cp "$build/AsioWineHost.exe" "$out/AsioWineHost.exe"
reg() { timeout 60 "$wine" reg query "$@" 2>/dev/null | tr -d '\r'; }

echo "wine-asio-check: regsvr32 Vxas4420.dll"
timeout 120 "$wine" regsvr32 /s 'C:\windows\system32\Vxas4420.dll' >/dev/null 2>&1 || fail "regsvr32 failed"
inproc=$(reg "$clsid_key\\InprocServer32")
echo "$inproc" | grep -qi 'REG_SZ.*C:\\windows\\system32\\Vxas4420\.dll' || fail "InprocServer32 missing: $inproc"
echo "$inproc" | grep -q 'ThreadingModel.*REG_SZ.*Apartment' || fail "ThreadingModel missing: $inproc"
asio=$(reg "$asio_key")
echo "$asio" | grep -q 'CLSID.*REG_SZ.*{6B0E4C2A-93D5-4F71-A8E2-3C57D91B04F6}' || fail "ASIO key CLSID missing: $asio"
echo "$asio" | grep -q 'Description.*REG_SZ.*TALO-STATION' || fail "ASIO key Description missing: $asio"

echo "wine-asio-check: the host creates the driver"
(cd "$out" && timeout 120 "$wine" AsioWineHost.exe 2>/dev/null | tr -d '\r' >host.txt) || fail "the host failed"
sed 's/^/  /' "$out/host.txt"
expected=(
    "^created$"
    "^name TALO-STATION$"
    "^version 1$"
    "^init 0$"
    "^error Can not found a device\. Please connect the device\.$"
    "^future0 -998$"
    "^channels -1000 0 0$"
    "^outputReady 0$"
    "^released 0$"
)
for pattern in "${expected[@]}"; do
    grep -q "$pattern" "$out/host.txt" || fail "missing from the host's answers: $pattern"
done

echo "wine-asio-check: controlPanel starts the panel beside the driver, not one planted beside the host"
planted="$out/Vxdp4420.exe"
installed="$system32/Vxdp4420.exe"
rm -f "$planted.started" "$installed.started"
cp "$build/LaunchProbe.exe" "$planted"
cp "$build/LaunchProbe.exe" "$installed"
(cd "$out" && timeout 120 "$wine" AsioWineHost.exe panel 2>/dev/null | tr -d '\r' >panel.txt) ||
    fail "the host failed calling controlPanel"
grep -q '^controlPanel 0$' "$out/panel.txt" || fail "controlPanel did not answer ASE_OK"
for _ in $(seq 1 60); do
    [ -f "$installed.started" ] && break
    sleep 1
done
if [ -f "$installed.started" ]; then
    line=$(tr -d '\r' <"$installed.started")
    echo "  started: $line"
    echo "$line" | grep -qi '^"C:\\windows\\system32\\Vxdp4420\.exe" DrvConfig 0$' ||
        fail "the panel's command line: $line"
else
    fail "the panel beside the driver was not started"
fi
[ ! -f "$planted.started" ] || fail "the Vxdp4420.exe planted beside the host was started"
rm -f "$planted" "$planted.started" "$installed" "$installed.started"

echo "wine-asio-check: regsvr32 /u Vxas4420.dll"
timeout 120 "$wine" regsvr32 /s /u 'C:\windows\system32\Vxas4420.dll' >/dev/null 2>&1 || fail "regsvr32 /u failed"
key_exists() { timeout 60 "$wine" reg query "$1" >/dev/null 2>&1; }
! key_exists "$clsid_key" || fail "the CLSID key is still there"
! key_exists "$asio_key" || fail "the ASIO key is still there"
key_exists 'HKLM\SOFTWARE\ASIO' || fail "HKLM\SOFTWARE\ASIO went too"

if [ $failed -ne 0 ]; then
    exit 1
fi
echo "wine-asio-check: the kernel's exception guard answers STATUS_ACCESS_VIOLATION; VXAS4420.dll registers, creates, starts the panel from its own folder and unregisters under Wine"
