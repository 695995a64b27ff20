// Run-time class information and message-map lookup.
#include "AfxCore.h"

BOOL CRuntimeClass::IsDerivedFrom(const CRuntimeClass* base) const
{
    // Walks the base chain until a class has no base function; a class counts as derived from
    // itself.
    for (const CRuntimeClass* c = this; c != nullptr;
         c = c->m_pfnGetBaseClass ? c->m_pfnGetBaseClass() : nullptr) {
        if (c == base) {
            return TRUE;
        }
    }
    return FALSE;
}

const CRuntimeClass* CObject::GetThisClass()
{
    // The root class has no base function, which ends IsDerivedFrom's walk.
    static const CRuntimeClass info = {"CObject", static_cast<int>(sizeof(CObject)), nullptr, nullptr};
    return &info;
}

const CRuntimeClass* CObject::GetRuntimeClass() const
{
    return GetThisClass();
}

IMPLEMENT_DYNAMIC(CCmdTarget, CObject)

const AFX_MSGMAP* CCmdTarget::GetThisMessageMap()
{
    static const AFX_MSGMAP_ENTRY entries[] = {{0, 0, 0, 0, AfxSig_end, nullptr}};
    // A null base map ends FindEntry's walk, and the sentinel entry ends each map's scan.
    static const AFX_MSGMAP map = {nullptr, entries};
    return &map;
}

const AFX_MSGMAP* CCmdTarget::GetMessageMap() const
{
    return GetThisMessageMap();
}

const AFX_MSGMAP_ENTRY* CCmdTarget::FindEntry(UINT message, UINT code, UINT id, bool anyId) const
{
    // Derived maps are searched before base maps, and within a map the first match wins, so a
    // derived handler overrides a base one.
    for (const AFX_MSGMAP* map = GetMessageMap(); map != nullptr;
         map = map->pfnGetBaseMap ? map->pfnGetBaseMap() : nullptr) {
        for (const AFX_MSGMAP_ENTRY* e = map->lpEntries; e->nSig != AfxSig_end; ++e) {
            if (e->nMessage != message) {
                continue;
            }
            // Message entries match on the message alone, ignoring code and id.
            if (e->nSig == AfxSig_message) {
                return e;
            }
            // Ids match an inclusive range from nID to nLastID; anyId skips the id check.
            if (e->nCode == code && (anyId || (id >= e->nID && id <= e->nLastID))) {
                return e;
            }
        }
    }
    return nullptr;
}

BOOL CCmdTarget::OnCmdMsg(UINT id, int nCode, void* extra, AFX_CMDHANDLERINFO* info)
{
    const UINT code = static_cast<UINT>(nCode);
    const AFX_MSGMAP_ENTRY* e = FindEntry(WM_COMMAND, code, id, false);
    if (e == nullptr) {
        return FALSE;
    }
    // With info given, it only reports which target would handle the command, without calling the
    // handler.
    if (info != nullptr) {
        info->pTarget = this;
        return TRUE;
    }
    e->pfn(this, id, 0, 0, extra);
    return TRUE;
}
