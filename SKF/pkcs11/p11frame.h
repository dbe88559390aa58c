// The shape of every C_ export: entry line, initialised check, the module
// lock, session lookup, exit line with the result, and no exception leaving
// the library.
#pragma once

#include <unistd.h>

#include <exception>
#include <new>

#include "p11log.h"
#include "p11state.h"
#include "tolva_keptlog.h"

namespace p11 {

inline CK_RV Leave(const char* name, CK_RV rv) {
    if (rv == CKR_OK)
        P11Log(4, "%s Out\n", name);
    else
        P11Log(1, "***ERROR*** %s Out rv=%#lx\n", name, rv);
    return rv;
}

// Runs an export that needs an initialised module.
template <class F>
CK_RV Run(const char* name, F&& body) noexcept {
    // The call's log and trace lines check their files' paths once.
    tolva::LogScope logScope;
    try {
        P11Log(4, "%s In\n", name);
        // A child after fork has not initialised the module (and must not take
        // a lock that a parent thread may have held at the fork).
        if (g_initPid.load() != getpid()) return Leave(name, CKR_CRYPTOKI_NOT_INITIALIZED);
        std::lock_guard<std::recursive_mutex> g(Lock());
        if (!M().initialised) return Leave(name, CKR_CRYPTOKI_NOT_INITIALIZED);
        return Leave(name, body());
    } catch (const std::bad_alloc&) {
        return Leave(name, CKR_HOST_MEMORY);
    } catch (...) {
        return Leave(name, CKR_GENERAL_ERROR);
    }
}

// The same for an export on a session: body(Session&).
template <class F>
CK_RV RunSession(const char* name, CK_SESSION_HANDLE h, F&& body) noexcept {
    return Run(name, [&]() -> CK_RV {
        Session* s = FindSession(h);
        if (!s) return CKR_SESSION_HANDLE_INVALID;
        return body(*s);
    });
}

// Exports the module does not offer.
inline CK_RV NotSupported(const char* name) noexcept {
    return Run(name, []() -> CK_RV { return CKR_FUNCTION_NOT_SUPPORTED; });
}

}  // namespace p11
