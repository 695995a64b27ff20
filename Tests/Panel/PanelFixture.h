// The panel's pieces on the machine that runs the kernel driver: the test's thread acts as the
// panel's UI thread in the 64-bit user process, with the panel's .res as the program's resources
// and GDI+ running. Units are plugged with their parameter memory, so a knob turned at the unit
// reaches the driver as a report and the panel as a notification. A small stage window receives
// WM_UNIT_EVENT and runs the 30 ms tick with the 17-tick rescan as the panel's stage does.
#pragma once

#include <afxwin.h>
#include <objbase.h>
#include <gdiplus.h>

#include "DrvProp3/DeviceThread.h"
#include "DrvProp3/WindowLayer.h"
#include "Platform/Resources/ResourceHost.h"
#include "Platform/Win32/WinUserHost.h"
#include "PanelMachine.h"
#include "Sim/Core/Process.h"

#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <functional>
#include <utility>
#include <vector>

namespace PanelTest {

constexpr ULONGLONG kMs = 10000;

// Records the events it receives, with the unit record each came from.
class EventRecorder : public CEvEntry, public CCplDef
{
public:
    struct Seen
    {
        int id;
        UnitRecord* unit;
        bool operator==(const Seen&) const = default;
    };

    EventRecorder(ULONG unitEvents, ULONG stageEvents)
    {
        unitMask = unitEvents;
        stageMask = stageEvents;
    }
    ~EventRecorder() { LeaveAll(); }

    std::vector<int> Ids() const
    {
        std::vector<int> ids;
        for (const Seen& s : seen) {
            ids.push_back(s.id);
        }
        return ids;
    }

    std::vector<Seen> seen;
    // Events fired on a unit's lists name that unit; stage events carry the source unit null.
    UnitRecord* from = nullptr;

#define PANEL_RECORD(name, id)                                                                               \
    void name() override                                                                                     \
    {                                                                                                        \
        seen.push_back({id, from});                                                                          \
    }
    PANEL_RECORD(OnUnitListChanged, 0)
    PANEL_RECORD(OnCurrentUnitChanged, 1)
    PANEL_RECORD(OnUnitBound, 2)
    PANEL_RECORD(OnTick, 3)
    PANEL_RECORD(OnReserved4, 4)
    PANEL_RECORD(OnDigitalOut, 5)
    PANEL_RECORD(OnChangeBit15, 6)
    PANEL_RECORD(OnChangeBit12, 7)
    PANEL_RECORD(OnChangeBit17, 8)
    PANEL_RECORD(OnChangeBit14, 9)
    PANEL_RECORD(OnMixLevel, 10)
    PANEL_RECORD(OnStateLoaded, 11)
    PANEL_RECORD(OnValueTip, 12)
    PANEL_RECORD(OnChangeBit0, 13)
    PANEL_RECORD(OnChangeBit1, 14)
    PANEL_RECORD(OnAllParams, 15)
    PANEL_RECORD(OnReserved16, 16)
    PANEL_RECORD(OnLevels, 17)
    PANEL_RECORD(OnChangeBit4, 18)
    PANEL_RECORD(OnChangeBit5, 19)
    PANEL_RECORD(OnSystem, 20)
    PANEL_RECORD(OnChangeBit8, 21)
    PANEL_RECORD(OnComp, 22)
    PANEL_RECORD(OnPreamp, 23)
    PANEL_RECORD(OnChangeBit11, 24)
    PANEL_RECORD(OnChangeBit13, 25)
    PANEL_RECORD(OnChangeBit16, 26)
    PANEL_RECORD(OnChangeBit19, 27)
    PANEL_RECORD(OnRefreshAll, 28)
#undef PANEL_RECORD
};

// Every unit event of the 29.
constexpr ULONG kAllUnitEvents = 0x1FFFFFE0;

// The stage's part that the device layer needs: a window for WM_UNIT_EVENT and the 30 ms tick
// (EV_TICK on the stage lists; the rescan every time the count reaches 500 ms).
class TestStage : public CWnd
{
public:
    explicit TestStage(CCplDevTh* devices) : devices_(devices) {}

    BOOL CreateStage()
    {
        return CreateEx(0, nullptr, L"Test stage", WS_OVERLAPPED | WS_VISIBLE, 100, 100, 640, 480, nullptr,
                        nullptr);
    }
    void StartTicks() { SetTimer(100, 30); }

    int unitEventMessages = 0;
    int rescans = 0;
    int rateWarnings = 0;

    LRESULT OnUnitEvent(WPARAM, LPARAM)
    {
        ++unitEventMessages;
        devices_->OnUnitEvents();
        return 0;
    }
    LRESULT OnRateWarning(WPARAM, LPARAM)
    {
        ++rateWarnings;
        return 0;
    }
    void OnTimer(UINT_PTR)
    {
        FireEvent(devices_->stageLists, EV_TICK);
        tickCounter_ += 30;
        if (tickCounter_ >= 500) {
            tickCounter_ = 0;
            ++rescans;
            devices_->Rescan();
        }
    }
    void PostNcDestroy() override {}

private:
    CCplDevTh* devices_;
    int tickCounter_ = 0;
    DECLARE_MESSAGE_MAP()
};

// A panel with the mixer panel's background, for controls and displays to live in.
class TestPanel : public CCplPnlWnd
{
public:
    UINT GetBackgroundId() override { return 281; }
    void DrawOverlay(HDC dc) override
    {
        for (auto& draw : overlays) {
            draw(dc);
        }
    }
    // Loads the background and creates the window in parent at (0, 0).
    BOOL CreatePanel(CWnd* parent)
    {
        if (!LoadBackground()) {
            return FALSE;
        }
        SIZE s = GetSize();
        return CreateChild(512, RECT{0, 0, s.cx, s.cy}, parent, TRUE);
    }
    std::vector<std::function<void(HDC)>> overlays;
    int rateWarnings = 0;
    LRESULT OnRateWarning(WPARAM, LPARAM)
    {
        ++rateWarnings;
        return 0;
    }
    DECLARE_MESSAGE_MAP()
};

class PanelFixture : public ::testing::Test
{
protected:
    void SetUp() override;
    void TearDown() override;

    // Plugs a unit whose cable 1 reaches its parameter memory and lets it settle.
    int Plug();
    void Unplug(int unit) { machine_.Unplug(unit); }
    Sim::ParameterMemory& Memory(int unit) { return machine_.Memory(unit); }
    // Starts the device layer with the test stage (and its tick when asked).
    void StartDevices(bool ticks = false);
    // Lets virtual time pass while the UI thread handles its messages.
    static void Run(unsigned milliseconds) { Platform::HostRunMessagesFor(milliseconds); }
    // Virtual time passes while the UI thread handles nothing.
    static void Idle(unsigned milliseconds) { Sleep(milliseconds); }
    // Creates the test panel on the stage.
    TestPanel& MakePanel();

    CCplDevTh& Devices() { return *devices_; }
    TestStage& Stage() { return *stage_; }
    UnitRecord& Record(int index) { return devices_->units[index]; }

    std::unique_ptr<CCplDevTh> devices_;
    std::unique_ptr<TestStage> stage_;
    std::unique_ptr<TestPanel> panel_;
    UnitPathTable paths_ = {};

    PanelMachine machine_;

private:
    std::optional<Sim::ProcessScope> scope_;
    HMODULE module_ = nullptr;
    ULONG_PTR gdiplus_ = 0;
    bool started_ = false;
};

} // namespace PanelTest
