// Loads the PKCS#11 module file (the test build of the library) with dlopen
// and gives its function list, as a client program does.
#pragma once

#include <dlfcn.h>

#include <string>
#include <vector>

#pragma GCC visibility push(default)
#include <p11-kit/pkcs11.h>
#pragma GCC visibility pop

namespace p11t {

class Module {
public:
    // RTLD_NOW binds every symbol at load time, so an unresolved symbol fails here and not on
    // first call. RTLD_LOCAL keeps the module's symbols out of the global scope, which is why
    // Symbol looks them up through dl_.
    explicit Module(const std::string& path) {
        dl_ = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
        if (!dl_) {
            // Only a failed dlopen fills error_. A missing or failing C_GetFunctionList leaves f_
            // null while Error() stays empty, so callers must test get() as well.
            error_ = dlerror();
            return;
        }
        auto get = reinterpret_cast<CK_RV (*)(CK_FUNCTION_LIST_PTR_PTR)>(dlsym(dl_, "C_GetFunctionList"));
        if (!get || get(&f_) != CKR_OK) f_ = nullptr;
    }
    ~Module() {
        if (dl_) dlclose(dl_);
    }
    // Copies are barred because two of them would dlclose the same handle.
    Module(const Module&) = delete;
    Module& operator=(const Module&) = delete;
    // Returns f_ unchecked; it is null after any load failure.
    CK_FUNCTION_LIST* operator->() const { return f_; }
    CK_FUNCTION_LIST* get() const { return f_; }
    void* Symbol(const char* name) const { return dl_ ? dlsym(dl_, name) : nullptr; }
    const std::string& Error() const { return error_; }

private:
    void* dl_ = nullptr;
    CK_FUNCTION_LIST* f_ = nullptr;
    std::string error_;
};

using Bytes = std::vector<unsigned char>;

// First object of a class (and CKA_ID when given) in the session.
inline CK_OBJECT_HANDLE FindOne(CK_FUNCTION_LIST* f, CK_SESSION_HANDLE s, CK_OBJECT_CLASS cls, const Bytes& id = {}) {
    // With an empty id only the first entry is passed, so the empty vector's data pointer is never
    // read.
    CK_ATTRIBUTE t[2] = {{CKA_CLASS, &cls, sizeof cls}, {CKA_ID, const_cast<unsigned char*>(id.data()), id.size()}};
    if (f->C_FindObjectsInit(s, t, id.empty() ? 1 : 2) != CKR_OK) return CK_INVALID_HANDLE;
    CK_OBJECT_HANDLE h = CK_INVALID_HANDLE;
    CK_ULONG n = 0;
    // At most one handle is asked for. Because n starts at 0, a failed or empty search returns
    // CK_INVALID_HANDLE.
    f->C_FindObjects(s, &h, 1, &n);
    // Final runs even when the search failed, so the session is free for the next
    // C_FindObjectsInit.
    f->C_FindObjectsFinal(s);
    return n == 1 ? h : CK_INVALID_HANDLE;
}

inline Bytes Attr(CK_FUNCTION_LIST* f, CK_SESSION_HANDLE s, CK_OBJECT_HANDLE o, CK_ATTRIBUTE_TYPE type) {
    // The first call has a null buffer and only learns the length. The second call fills a vector
    // of that size.
    CK_ATTRIBUTE a = {type, nullptr, 0};
    // An empty result stands for failure, an unavailable attribute and a zero-length value alike.
    if (f->C_GetAttributeValue(s, o, &a, 1) != CKR_OK || a.ulValueLen == CK_UNAVAILABLE_INFORMATION) return {};
    Bytes v(a.ulValueLen);
    a.pValue = v.data();
    if (f->C_GetAttributeValue(s, o, &a, 1) != CKR_OK) return {};
    v.resize(a.ulValueLen);
    return v;
}

}  // namespace p11t
