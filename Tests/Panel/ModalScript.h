// Steps played inside a modal loop (a dialog, a message box, a menu) at given virtual times,
// through a thread timer of the UI thread.
#pragma once

#include <windows.h>

#include <functional>
#include <utility>
#include <vector>

namespace PanelTest {

// Steps played inside a modal loop: each runs on the UI thread once its time (virtual
// milliseconds after the run started) has come.
class ModalScript
{
public:
    using Step = std::pair<unsigned, std::function<void()>>;
    explicit ModalScript(std::vector<Step> steps) : steps_(std::move(steps)) {}

    // Runs `run` (a DoModal) with the steps played every 10 ms of its loop; answers its result.
    INT_PTR Play(const std::function<INT_PTR()>& run)
    {
        current_ = this;
        start_ = GetTickCount64();
        UINT_PTR timer = SetTimer(nullptr, 0, 10, &ModalScript::Tick);
        INT_PTR result = run();
        KillTimer(nullptr, timer);
        current_ = nullptr;
        return result;
    }
    size_t Played() const { return next_; }

private:
    static void CALLBACK Tick(HWND, UINT, UINT_PTR, DWORD)
    {
        ModalScript* script = current_;
        while (script != nullptr && script->next_ < script->steps_.size() &&
               GetTickCount64() - script->start_ >= script->steps_[script->next_].first) {
            // A step may run a nested modal loop (a message box): take it off the list first.
            std::function<void()> step = script->steps_[script->next_].second;
            ++script->next_;
            step();
        }
    }

    static inline ModalScript* current_ = nullptr;
    std::vector<Step> steps_;
    size_t next_ = 0;
    ULONGLONG start_ = 0;
};

} // namespace PanelTest
