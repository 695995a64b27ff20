// The engine's clients: attaching and detaching node sets, the node-set mutex, the packet lock
// and what the peak-stream switch uses.
#include "AdapterObject.h"
#include "StreamEngine.h"

namespace {

// Links the node at the tail, so nodes in a list keep attach order; clearing next first makes the
// appended node end the list.
void AppendNode(StreamNode** head, StreamNode* node)
{
    node->next = nullptr;
    while (*head != nullptr) {
        head = &(*head)->next;
    }
    *head = node;
}

// Walks the links by address, so removing the head needs no special case; a node not in the list
// leaves it unchanged and yields FALSE.
BOOLEAN UnlinkNode(StreamNode** head, StreamNode* node)
{
    while (*head != nullptr) {
        if (*head == node) {
            *head = node->next;
            node->next = nullptr;
            return TRUE;
        }
        head = &(*head)->next;
    }
    return FALSE;
}

void ServiceCommand(StreamEngine* engine, ULONG command)
{
    SettingsCommand(engine, command);
}

} // namespace

ULONG EngineAttach(StreamEngine* engine, NodeSet* nodeSet, ULONG rate)
{
    PAGED_CODE();
    NodeMixer* mixer = &engine->mixer;
    KIRQL oldIrql = engine->AcquirePackets();
    // A set already attached is left alone and the caller gets 0, so nodes are never linked or
    // counted twice.
    if (nodeSet->attached != 0) {
        engine->ReleasePackets(oldIrql);
        return 0;
    }
    // Taken under the packet lock before the set's nodes are added: true only when neither nodes
    // nor a peak stream were holding the engine.
    BOOLEAN first = mixer->nodeCount == 0 && mixer->peakStreamCount == 0;
    for (ULONG bank = 0; bank < kNodeBanks; ++bank) {
        for (ULONG list = 0; list < kListsPerBank; ++list) {
            StreamNode* node = nodeSet->slots[bank][list];
            if (node != nullptr) {
                AppendNode(&mixer->lists[bank][list], node);
                mixer->nodeCount++;
            }
        }
    }
    nodeSet->attached = 1;
    ServiceCommand(engine, SETTINGS_ATTACH_CLIENT);
    engine->ReleasePackets(oldIrql);
    // Only the first client raises the timer resolution, prepares, clears the peaks and starts at
    // `rate`; a later one ignores `rate`.
    if (!first) {
        // A later client joins the running stream at the running rate.
        return 1;
    }
    // These run after the packet lock is dropped because posting a command waits for the worker's
    // acknowledgement.
    engine->AcquireTimerResolution();
    engine->PostStreamCommand(kStreamCommandPrepare, 0);
    oldIrql = engine->AcquirePackets();
    engine->ZeroPeaks();
    engine->ReleasePackets(oldIrql);
    // A failed start undoes the attach: EngineDetach finds the engine empty, drops the timer
    // resolution, posts the stop and clears the peaks again.
    if (engine->PostStreamCommand(kStreamCommandStart, rate) == 0) {
        EngineDetach(engine, nodeSet);
        return 0;
    }
    return 1;
}

void EngineDetach(StreamEngine* engine, NodeSet* nodeSet)
{
    PAGED_CODE();
    NodeMixer* mixer = &engine->mixer;
    KIRQL oldIrql = engine->AcquirePackets();
    // Detaching a set that is not attached does nothing, not even the settings command.
    if (nodeSet->attached == 0) {
        engine->ReleasePackets(oldIrql);
        return;
    }
    nodeSet->attached = 0;
    for (ULONG bank = 0; bank < kNodeBanks; ++bank) {
        for (ULONG list = 0; list < kListsPerBank; ++list) {
            StreamNode* node = nodeSet->slots[bank][list];
            // nodeCount drops only for nodes actually found in their list and never below 0.
            if (node != nullptr && UnlinkNode(&mixer->lists[bank][list], node) && mixer->nodeCount > 0) {
                mixer->nodeCount--;
            }
        }
    }
    // The stop runs only when neither nodes nor a peak stream remain; a peak stream alone keeps
    // the engine running.
    BOOLEAN last = mixer->nodeCount == 0 && mixer->peakStreamCount == 0;
    engine->ReleasePackets(oldIrql);
    if (last) {
        engine->ReleaseTimerResolution();
        engine->PostStreamCommand(kStreamCommandStop, 0);
        oldIrql = engine->AcquirePackets();
        engine->ZeroPeaks();
        engine->ReleasePackets(oldIrql);
        // A rate asked for while the clients ran is taken now.
        ConfigBinding* binding = engine->binding;
        KeAcquireSpinLock(&binding->bindingLock, &oldIrql);
        // The binding is compared under its own lock; FollowCurrentRate runs after that lock is
        // released.
        BOOLEAN changed = binding->wantedRate != binding->currentRate;
        if (changed) {
            binding->currentRate = binding->wantedRate;
        }
        KeReleaseSpinLock(&binding->bindingLock, oldIrql);
        if (changed) {
            FollowCurrentRate(&engine->clock);
        }
    }
    // Sent on every effective detach, last client or not, after any stop.
    ServiceCommand(engine, SETTINGS_DETACH_CLIENT);
    GlobalSettings* settings = engine->binding->settings;
    // Settings are reapplied on every unit only when they exist and report no pending state.
    if (settings != nullptr && SettingsPendingState(settings) == 0) {
        ReapplySettingsOnEveryUnit(engine->usbDevice);
    }
}

// For callers that do not already hold the node-set mutex; the detach itself waits on the worker
// with the mutex held.
void EngineDetachLocked(StreamEngine* engine, NodeSet* nodeSet)
{
    PAGED_CODE();
    engine->AcquireNodeSet();
    EngineDetach(engine, nodeSet);
    engine->ReleaseNodeSet();
}

ULONG EngineHasClient(StreamEngine* engine)
{
    KIRQL oldIrql = engine->AcquirePackets();
    // Either an attached node or a peak stream counts as a client; both are read under the packet
    // lock.
    ULONG hasClient = engine->mixer.nodeCount != 0 || engine->mixer.peakStreamCount != 0 ? 1 : 0;
    engine->ReleasePackets(oldIrql);
    return hasClient;
}

void StreamEngine::AcquireNodeSet()
{
    PAGED_CODE();
    // Waits with no timeout; ReleaseNodeSet gives it back by setting the same event.
    KeWaitForSingleObject(&nodeSetMutex, Executive, KernelMode, FALSE, nullptr);
}

void StreamEngine::ReleaseNodeSet()
{
    KeSetEvent(&nodeSetMutex, IO_NO_INCREMENT, FALSE);
}

KIRQL StreamEngine::AcquirePackets()
{
    KIRQL oldIrql;
    KeAcquireSpinLock(&mixer.packetLock, &oldIrql);
    return oldIrql;
}

void StreamEngine::ReleasePackets(KIRQL oldIrql)
{
    KeReleaseSpinLock(&mixer.packetLock, oldIrql);
}

ULONG StreamEngine::PeakStreamCount()
{
    return mixer.peakStreamCount;
}

// Writes without the packet lock; EngineAttach, EngineDetach and EngineHasClient read the count
// under it.
void StreamEngine::SetPeakStreamCount(ULONG count)
{
    mixer.peakStreamCount = count;
}

BOOLEAN StreamEngine::NodesAttached()
{
    return mixer.nodeCount != 0;
}

void StreamEngine::SetPeakFlag(BOOLEAN on, PRKEVENT event)
{
    mixer.peakFlag = on ? 1 : 0;
    mixer.peakEvent = event;
}

void StreamEngine::ZeroPeaks()
{
    // Clears the whole peaks array; every caller in EngineAttach and EngineDetach holds the packet
    // lock.
    RtlZeroMemory(mixer.peaks, sizeof(mixer.peaks));
}

void StreamEngine::AcquireTimerResolution()
{
    ::AcquireTimerResolution(timerUse);
}

void StreamEngine::ReleaseTimerResolution()
{
    ::ReleaseTimerResolution(timerUse);
}

ULONG StreamEngine::CurrentRate()
{
    // The binding's current rate, not a wanted rate still waiting for the clients to leave.
    return RunningRate(this);
}
