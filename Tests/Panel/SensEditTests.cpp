// The sensitivity box bound to a plugged unit: typed values stored and sent as half decibels,
// refused values replaced, Enter committing twice, the read-only click, the typing filter, and
// pasted text that the filter never saw.
#include "DrvProp3/SensEdit.h"
#include "DrvProp3/VolumeKnobs.h"
#include "PanelFixture.h"

#include <cstring>
#include <string>

namespace PanelTest {
namespace {

class SensEdit : public PanelFixture
{
protected:
    void SetUp() override
    {
        PanelFixture::SetUp();
        unit_ = Plug();
        StartDevices();
        ASSERT_TRUE(set_.LoadImages());
        panel_ = &MakePanel();
        ASSERT_TRUE(
            knob_.CreateKnob(panel_, POINT{104, 154}, &set_, 516, 0, EventBit(EV_PREAMP), &Record(0)));
        ASSERT_TRUE(box_.CreateBox(panel_, RECT{53, 164, 97, 177}, 517, 0, &Record(0)));
        ASSERT_TRUE(Memory(unit_).TurnKnob(Sim::ParamField::Sens0, 40));
        Run(100);
        ASSERT_EQ(Text(), "20.0");
    }
    void TearDown() override
    {
        box_.DestroyBox();
        knob_.DestroyWindow();
        PanelFixture::TearDown();
    }
    std::string Text()
    {
        CString text;
        box_.GetWindowText(text);
        std::string narrow;
        for (int i = 0; i < text.GetLength(); ++i) {
            narrow += static_cast<char>(text[i]);
        }
        return narrow;
    }
    bool ReadOnly() { return (::GetWindowLongW(box_.GetSafeHwnd(), GWL_STYLE) & ES_READONLY) != 0; }
    // A double click makes the box writable; the whole text is then selected for replacing.
    void OpenForTyping()
    {
        box_.SendMessage(WM_LBUTTONDBLCLK, MK_LBUTTON, MAKELPARAM(5, 5));
        box_.SetFocus();
        box_.SetSel(0, -1);
    }
    void Type(const std::string& keys)
    {
        for (char c : keys) {
            box_.SendMessage(WM_CHAR, static_cast<WPARAM>(static_cast<unsigned char>(c)), 1);
        }
    }

    int unit_ = 0;
    CRsVrRR set_;
    TestPanel* panel_ = nullptr;
    CBtnPreSens knob_;
    CValPreSens box_;
};

TEST_F(SensEdit, TypedDecibelsAreStoredAndSentAsHalfDecibels)
{
    struct Case
    {
        const char* typed;
        uint32_t sent; // 40 (20.0 dB, the value before) when refused
        const char* shown;
    };
    const Case cases[] = {
        {"12.3", 24, "12.0"}, {"54", 108, "54.0"}, {"54.5", 40, "20.0"}, {"\b", 0, " 0.0"},
        {"0.5", 1, " 0.5"},   {".5", 1, " 0.5"},   {"7.", 14, " 7.0"},   {"..5", 0, " 0.0"},
    };
    for (const Case& c : cases) {
        ASSERT_TRUE(Memory(unit_).TurnKnob(Sim::ParamField::Sens0, 40));
        Run(100);
        OpenForTyping();
        EXPECT_FALSE(ReadOnly());
        Type(c.typed);
        Type("\r");
        Run(100);
        EXPECT_EQ(Memory(unit_).Value(Sim::ParamField::Sens0), c.sent) << c.typed;
        EXPECT_EQ(Record(0).state.channels[0].sens, c.sent) << c.typed;
        EXPECT_EQ(Text(), c.shown) << c.typed;
        EXPECT_EQ(knob_.position, static_cast<int>(c.sent)) << "the knob follows through EV_PREAMP";
        EXPECT_TRUE(ReadOnly());
        EXPECT_EQ(::GetFocus(), panel_->GetSafeHwnd());
    }
}

TEST_F(SensEdit, EnterCommitsAndTheFocusMovingToThePanelCommitsAgain)
{
    OpenForTyping();
    Type("30");
    EventRecorder recorder(EventBit(EV_PREAMP), 0);
    recorder.BindUnit(&Record(0));
    Type("\r");
    EXPECT_EQ(recorder.seen.size(), 2u) << "two commits, the same value sent twice";
    Run(100);
    EXPECT_EQ(Memory(unit_).Value(Sim::ParamField::Sens0), 60u);
    recorder.LeaveAll();
}

TEST_F(SensEdit, ClickingTheReadOnlyBoxThenElsewhereSendsTheShownValueAgain)
{
    EventRecorder recorder(EventBit(EV_PREAMP), 0);
    recorder.BindUnit(&Record(0));
    Platform::HostClick(Platform::HostCentreOf(box_.GetSafeHwnd()));
    Run(20);
    EXPECT_TRUE(ReadOnly());
    EXPECT_EQ(::GetFocus(), box_.GetSafeHwnd());
    Type("9");
    EXPECT_EQ(Text(), "20.0") << "a read-only box takes no typing";
    panel_->SetFocus();
    Run(100);
    EXPECT_EQ(recorder.seen.size(), 1u);
    EXPECT_EQ(Memory(unit_).Value(Sim::ParamField::Sens0), 40u);
    EXPECT_EQ(Text(), "20.0");
    recorder.LeaveAll();
}

TEST_F(SensEdit, OnlyDigitsAPointAndBackspaceFitAtMostFour)
{
    OpenForTyping();
    Type("-a1x2-3.45");
    EXPECT_EQ(Text(), "123.");
    Type("\b\b");
    EXPECT_EQ(Text(), "12");
    Type(" 5");
    EXPECT_EQ(Text(), "125");
}

// Text put on the clipboard by another window of the program.
void PutOnClipboard(HWND owner, const std::u16string& text)
{
    HANDLE block = ::GlobalAlloc(GMEM_MOVEABLE, (text.size() + 1) * sizeof(char16_t));
    ASSERT_NE(block, nullptr);
    std::memcpy(::GlobalLock(block), text.c_str(), (text.size() + 1) * sizeof(char16_t));
    ::GlobalUnlock(block);
    ASSERT_TRUE(::OpenClipboard(owner));
    ::EmptyClipboard();
    EXPECT_EQ(::SetClipboardData(CF_UNICODETEXT, block), block);
    ::CloseClipboard();
}

// A paste gets past the typing filter; the commit still reads only a decimal number.
TEST_F(SensEdit, PastedTextIsReadAsADecimalNumberOrRefused)
{
    enum How
    {
        Message,
        ShiftInsert,
        CtrlV
    };
    struct Case
    {
        const char16_t* pasted;
        How how;
        uint32_t sent; // 40 (20.0 dB, the value before) when refused
        const char* shown;
    };
    const Case cases[] = {
        {u"0x1A", ShiftInsert, 40, "20.0"},
        {u"1e1", Message, 40, "20.0"},
        {u"-5", Message, 40, "20.0"},
        {u"+5", ShiftInsert, 40, "20.0"},
        {u"12a", Message, 40, "20.0"},
        {u"9 5", Message, 40, "20.0"},
        {u"12.5", Message, 25, "12.5"},
        {u"7.5", ShiftInsert, 15, " 7.5"},
        {u" 9.5", Message, 19, " 9.5"},
        {u"3\r\n4", Message, 6, " 3.0"},
        {u"123456", Message, 40, "20.0"},
        {u"1.2.", Message, 2, " 1.0"},
        // Ctrl+V is a character, which the box's filter drops: the text stays as it was.
        {u"33", CtrlV, 40, "20.0"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.pasted, c.pasted + std::char_traits<char16_t>::length(c.pasted)));
        ASSERT_TRUE(Memory(unit_).TurnKnob(Sim::ParamField::Sens0, 40));
        Run(100);
        PutOnClipboard(panel_->GetSafeHwnd(), c.pasted);
        OpenForTyping();
        if (c.how == Message) {
            box_.SendMessage(WM_PASTE, 0, 0);
        } else {
            Platform::HostKeyCombo(c.how == CtrlV ? 'V' : VK_INSERT, c.how == CtrlV, c.how == ShiftInsert,
                                   false);
            Run(20);
        }
        Type("\r");
        Run(100);
        EXPECT_EQ(Memory(unit_).Value(Sim::ParamField::Sens0), c.sent);
        EXPECT_EQ(Record(0).state.channels[0].sens, c.sent);
        EXPECT_EQ(Text(), c.shown);
    }
}

TEST_F(SensEdit, ADeviceChangeShowsAndRebindingFollowsTheUnit)
{
    ASSERT_TRUE(Memory(unit_).TurnKnob(Sim::ParamField::Sens0, 107));
    Run(100);
    EXPECT_EQ(Text(), "53.5");
    EXPECT_EQ(box_.GetId(), 517u);
    std::u16string name(reinterpret_cast<const char16_t*>(box_.GetWindowName()));
    EXPECT_EQ(name, u"ValueEditDisp");
    // Bound to no unit the box shows 0.0 dB.
    Devices().currentUnit = -1;
    FireEvent(Devices().stageLists, EV_UNIT_BOUND);
    EXPECT_EQ(box_.unit, nullptr);
    EXPECT_EQ(Text(), " 0.0");
}

} // namespace
} // namespace PanelTest
