// ole32's stream over a global memory block: reads, writes (growing the block), seeks and
// reports its size; frees the block with its last reference when asked to.
#include "Platform/Win32/ObjBase.h"

#include <atomic>
#include <cstring>

// The interface identifiers that QueryInterface compares against.
const IID IID_IUnknown = {0x00000000, 0x0000, 0x0000, {0xC0, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x46}};
const IID IID_ISequentialStream = {
    0x0C733A30, 0x2A1C, 0x11CE, {0xAD, 0xE5, 0x00, 0xAA, 0x00, 0x44, 0x77, 0x3D}};
const IID IID_IStream = {0x0000000C, 0x0000, 0x0000, {0xC0, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x46}};

namespace {

// Wraps one global memory block as a COM stream with its own read/write position. The reference
// count starts at 1, which is the reference handed out by CreateStreamOnHGlobal.
class HGlobalStream final : public IStream
{
public:
    // deleteOnRelease decides whether the final Release also frees the block, or leaves it to the
    // caller.
    HGlobalStream(HGLOBAL block, BOOL deleteOnRelease) : block_(block), deleteOnRelease_(deleteOnRelease) {}

    HRESULT STDMETHODCALLTYPE QueryInterface(REFIID riid, void** ppvObject) override
    {
        if (ppvObject == nullptr) {
            return E_POINTER;
        }
        // All three identifiers give the same object. AddRef is needed because the caller receives
        // a new reference.
        if (IsEqualIID(riid, IID_IUnknown) || IsEqualIID(riid, IID_ISequentialStream) ||
            IsEqualIID(riid, IID_IStream)) {
            *ppvObject = static_cast<IStream*>(this);
            AddRef();
            return S_OK;
        }
        *ppvObject = nullptr;
        // The out pointer has already been cleared, so a failed query leaves nothing to release.
        return E_NOINTERFACE;
    }
    ULONG STDMETHODCALLTYPE AddRef() override { return ++references_; }
    // The block is freed before delete this, while block_ can still be read. The returned value
    // comes from the local, since no member may be touched afterwards.
    ULONG STDMETHODCALLTYPE Release() override
    {
        const ULONG left = --references_;
        if (left == 0) {
            if (deleteOnRelease_) {
                GlobalFree(block_);
            }
            delete this;
        }
        return left;
    }

    HRESULT STDMETHODCALLTYPE Read(void* pv, ULONG cb, ULONG* pcbRead) override
    {
        if (pv == nullptr) {
            return STG_E_INVALIDPOINTER;
        }
        // The size is read on every call because Write and SetSize resize the block. A position
        // past the end (Seek allows this) gives zero bytes: with a size of 10 and a position of
        // 14, available is 0 and Read returns S_OK with *pcbRead set to 0.
        const SIZE_T size = GlobalSize(block_);
        const SIZE_T available = position_ < size ? size - position_ : 0;
        const ULONG count = static_cast<ULONG>(available < cb ? available : cb);
        if (count > 0) {
            // The block is locked only when there is something to copy, so reads at the end never
            // touch it.
            const auto* bytes = static_cast<const uint8_t*>(GlobalLock(block_));
            if (bytes == nullptr) {
                return E_FAIL;
            }
            memcpy(pv, bytes + position_, count);
            GlobalUnlock(block_);
            position_ += count;
        }
        if (pcbRead != nullptr) {
            *pcbRead = count;
        }
        // Fewer bytes than asked is still success (S_FALSE at the end is not what ole32 answers).
        return S_OK;
    }

    HRESULT STDMETHODCALLTYPE Write(const void* pv, ULONG cb, ULONG* pcbWritten) override
    {
        if (pv == nullptr) {
            return STG_E_INVALIDPOINTER;
        }
        // Cleared first so that every early failure reports zero bytes written.
        if (pcbWritten != nullptr) {
            *pcbWritten = 0;
        }
        // For example, with a size of 4, a position of 2 and cb of 6, end is 8 and the block is
        // grown to 8 bytes before the copy.
        const SIZE_T end = position_ + cb;
        // GlobalReAlloc refuses a movable block that is locked elsewhere. The write then returns
        // STG_E_MEDIUMFULL, having copied nothing and left the position where it was.
        if (end > GlobalSize(block_) && GlobalReAlloc(block_, end, GMEM_MOVEABLE) == nullptr) {
            return STG_E_MEDIUMFULL;
        }
        auto* bytes = static_cast<uint8_t*>(GlobalLock(block_));
        if (bytes == nullptr) {
            return E_FAIL;
        }
        memcpy(bytes + position_, pv, cb);
        GlobalUnlock(block_);
        // The position advances only after the copy succeeds.
        position_ = end;
        if (pcbWritten != nullptr) {
            *pcbWritten = cb;
        }
        return S_OK;
    }

    // Only a negative target is rejected, so the position may go past the end. With a size of 10,
    // STREAM_SEEK_END with -3 gives 7, while -20 fails and leaves the position unchanged.
    HRESULT STDMETHODCALLTYPE Seek(LARGE_INTEGER dlibMove, DWORD dwOrigin,
                                   ULARGE_INTEGER* plibNewPosition) override
    {
        LONGLONG base = 0;
        switch (dwOrigin) {
        case STREAM_SEEK_SET:
            base = 0;
            break;
        case STREAM_SEEK_CUR:
            base = static_cast<LONGLONG>(position_);
            break;
        case STREAM_SEEK_END:
            base = static_cast<LONGLONG>(GlobalSize(block_));
            break;
        default:
            return STG_E_INVALIDFUNCTION;
        }
        const LONGLONG target = base + dlibMove.QuadPart;
        if (target < 0) {
            return STG_E_INVALIDFUNCTION;
        }
        position_ = static_cast<SIZE_T>(target);
        if (plibNewPosition != nullptr) {
            plibNewPosition->QuadPart = static_cast<ULONGLONG>(position_);
        }
        return S_OK;
    }

    // Leaves the position alone, so after shrinking it may lie past the new end, where Read
    // returns nothing.
    HRESULT STDMETHODCALLTYPE SetSize(ULARGE_INTEGER libNewSize) override
    {
        return GlobalReAlloc(block_, static_cast<SIZE_T>(libNewSize.QuadPart), GMEM_MOVEABLE) != nullptr
                   ? S_OK
                   : STG_E_MEDIUMFULL;
    }

    // Copies through a 4096-byte buffer: a cb of 10000 moves 4096, 4096, then 1808 bytes. The loop
    // stops early when this stream runs out (got is 0). When the target's Write fails, its HRESULT
    // is returned and neither count is filled in.
    HRESULT STDMETHODCALLTYPE CopyTo(IStream* pstm, ULARGE_INTEGER cb, ULARGE_INTEGER* pcbRead,
                                     ULARGE_INTEGER* pcbWritten) override
    {
        if (pstm == nullptr) {
            return STG_E_INVALIDPOINTER;
        }
        uint8_t buffer[4096];
        ULONGLONG left = cb.QuadPart;
        ULONGLONG read = 0;
        ULONGLONG written = 0;
        while (left > 0) {
            ULONG got = 0;
            Read(buffer, static_cast<ULONG>(left < sizeof buffer ? left : sizeof buffer), &got);
            if (got == 0) {
                break;
            }
            read += got;
            ULONG put = 0;
            const HRESULT hr = pstm->Write(buffer, got, &put);
            written += put;
            if (FAILED(hr)) {
                return hr;
            }
            left -= got;
        }
        if (pcbRead != nullptr) {
            pcbRead->QuadPart = read;
        }
        if (pcbWritten != nullptr) {
            pcbWritten->QuadPart = written;
        }
        return S_OK;
    }

    // There is no transaction, so Commit and Revert succeed without doing anything.
    HRESULT STDMETHODCALLTYPE Commit(DWORD) override { return S_OK; }
    HRESULT STDMETHODCALLTYPE Revert() override { return S_OK; }
    HRESULT STDMETHODCALLTYPE LockRegion(ULARGE_INTEGER, ULARGE_INTEGER, DWORD) override
    {
        return STG_E_INVALIDFUNCTION;
    }
    HRESULT STDMETHODCALLTYPE UnlockRegion(ULARGE_INTEGER, ULARGE_INTEGER, DWORD) override
    {
        return STG_E_INVALIDFUNCTION;
    }

    // The structure is zeroed, so the name pointer is null and only the type and size are
    // reported.
    HRESULT STDMETHODCALLTYPE Stat(STATSTG* pstatstg, DWORD) override
    {
        if (pstatstg == nullptr) {
            return STG_E_INVALIDPOINTER;
        }
        memset(pstatstg, 0, sizeof *pstatstg);
        pstatstg->type = STGTY_STREAM;
        pstatstg->cbSize.QuadPart = GlobalSize(block_);
        return S_OK;
    }

    // Cloning is not supported, but the out pointer is still cleared.
    HRESULT STDMETHODCALLTYPE Clone(IStream** ppstm) override
    {
        if (ppstm != nullptr) {
            *ppstm = nullptr;
        }
        return E_NOTIMPL;
    }

    // Read by GetHGlobalFromStream.
    HGLOBAL Block() const { return block_; }

private:
    HGLOBAL block_;
    BOOL deleteOnRelease_;
    SIZE_T position_ = 0;
    std::atomic<ULONG> references_{1};
};

} // namespace

// With a null handle, a new movable block is allocated for the stream. Otherwise the handle is
// probed with a lock and unlock pair, which fails for a handle that is not live and leaves the
// lock count of a live block as it was.
HRESULT CreateStreamOnHGlobal(HGLOBAL hGlobal, BOOL fDeleteOnRelease, LPSTREAM* ppstm)
{
    if (ppstm == nullptr) {
        return E_INVALIDARG;
    }
    *ppstm = nullptr;
    if (hGlobal == nullptr) {
        // GlobalSize of this block reports 0, so the stream starts empty.
        hGlobal = GlobalAlloc(GMEM_MOVEABLE, 0);
        if (hGlobal == nullptr) {
            return E_OUTOFMEMORY;
        }
    } else if (GlobalLock(hGlobal) == nullptr) {
        return E_INVALIDARG; // not a live block
    } else {
        GlobalUnlock(hGlobal);
    }
    *ppstm = new HGlobalStream(hGlobal, fDeleteOnRelease);
    return S_OK;
}

// dynamic_cast accepts only streams made by CreateStreamOnHGlobal; any other IStream gives
// E_INVALIDARG.
HRESULT GetHGlobalFromStream(LPSTREAM pstm, HGLOBAL* phglobal)
{
    auto* stream = dynamic_cast<HGlobalStream*>(pstm);
    if (stream == nullptr || phglobal == nullptr) {
        return E_INVALIDARG;
    }
    *phglobal = stream->Block();
    return S_OK;
}
