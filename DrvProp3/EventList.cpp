// Subscriptions and the walk that fires one event.
#include "DrvProp3/DeviceThread.h"

// Each bit k of mask appends one more node to list k, so subscribing twice puts the entry in a
// list twice. Unsubscribe then removes only one copy per call, so the masks must match what was
// subscribed.
void CEvEntry::Subscribe(CEvListEach* lists, ULONG mask)
{
    for (int k = 0; k < kEventCount; ++k) {
        if (mask & EventBit(k)) {
            lists[k].AddTail(this);
        }
    }
}

void CEvEntry::Unsubscribe(CEvListEach* lists, ULONG mask)
{
    for (int k = 0; k < kEventCount; ++k) {
        if (mask & EventBit(k)) {
            lists[k].Remove(this);
        }
    }
}

void CEvEntry::BindUnit(UnitRecord* newUnit)
{
    if (unit != nullptr) {
        Unsubscribe(unit->eventLists, unitMask);
        if (stageSource != nullptr) {
            Unsubscribe(stageSource->stageLists, stageMask);
            stageSource = nullptr;
        }
        unit = nullptr;
    }
    unit = newUnit;
    if (newUnit != nullptr) {
        Subscribe(newUnit->eventLists, unitMask);
        if (stageSource != nullptr) {
            Unsubscribe(stageSource->stageLists, stageMask);
        }
        stageSource = newUnit->owner;
        if (stageSource != nullptr) {
            Subscribe(stageSource->stageLists, stageMask);
        }
    }
}

void CEvEntry::JoinStage(CCplDevTh* source)
{
    if (stageSource != nullptr) {
        Unsubscribe(stageSource->stageLists, stageMask);
    }
    stageSource = source;
    if (source != nullptr) {
        Subscribe(source->stageLists, stageMask);
    }
}

void CEvEntry::LeaveAll()
{
    if (unit != nullptr) {
        Unsubscribe(unit->eventLists, unitMask);
        unit = nullptr;
    }
    if (stageSource != nullptr) {
        Unsubscribe(stageSource->stageLists, stageMask);
        stageSource = nullptr;
    }
}

void CEvEntry::RebindToCurrentUnit()
{
    UnitRecord* current = nullptr;
    // The owner of the bound unit is preferred; an unbound entry falls back to the stage it joined
    // directly.
    CCplDevTh* devices = unit != nullptr ? unit->owner : stageSource;
    if (devices != nullptr) {
        current = devices->CurrentRecord();
    }
    // Clearing the EV_UNIT_BOUND bit first means neither LeaveAll nor BindUnit touches that list.
    // The entry stays in the list FireEvent is walking, and it is not appended a second time.
    stageMask &= ~EventBit(EV_UNIT_BOUND);
    LeaveAll();
    BindUnit(current);
    // Bound to no unit, the entry still stands in the EV_UNIT_BOUND list of the stage; keeping
    // its source lets LeaveAll take it out when its owner goes, so no list keeps a dead entry.
    if (stageSource == nullptr) {
        stageSource = devices;
    }
    stageMask |= EventBit(EV_UNIT_BOUND);
}

void CEvEntry::Dispatch(int id)
{
    // The case numbers follow the order in which CEvEntry declares its handlers, 0 to 28. Any
    // other id calls nothing.
    switch (id) {
    case 0:
        OnUnitListChanged();
        break;
    case 1:
        OnCurrentUnitChanged();
        break;
    case 2:
        OnUnitBound();
        break;
    case 3:
        OnTick();
        break;
    case 4:
        OnReserved4();
        break;
    case 5:
        OnDigitalOut();
        break;
    case 6:
        OnChangeBit15();
        break;
    case 7:
        OnChangeBit12();
        break;
    case 8:
        OnChangeBit17();
        break;
    case 9:
        OnChangeBit14();
        break;
    case 10:
        OnMixLevel();
        break;
    case 11:
        OnStateLoaded();
        break;
    case 12:
        OnValueTip();
        break;
    case 13:
        OnChangeBit0();
        break;
    case 14:
        OnChangeBit1();
        break;
    case 15:
        OnAllParams();
        break;
    case 16:
        OnReserved16();
        break;
    case 17:
        OnLevels();
        break;
    case 18:
        OnChangeBit4();
        break;
    case 19:
        OnChangeBit5();
        break;
    case 20:
        OnSystem();
        break;
    case 21:
        OnChangeBit8();
        break;
    case 22:
        OnComp();
        break;
    case 23:
        OnPreamp();
        break;
    case 24:
        OnChangeBit11();
        break;
    case 25:
        OnChangeBit13();
        break;
    case 26:
        OnChangeBit16();
        break;
    case 27:
        OnChangeBit19();
        break;
    case 28:
        OnRefreshAll();
        break;
    default:
        break;
    }
}

void FireEvent(CEvListEach* lists, int id)
{
    // An id outside 0 to kEventCount-1 touches no list.
    if (id < 0 || id >= kEventCount) {
        return;
    }
    CEvListEach::Node* node = lists[id].GetHeadNode();
    while (node != nullptr) {
        // The successor is read before the handler runs, because the handler may remove this node
        // and return it to the free list.
        CEvListEach::Node* next = node->next;
        node->data->Dispatch(id);
        node = next;
    }
}
