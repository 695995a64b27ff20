// The event mechanism: one list of subscribers per event (CEvListEach), the subscriber
// interface CEvEntry with its 29 handlers, and FireEvent, which walks one list.
#pragma once

#include "DrvProp3/PanelMessages.h"

#include <stddef.h>

#include <new>

class CEvEntry;

// The program's typed pointer list: a doubly linked list whose nodes come from blocks of a
// fixed number of nodes, kept until the list goes. Appends at the tail; removal finds the
// first occurrence from the head.
template <class T> class CReTypedPtrList
{
public:
    struct Node
    {
        Node* next;
        Node* prev;
        T* data;
    };

    explicit CReTypedPtrList(int blockSize = 10) : blockSize_(blockSize > 0 ? blockSize : 10) {}
    ~CReTypedPtrList()
    {
        while (blocks_ != nullptr) {
            Block* next = blocks_->next;
            delete[] reinterpret_cast<unsigned char*>(blocks_);
            blocks_ = next;
        }
    }
    CReTypedPtrList(const CReTypedPtrList&) = delete;
    CReTypedPtrList& operator=(const CReTypedPtrList&) = delete;

    Node* GetHeadNode() const { return head_; }
    int GetCount() const { return count_; }
    bool IsEmpty() const { return count_ == 0; }

    // False when no node could be had.
    bool AddTail(T* item)
    {
        Node* node = NewNode();
        if (node == nullptr) {
            return false;
        }
        node->data = item;
        node->next = nullptr;
        node->prev = tail_;
        if (tail_ != nullptr) {
            tail_->next = node;
        } else {
            head_ = node;
        }
        tail_ = node;
        ++count_;
        return true;
    }
    Node* Find(const T* item) const
    {
        for (Node* n = head_; n != nullptr; n = n->next) {
            if (n->data == item) {
                return n;
            }
        }
        return nullptr;
    }
    void RemoveAt(Node* node)
    {
        (node->prev != nullptr ? node->prev->next : head_) = node->next;
        (node->next != nullptr ? node->next->prev : tail_) = node->prev;
        node->next = free_;
        free_ = node;
        --count_;
    }
    // Removes the first occurrence; false when the item is not in the list.
    bool Remove(const T* item)
    {
        Node* node = Find(item);
        if (node == nullptr) {
            return false;
        }
        RemoveAt(node);
        return true;
    }

private:
    struct Block
    {
        Block* next;
    };

    Node* NewNode()
    {
        if (free_ == nullptr) {
            size_t bytes = sizeof(Block) + sizeof(Node) * static_cast<size_t>(blockSize_);
            auto* raw = new (std::nothrow) unsigned char[bytes];
            if (raw == nullptr) {
                return nullptr;
            }
            auto* block = reinterpret_cast<Block*>(raw);
            block->next = blocks_;
            blocks_ = block;
            auto* nodes = reinterpret_cast<Node*>(raw + sizeof(Block));
            for (int i = 0; i < blockSize_; ++i) {
                nodes[i].next = free_;
                free_ = &nodes[i];
            }
        }
        Node* node = free_;
        free_ = node->next;
        return node;
    }

    int blockSize_;
    Node* head_ = nullptr;
    Node* tail_ = nullptr;
    Node* free_ = nullptr;
    Block* blocks_ = nullptr;
    int count_ = 0;
};

// The list of one event.
class CEvListEach : public CReTypedPtrList<CEvEntry>
{
public:
    CEvListEach() : CReTypedPtrList<CEvEntry>(10) {}
};

// Marker base of the classes that listen to events.
class CCplDef
{
};

class CCplDevTh;
struct UnitRecord;

// The subscriber interface. No virtual destructor: the owner leaves every list itself.
class CEvEntry
{
public:
    ULONG unitMask = 0;               // bit k: in list k of the bound unit
    ULONG stageMask = 0;              // bit k: in stage list k
    CCplDevTh* stageSource = nullptr; // whose stage lists the entry is in
    UnitRecord* unit = nullptr;       // the unit the entry is bound to

    // Appends the entry to list k for each bit k of mask, from bit 0 to bit 28.
    void Subscribe(CEvListEach* lists, ULONG mask);
    // Removes the entry's first occurrence from list k for each bit k of mask.
    void Unsubscribe(CEvListEach* lists, ULONG mask);
    // Leaves the old unit's and stage's lists (only when bound) and joins the new unit's.
    void BindUnit(UnitRecord* newUnit);
    // Joins the stage lists of source directly (the stage is bound to no unit).
    void JoinStage(CCplDevTh* source);
    // Leaves the unit's lists and the stage lists, whatever the binding.
    void LeaveAll();

    // One handler per event, in event-id order.
    virtual void OnUnitListChanged() {}
    virtual void OnCurrentUnitChanged() {}
    virtual void OnUnitBound() {}
    virtual void OnTick() {}
    virtual void OnReserved4() {}
    virtual void OnDigitalOut() {}
    virtual void OnChangeBit15() {}
    virtual void OnChangeBit12() {}
    virtual void OnChangeBit17() {}
    virtual void OnChangeBit14() {}
    virtual void OnMixLevel() {}
    virtual void OnStateLoaded() {}
    virtual void OnValueTip() {}
    virtual void OnChangeBit0() {}
    virtual void OnChangeBit1() {}
    virtual void OnAllParams() {}
    virtual void OnReserved16() {}
    virtual void OnLevels() {}
    virtual void OnChangeBit4() {}
    virtual void OnChangeBit5() {}
    virtual void OnSystem() {}
    virtual void OnChangeBit8() {}
    virtual void OnComp() {}
    virtual void OnPreamp() {}
    virtual void OnChangeBit11() {}
    virtual void OnChangeBit13() {}
    virtual void OnChangeBit16() {}
    virtual void OnChangeBit19() {}
    virtual void OnRefreshAll() {}

    // Calls handler id.
    void Dispatch(int id);

protected:
    CEvEntry() = default;
    ~CEvEntry() = default;
    // The rebinding of a control when its panel was bound to a unit: leaves everything but the
    // EV_UNIT_BOUND list (which is being walked), binds to the stage's current unit.
    void RebindToCurrentUnit();
};

// Walks list id from head to tail, reading each node's successor before calling the handler,
// so a handler may leave the list it is called from.
void FireEvent(CEvListEach* lists, int id);
