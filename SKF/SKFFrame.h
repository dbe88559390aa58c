// The shape every SKF export follows: start line, null checks, parameter
// logs, handle lookup, object creation, the inner call and its mapping, end
// line; and nothing thrown ever leaves the library.
#pragma once

#include <cstddef>
#include <cstdio>
#include <exception>
#include <new>

#include "SKFContext.h"
#include "tolva_keptlog.h"

// Leveled log (1 error .. 4 debug).
void SkfLog(int nLevel, const char* szFormat, ...) __attribute__((format(printf, 2, 3)));
// "caption" then the bytes as hex on the next record (at most 2047 bytes shown).
void SkfLogHex(int nLevel, const char* szCaption, const void* pData, size_t ulLen);
// A secret parameter: a fixed row of asterisks (nothing for an empty one).
void SkfLogSecret(const char* szFormat, const char* szSecret);

namespace skf {

template <class T>
struct CtxTraits;
template <>
struct CtxTraits<tagDevCtx> {
    static constexpr uint32_t tag = DEV_CTX;
    static constexpr const char* name = "DEV_CTX";
    static constexpr PFN_DESTROY destroy = Destory_Dev_Handle;
};
template <>
struct CtxTraits<tagAppCtx> {
    static constexpr uint32_t tag = APP_CTX;
    static constexpr const char* name = "APP_CTX";
    static constexpr PFN_DESTROY destroy = Destory_App_Handle;
};
template <>
struct CtxTraits<tagContCtx> {
    static constexpr uint32_t tag = CONT_CTX;
    static constexpr const char* name = "CONT_CTX";
    static constexpr PFN_DESTROY destroy = Destory_Con_Handle;
};
template <>
struct CtxTraits<tagKeyCtx> {
    static constexpr uint32_t tag = KEY_CTX;
    static constexpr const char* name = "KEY_CTX";
    static constexpr PFN_DESTROY destroy = Destory_Key_Handle;
};
template <>
struct CtxTraits<tagHashCtx> {
    static constexpr uint32_t tag = HASH_CTX;
    static constexpr const char* name = "HASH_CTX";
    static constexpr PFN_DESTROY destroy = Destory_Hash_Handle;
};

inline SKF_HANDLE_VALUE hval(HANDLE h) { return reinterpret_cast<SKF_HANDLE_VALUE>(h); }
inline HANDLE hptr(SKF_HANDLE_VALUE v) { return reinterpret_cast<HANDLE>(v); }

// A context held for the duration of one call.
template <class T>
class CtxRef {
public:
    CtxRef() = default;
    ~CtxRef() { reset(); }
    CtxRef(const CtxRef&) = delete;
    CtxRef& operator=(const CtxRef&) = delete;
    T* get() const { return m_p; }
    T* operator->() const { return m_p; }
    explicit operator bool() const { return m_p != nullptr; }
    void reset(T* p = nullptr) {
        if (m_p) release_object(&g_HandleTable, &m_p->hdr);
        m_p = p;
    }

private:
    T* m_p = nullptr;
};

class Frame {
public:
    explicit Frame(const char* szName) : m_name(szName) {}
    const char* name() const { return m_name; }
    ULONG rv = SAR_OK;

    // Null handle argument: 0x0A000005.
    bool Handle(const void* h, const char* szParam) {
        if (h) return true;
        SkfLog(4, "[%s]Null Pointer: \n", szParam);
        rv = SAR_INVALIDHANDLEERR;
        return false;
    }
    // Null pointer argument: 0x0A000006.
    bool Ptr(const void* p, const char* szParam) {
        if (p) return true;
        SkfLog(4, "[%s]Null Pointer: \n", szParam);
        rv = SAR_INVALIDPARAMERR;
        return false;
    }
    // A failed check with its own log text.
    ULONG Fail(ULONG code, const char* szText) {
        if (szText) SkfLog(1, "%s", szText);
        return rv = code;
    }
    // lookup_handle with the context's tag; logs "lookup_handle <TAG> err<trailer>".
    template <class T>
    bool Lookup(HANDLE h, CtxRef<T>& out, const char* szTrailer = "\n") {
        tagOBJECTHDR* obj = nullptr;
        if (!acquire_handle(&g_HandleTable, hval(h), CtxTraits<T>::tag, &obj)) {
            SkfLog(1, "lookup_handle %s err%s", CtxTraits<T>::name, szTrailer);
            rv = SAR_INVALIDHANDLEERR;
            return false;
        }
        out.reset(reinterpret_cast<T*>(obj));
        return true;
    }
    // new_object for the context; logs "new_object <TAG> err<trailer>". The
    // new handle is released again by Abandon() unless Commit() hands it out.
    template <class T>
    T* New(const char* szTrailer = "\n") {
        void* obj = nullptr;
        SKF_HANDLE_VALUE h = new_object(&g_HandleTable, sizeof(T), CtxTraits<T>::tag, CtxTraits<T>::destroy, &obj);
        if (h == SKF_INVALID_HANDLE || !obj) {
            SkfLog(1, "new_object %s err%s", CtxTraits<T>::name, szTrailer);
            rv = SAR_MEMORYERR;
            return nullptr;
        }
        m_newHandle = h;
        m_newTag = CtxTraits<T>::tag;
        return static_cast<T*>(obj);
    }
    HANDLE NewHandle() const { return hptr(m_newHandle); }
    // Inner call failed: "<inner> err[%#x]<trailer>", the new handle is
    // released, the mapped code is returned.
    ULONG Inner(const char* szInner, ULONG code, ULONG mapped, const char* szTrailer = "\n") {
        SkfLog(1, "%s err[%#x]%s", szInner, static_cast<unsigned>(code), szTrailer);
        Abandon();
        return rv = mapped;
    }
    ULONG Inner(const char* szInner, ULONG code) { return Inner(szInner, code, CF_GetRet(code)); }
    // Success: "<name> end...\n" (or the given text), 0.
    ULONG End(const char* szText = nullptr) {
        m_newHandle = 0;
        if (szText)
            SkfLog(4, "%s", szText);
        else
            SkfLog(4, "%s end...\n", m_name);
        return rv = SAR_OK;
    }
    void Abandon() {
        if (m_newHandle) release_handle(&g_HandleTable, m_newHandle, m_newTag);
        m_newHandle = 0;
    }
    ~Frame() { Abandon(); }

private:
    const char* m_name;
    SKF_HANDLE_VALUE m_newHandle = 0;
    uint32_t m_newTag = 0;
};

ULONG OnException(const char* szName, const char* szWhat);

// Runs one export: start line, body, and a code instead of any exception.
template <class F>
ULONG Run(const char* szName, F&& body, const char* szStartLine = nullptr) noexcept {
    // The call's log and trace lines check their files' paths once.
    tolva::LogScope logScope;
    try {
        if (szStartLine)
            SkfLog(4, "%s", szStartLine);
        else
            SkfLog(4, "%s start...\n", szName);
        Frame f(szName);
        return body(f);
    } catch (const std::bad_alloc&) {
        return OnException(szName, "out of memory");
    } catch (const std::exception& e) {
        return OnException(szName, e.what());
    } catch (...) {
        return OnException(szName, "unknown exception");
    }
}

// Exports that are not offered yet: start and end lines, SAR_NOTSUPPORTYETERR.
inline ULONG NotSupported(const char* szName) noexcept {
    return Run(szName, [](Frame& f) -> ULONG {
        f.End();
        return SAR_NOTSUPPORTYETERR;
    });
}

}  // namespace skf
