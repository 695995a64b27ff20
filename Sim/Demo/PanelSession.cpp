// The panel session: the program runs on this thread in the machine's panel process, as a user
// would see it, while units come and go; each step checks what the panel shows.
#include "Sim/Demo/PanelSession.h"

#include "DrvProp3/AboutDlg.h"
#include "DrvProp3/CplPanel.h"
#include "DrvProp3/DrvPropApp.h"
#include "DrvProp3/DrvPropView.h"
#include "DrvProp3/MainFrame.h"
#include "DrvProp3/NoDevicePanel.h"
#include "DrvProp3/Stage.h"
#include "DrvProp3/resource.h"
#include "Platform/Resources/ResourceHost.h"
#include "Platform/Win32/UserModeHost.h"
#include "Platform/Win32/WinUserHost.h"
#include "Sim/Core/Process.h"
#include "Sim/Demo/DemoLog.h"
#include "Sim/Demo/PanelDemoMachine.h"

#include <filesystem>
#include <memory>

namespace Demo {

namespace {

const char16_t kPanelProgram[] = u"C:\\Windows\\System32\\Vxdp4420.exe";

class Session
{
public:
    Session(PanelDemoMachine& machine, std::string pictures)
        : machine_(machine), pictures_(std::move(pictures))
    {
    }

    CMainFrame& Frame() { return *static_cast<CMainFrame*>(app_->m_pMainWnd); }
    CStage& Stage() { return *static_cast<CDrvPropView*>(Frame().GetActiveView())->stage; }
    HWND FrameWindow() { return Frame().GetSafeHwnd(); }
    void Pass(unsigned milliseconds) { Platform::HostRunMessagesFor(milliseconds); }

    void Picture(const char* name)
    {
        std::string path = pictures_ + "/" + name;
        Check(Platform::HostSaveWindowPng(FrameWindow(), path), "save the panel's picture");
        Detail("picture %s", path.c_str());
    }

    void Start()
    {
        app_ = std::make_unique<CDrvPropApp>();
        Check(app_->InitInstance() != FALSE, "the panel program starts");
        Pass(100);
    }

    void End()
    {
        Platform::HostChooseMenuCommand(FrameWindow(), ID_APP_EXIT);
        Pass(100);
        app_->m_pMainWnd = nullptr;
        app_->ExitInstance();
        app_.reset();
    }

    PanelDemoMachine& machine_;
    std::string pictures_;
    std::unique_ptr<CDrvPropApp> app_;
};

// Closes the About box from its own message loop once its picture is taken.
class AboutCloser : public CWnd
{
public:
    explicit AboutCloser(std::string path) : path_(std::move(path)) {}
    void Arm()
    {
        CreateEx(0, nullptr, L"about closer", WS_POPUP, 0, 0, 1, 1, nullptr, nullptr);
        SetTimer(1, 50);
    }
    void OnTimer(UINT_PTR)
    {
        HWND about = nullptr;
        ::EnumWindows(
            [](HWND hwnd, LPARAM out) {
                if (Platform::HostClassName(hwnd) == u"#32770" && ::IsWindowVisible(hwnd)) {
                    *reinterpret_cast<HWND*>(out) = hwnd;
                    return FALSE;
                }
                return TRUE;
            },
            reinterpret_cast<LPARAM>(&about));
        if (about == nullptr) {
            return;
        }
        KillTimer(1);
        version = Platform::HostWindowText(::GetDlgItem(about, IDC_ABOUT_VERSION));
        saved = Platform::HostSaveWindowPng(about, path_);
        ::PostMessageW(about, WM_COMMAND, IDOK, 0);
    }
    std::u16string version;
    bool saved = false;

private:
    std::string path_;
    DECLARE_MESSAGE_MAP()
};

BEGIN_MESSAGE_MAP(AboutCloser, CWnd)
ON_WM_TIMER()
END_MESSAGE_MAP()

} // namespace

void RunPanelSession(Sim::ClockMode clockMode, const std::string& pictures)
{
    std::filesystem::create_directories(pictures);
    Step("the control panel: a machine of its own, the panel program in its 64-bit process");
    PanelDemoMachine machine(clockMode);
    HMODULE resources = nullptr;
    {
        Sim::ProcessScope scope(machine.PanelProcess());
        std::string error;
        resources = Platform::LoadResourceModule(PANEL_RES_PATH, u"VXDP4420.exe", &error);
        Check(resources != nullptr, "the panel's resources load");
        Platform::SetMainResourceModule(resources);
        // Where the ASIO driver's panel command finds the program.
        Platform::InstallLinkedProgram(kPanelProgram, [](const std::u16string& arguments, int show) {
            CDrvPropApp app;
            std::u16string line = arguments;
            return AfxWinMain(GetModuleHandleW(nullptr), nullptr, reinterpret_cast<LPWSTR>(line.data()),
                              show);
        });

        Session session(machine, pictures);
        Step("the panel starts with no unit");
        session.Start();
        Check(dynamic_cast<CCplPnlNoDev*>(session.Stage().panel) != nullptr, "the no-device panel shows");
        Detail("\"%s\", menu with %d popup(s)", "The device could not be found.",
               ::GetMenuItemCount(::GetMenu(session.FrameWindow())));
        session.Picture("demo-panel-1-no-device.png");

        Step("plug in a unit: the panel's rescan finds it within 17 ticks of 30 ms");
        int unitA = machine.Plug();
        session.Pass(600);
        auto* mixer = dynamic_cast<CCplPnl*>(session.Stage().panel);
        Check(mixer != nullptr, "the mixer panel of the unit shows");
        Check(::GetMenuItemCount(::GetMenu(session.FrameWindow())) == 2, "menu 128 with the Device popup");
        session.Picture("demo-panel-2-unit.png");

        Step("change a few controls: COMP and PHASE of channel 1 on, the gate knob dragged up");
        Sim::ParameterMemory& memory = machine.Memory(unitA);
        Platform::HostClick(Platform::HostCentreOf(mixer->compStrip[0].comp.GetSafeHwnd()));
        Platform::HostClick(Platform::HostCentreOf(mixer->preAmp[0].phase.GetSafeHwnd()));
        POINT gate = Platform::HostCentreOf(mixer->compStrip[0].gate.GetSafeHwnd());
        Platform::HostDrag(gate, POINT{gate.x, gate.y - 30}, 6);
        session.Pass(300);
        Check(memory.Value(Sim::ParamField::CompOn0) == 1, "the unit has COMP on");
        Check(memory.Value(Sim::ParamField::Phase0) == 1, "the unit has PHASE on");
        Detail("the unit's gate is now %u", memory.Value(Sim::ParamField::Gate0));
        session.Picture("demo-panel-3-changed.png");

        Step("plug in a second unit and choose it in Device > Select Device");
        machine.Plug();
        session.Pass(600);
        Check(Platform::HostChooseMenuCommand(session.FrameWindow(), ID_SELECT_DEVICE_2),
              "the second unit is offered");
        session.Pass(100);
        Check(session.Stage().devices.currentUnit == 1, "the second unit is current");
        Check(session.Stage().panel == mixer, "the same panel shows it, rebound");
        session.Picture("demo-panel-4-second-unit.png");

        Step("open the About box");
        AboutCloser closer(pictures + "/demo-panel-5-about.png");
        closer.Arm();
        Check(Platform::HostChooseMenuCommand(session.FrameWindow(), ID_APP_ABOUT), "the About command");
        session.Pass(300);
        Check(closer.saved, "the About box showed");
        Detail("picture %s/demo-panel-5-about.png", pictures.c_str());
        closer.DestroyWindow();

        Step("an ASIO host asks for the control panel: the running panel is raised");
        ::ShowWindow(session.FrameWindow(), SW_HIDE);
        Check(::WinExec("\"C:\\Windows\\System32\\Vxdp4420.exe\" DrvConfig 0", SW_SHOW) > 31,
              "the panel program is found");
        session.Pass(300);
        Check(::IsWindowVisible(session.FrameWindow()), "the first instance's window is shown again");
        Check(::GetForegroundWindow() == session.FrameWindow(), "and brought to the front");
        Detail("the second start (a process of its own) found the first by its mutex and ended");

        Step("unplug both units: the no-device panel comes back");
        machine.Unplug(0);
        session.Pass(100);
        Check(session.Stage().devices.currentUnit == 1, "the second unit stays current");
        machine.Unplug(1);
        session.Pass(100);
        Check(dynamic_cast<CCplPnlNoDev*>(session.Stage().panel) != nullptr, "the no-device panel shows");
        session.Picture("demo-panel-6-unplugged.png");

        Step("Exit: the panel saves its place and ends");
        session.End();
        Platform::SetMainResourceModule(nullptr);
        Platform::UnloadResourceModule(resources);
    }
    machine.Finish();
}

} // namespace Demo
