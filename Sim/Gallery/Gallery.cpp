// The resource gallery: renders every image resource of the panel's .res into PNG files, the mixer
// panel's background with each control's sprite cell at its place, and each dialog as the window
// system draws it, so that the look can be checked by eye.
//   gallery <VXDP4420.res> <output folder>
#include "DrvProp3/resource.h"
#include "Platform/Resources/ResourceHost.h"
#include "Sim/Core/Machine.h"
#include "Sim/Core/Process.h"
#include "Sim/Gallery/GalleryDialogs.h"
#include "Sim/Gallery/GalleryImage.h"

#include <cstdio>
#include <string>

namespace {

using Gallery::Image;

struct Sprite
{
    UINT png;
    int columns, rows;
    int frame; // the cell shown: down the column first for sprites, along the row for the knob
    bool alongRow;
    int x, y;
};

// The mixer panel's controls at their panel client positions (channel 2 is 180 pixels lower),
// each in a state that shows what its image holds.
std::vector<Sprite> MixerSprites()
{
    std::vector<Sprite> sprites;
    for (int ch = 0; ch < 2; ++ch) {
        const int dy = ch * 180;
        sprites.push_back({IDP_BTN_SWITCH, 2, 4, ch == 0 ? 2 : 0, false, 64, 65 + dy}); // LO-CUT
        sprites.push_back({IDP_BTN_SWITCH, 2, 4, 0, false, 64, 120 + dy});              // PHASE
        sprites.push_back({IDP_KNOB, 65, 1, 20 + 20 * ch, true, 104, 154 + dy});        // SENS
        sprites.push_back({IDP_BTN_COMP, 2, 4, ch == 0 ? 2 : 0, false, 184, 65 + dy});  // COMP
        const int knobX[] = {180, 230, 280, 330, 380, 430};
        for (int k = 0; k < 6; ++k) {
            sprites.push_back({IDP_KNOB, 65, 1, 8 + 9 * k, true, knobX[k], 154 + dy});
        }
        // Level bars: the lit column's top two thirds over the unlit column.
        sprites.push_back({IDP_METER_CH, 2, 1, 1, true, 117, 56 + dy});
        sprites.push_back({IDP_METER_CH, 2, 1, 1, true, 443, 56 + dy});
        sprites.push_back({IDP_METER_GR, 2, 1, 1, true, 243, 56 + dy});
        sprites.push_back({IDP_LAMP, 2, 1, ch == 0 ? 0 : 1, true, 117, 48 + dy});
        sprites.push_back({IDP_LAMP, 2, 1, 1, true, 443, 48 + dy});
        sprites.push_back({IDP_COMP_BACK_ON, 1, 1, 0, true, 302, 52 + dy});
        sprites.push_back(
            {UINT(ch == 0 ? IDP_COMP_OVER_ON : IDP_COMP_OVER_OFF), 1, 1, 0, true, 302, 52 + dy});
        sprites.push_back({IDP_COMP_TOP, 1, 1, 0, true, 302, 52 + dy});
    }
    sprites.push_back({IDP_BTN_SWITCH, 2, 4, 2, false, 64, 196});  // AUTO-SENS
    sprites.push_back({IDP_BTN_SWITCH, 2, 4, 0, false, 184, 196}); // LINK
    sprites.push_back({IDP_KNOB, 65, 1, 48, true, 511, 216});
    sprites.push_back({IDP_KNOB, 65, 1, 48, true, 511, 271});
    sprites.push_back({IDP_KNOB, 65, 1, 40, true, 511, 326});
    sprites.push_back({IDP_METER_MIX, 2, 1, 1, true, 507, 75});
    sprites.push_back({IDP_METER_MIX, 2, 1, 1, true, 539, 75});
    sprites.push_back({IDP_LAMP, 2, 1, 1, true, 507, 66});
    sprites.push_back({IDP_LAMP, 2, 1, 1, true, 539, 66});
    sprites.push_back({IDP_DISP_FREQ, 1, 8, 1, false, 92, 385});
    sprites.push_back({IDP_BTN_FREQ, 1, 2, 0, false, 162, 384});
    sprites.push_back({IDP_DISP_CLOCK, 1, 4, 0, false, 232, 385});
    return sprites;
}

bool Compose(const std::string& folder)
{
    Image panel;
    if (!Gallery::LoadPngResource(IDP_PANEL_MIXER, &panel)) {
        return false;
    }
    for (const Sprite& s : MixerSprites()) {
        Image sheet;
        if (!Gallery::LoadPngResource(s.png, &sheet)) {
            return false;
        }
        const int cw = sheet.width / s.columns, ch = sheet.height / s.rows;
        const int col = s.alongRow ? s.frame % s.columns : s.frame / s.rows;
        const int row = s.alongRow ? s.frame / s.columns : s.frame % s.rows;
        panel.BlendFrom(sheet, col * cw, row * ch, cw, ch, s.x, s.y);
        if (s.png == IDP_METER_CH || s.png == IDP_METER_GR || s.png == IDP_METER_MIX) {
            // The lit column from two thirds of the main zone up.
            const int lit = ch / 3;
            panel.BlendFrom(sheet, 0, lit, cw, ch - lit, s.x, s.y + lit);
        }
    }
    return Gallery::SavePng(panel, folder + "/mixer-panel-composed.png");
}

} // namespace

int main(int argc, char** argv)
{
    if (argc != 3) {
        std::fprintf(stderr, "usage: %s <VXDP4420.res> <output folder>\n", argv[0]);
        return 2;
    }
    Sim::Machine machine;
    Sim::Process& process = machine.CreateProcess("VXDP4420.exe", false);
    Sim::ProcessScope scope(process);
    std::string error;
    HMODULE module = Platform::LoadResourceModule(argv[1], u"VXDP4420.exe", &error);
    if (!module) {
        std::fprintf(stderr, "gallery: %s\n", error.c_str());
        return 1;
    }
    Platform::SetMainResourceModule(module);
    const std::string folder = argv[2];
    int written = Gallery::WriteEveryImage(module, folder);
    bool composed = Compose(folder);
    // Each dialog in English, then again in German and in Japanese.
    int dialogs = Gallery::WriteEveryDialog(module, folder, "");
    const struct
    {
        LANGID language;
        const char* suffix;
    } languages[] = {{MAKELANGID(LANG_GERMAN, SUBLANG_GERMAN), "-de"},
                     {MAKELANGID(LANG_JAPANESE, SUBLANG_DEFAULT), "-ja"}};
    for (const auto& l : languages) {
        SetThreadUILanguage(l.language);
        int more = Gallery::WriteEveryDialog(module, folder, l.suffix);
        dialogs = (dialogs < 0 || more < 0) ? -1 : dialogs + more;
    }
    SetThreadUILanguage(0);
    Platform::UnloadResourceModule(module);
    if (written < 0 || !composed || dialogs < 0) {
        std::fprintf(stderr, "gallery: could not render the images or the dialogs\n");
        return 1;
    }
    std::printf("gallery: %d images, %d dialogs and the composed mixer panel in %s\n", written, dialogs,
                folder.c_str());
    return 0;
}
