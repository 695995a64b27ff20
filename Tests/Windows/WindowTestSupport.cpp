#include "WindowTestSupport.h"

#include <cstring>

namespace WindowTests {

Recorder& Recorder::Get()
{
    static Recorder recorder;
    return recorder;
}

void Recorder::Clear()
{
    std::lock_guard<std::mutex> guard(lock_);
    log_.clear();
    handlers_.clear();
}

std::vector<Logged> Recorder::Log()
{
    std::lock_guard<std::mutex> guard(lock_);
    return log_;
}

std::vector<UINT> Recorder::Messages(HWND hwnd, const std::vector<UINT>& interesting)
{
    std::vector<UINT> list;
    for (const Logged& entry : Log()) {
        if (hwnd && entry.hwnd != hwnd) {
            continue;
        }
        bool wanted = interesting.empty();
        for (UINT m : interesting) {
            wanted = wanted || m == entry.message;
        }
        if (wanted) {
            list.push_back(entry.message);
        }
    }
    return list;
}

void Recorder::Handle(UINT message, std::function<LRESULT(HWND, WPARAM, LPARAM)> handler)
{
    std::lock_guard<std::mutex> guard(lock_);
    handlers_[message] = std::move(handler);
}

void Recorder::Add(const Logged& entry)
{
    std::lock_guard<std::mutex> guard(lock_);
    log_.push_back(entry);
}

bool Recorder::Handler(UINT message, std::function<LRESULT(HWND, WPARAM, LPARAM)>* handler)
{
    std::lock_guard<std::mutex> guard(lock_);
    auto it = handlers_.find(message);
    if (it == handlers_.end()) {
        return false;
    }
    *handler = it->second;
    return true;
}

LRESULT CALLBACK RecorderProc(HWND hwnd, UINT msg, WPARAM wParam, LPARAM lParam)
{
    Recorder::Get().Add({hwnd, msg, wParam, lParam, GetCurrentThreadId()});
    std::function<LRESULT(HWND, WPARAM, LPARAM)> handler;
    if (Recorder::Get().Handler(msg, &handler)) {
        return handler(hwnd, wParam, lParam);
    }
    return DefWindowProcW(hwnd, msg, wParam, lParam);
}

void RegisterRecorder()
{
    WNDCLASSEXW wc{};
    wc.cbSize = sizeof(wc);
    wc.style = CS_DBLCLKS;
    wc.lpfnWndProc = RecorderProc;
    wc.hbrBackground = reinterpret_cast<HBRUSH>(COLOR_WINDOW + 1);
    wc.lpszClassName = L"Recorder";
    RegisterClassExW(&wc);
}

WindowTest::WindowTest() : process(machine.CreateProcess("panel.exe", false)), scope(process)
{
    Recorder::Get().Clear();
    RegisterRecorder();
}

WindowTest::~WindowTest()
{
    Recorder::Get().Clear();
}

HWND WindowTest::TopLevel(DWORD style, RECT rect, DWORD exStyle)
{
    return CreateWindowExW(exStyle, L"Recorder", L"Test window", style, rect.left, rect.top,
                           rect.right - rect.left, rect.bottom - rect.top, nullptr, nullptr, nullptr,
                           nullptr);
}

HWND WindowTest::Child(HWND parent, int id, RECT rect, DWORD style)
{
    return CreateWindowExW(0, L"Recorder", L"", style, rect.left, rect.top, rect.right - rect.left,
                           rect.bottom - rect.top, parent, reinterpret_cast<HMENU>(static_cast<UINT_PTR>(id)),
                           nullptr, nullptr);
}

COLORREF WindowTest::Pixel(HWND hwnd, int x, int y)
{
    COLORREF colour = CLR_INVALID;
    EXPECT_TRUE(Platform::HostWindowPixel(hwnd, x, y, &colour)) << x << "," << y;
    return colour;
}

// ---- Templates ----------------------------------------------------------------------------

namespace {

void Put(std::vector<uint8_t>& out, const void* data, size_t size)
{
    auto* bytes = static_cast<const uint8_t*>(data);
    out.insert(out.end(), bytes, bytes + size);
}

void PutWord(std::vector<uint8_t>& out, WORD value)
{
    Put(out, &value, 2);
}

void PutDword(std::vector<uint8_t>& out, DWORD value)
{
    Put(out, &value, 4);
}

void PutText(std::vector<uint8_t>& out, const std::u16string& text)
{
    for (char16_t c : text) {
        PutWord(out, static_cast<WORD>(c));
    }
    PutWord(out, 0);
}

} // namespace

TemplateBuilder::TemplateBuilder(DWORD style, short x, short y, short cx, short cy,
                                 const std::u16string& title, const std::u16string& font, WORD pointSize)
{
    PutWord(header_, 1);
    PutWord(header_, 0xFFFF);
    PutDword(header_, 0);                  // help id
    PutDword(header_, 0);                  // extended style
    PutDword(header_, style | DS_SETFONT); // style
    PutWord(header_, 0);                   // item count, patched in Get
    PutWord(header_, static_cast<WORD>(x));
    PutWord(header_, static_cast<WORD>(y));
    PutWord(header_, static_cast<WORD>(cx));
    PutWord(header_, static_cast<WORD>(cy));
    PutWord(header_, 0); // no menu
    PutWord(header_, 0); // the dialog class
    PutText(header_, title);
    PutWord(header_, pointSize);
    PutWord(header_, 400);
    header_.push_back(0);
    header_.push_back(1);
    PutText(header_, font);
}

TemplateBuilder& TemplateBuilder::Item(WORD cls, DWORD style, short x, short y, short cx, short cy, WORD id,
                                       const std::u16string& text)
{
    return Item(std::u16string(1, static_cast<char16_t>(cls)) + u"\x01", style, x, y, cx, cy, id, text);
}

TemplateBuilder& TemplateBuilder::Item(const std::u16string& cls, DWORD style, short x, short y, short cx,
                                       short cy, WORD id, const std::u16string& text)
{
    while ((header_.size() + items_.size()) % 4) {
        items_.push_back(0);
    }
    PutDword(items_, 0);                             // help id
    PutDword(items_, 0);                             // extended style
    PutDword(items_, style | WS_CHILD | WS_VISIBLE); // as the resource compiler gives controls
    PutWord(items_, static_cast<WORD>(x));
    PutWord(items_, static_cast<WORD>(y));
    PutWord(items_, static_cast<WORD>(cx));
    PutWord(items_, static_cast<WORD>(cy));
    PutDword(items_, id);
    if (cls.size() == 2 && cls[1] == u'\x01') {
        PutWord(items_, 0xFFFF);
        PutWord(items_, static_cast<WORD>(cls[0]));
    } else {
        PutText(items_, cls);
    }
    PutText(items_, text);
    PutWord(items_, 0); // no creation data
    ++count_;
    return *this;
}

LPCDLGTEMPLATEW TemplateBuilder::Get()
{
    bytes_ = header_;
    WORD count = count_;
    std::memcpy(bytes_.data() + 16, &count, 2);
    bytes_.insert(bytes_.end(), items_.begin(), items_.end());
    return reinterpret_cast<LPCDLGTEMPLATEW>(bytes_.data());
}

} // namespace WindowTests
