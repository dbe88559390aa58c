#include "p11state.h"

#include <algorithm>

namespace p11 {

std::atomic<pid_t> g_initPid{0};

namespace {
// Allocated once and replaced (never freed) in a forked child: the parent's
// may have been held by another thread at the fork.
std::recursive_mutex* g_lock = new std::recursive_mutex;
Module* g_module = new Module;

// At unload the state goes with the library, unless a client left the module
// initialised: then its sessions may still name devices, and nothing of the
// token is touched from a destructor.
struct Reclaim {
    ~Reclaim() {
        if (!g_module || g_module->initialised) return;
        delete g_module;
        g_module = nullptr;
        delete g_lock;
        g_lock = nullptr;
    }
};
const Reclaim g_reclaim;
}  // namespace

// A call after the library's teardown (a client's own exit handler) gets a
// fresh, empty state rather than freed memory.
Module& M() {
    if (!g_module) g_module = new Module;
    return *g_module;
}
std::recursive_mutex& Lock() {
    if (!g_lock) g_lock = new std::recursive_mutex;
    return *g_lock;
}

void ResetAfterFork() {
    g_lock = new std::recursive_mutex;
    Module* old = g_module;
    g_module = new Module;
    if (!old) return;
    g_module->slotNames = old->slotNames;
    // The parent's devices stay with the parent: keep them reachable, never close them here.
    g_module->inherited = old->inherited;
    for (auto& kv : old->slots)
        if (kv.second.hDevice) g_module->inherited.push_back(kv.second.hDevice);
    // Objects hold container handles of those devices; they are plain memory.
    old->slots.clear();
    delete old;
}

Session* FindSession(CK_SESSION_HANDLE h) {
    auto it = M().sessions.find(h);
    return it == M().sessions.end() ? nullptr : it->second.get();
}

Slot* FindSlot(CK_SLOT_ID id) {
    auto it = M().slots.find(id);
    return it == M().slots.end() ? nullptr : &it->second;
}

ObjectPtr FindObject(CK_OBJECT_HANDLE h) {
    auto it = M().objects.find(h);
    return it == M().objects.end() ? nullptr : it->second;
}

CK_OBJECT_HANDLE AddObject(ObjectPtr obj) {
    const CK_OBJECT_HANDLE h = M().nextHandle++;
    M().objects[h] = std::move(obj);
    return h;
}

void RemoveObject(CK_OBJECT_HANDLE h) { M().objects.erase(h); }

CK_SLOT_ID SlotIdOf(const std::string& device) {
    auto& names = M().slotNames;
    auto it = std::find(names.begin(), names.end(), device);
    if (it != names.end()) return static_cast<CK_SLOT_ID>(it - names.begin() + 1);
    names.push_back(device);
    return names.size();
}

bool IsLoggedIn(const Session* s) {
    if (!s) return false;
    const Slot* slot = FindSlot(s->slot);
    return slot && slot->loggedIn;
}

void CloseSession(Session* s) {
    if (!s) return;
    const CK_SESSION_HANDLE h = s->handle;
    for (CK_OBJECT_HANDLE o : s->objects) RemoveObject(o);
    const CK_SLOT_ID slotId = s->slot;
    M().sessions.erase(h);
    Slot* slot = FindSlot(slotId);
    if (!slot) return;
    slot->sessions.erase(std::remove(slot->sessions.begin(), slot->sessions.end(), h), slot->sessions.end());
    if (slot->sessions.empty()) CloseSlot(slotId);
}

void CloseSlot(CK_SLOT_ID id) {
    Slot* slot = FindSlot(id);
    if (!slot) return;
    for (CK_SESSION_HANDLE h : std::vector<CK_SESSION_HANDLE>(slot->sessions)) {
        Session* s = FindSession(h);
        if (!s) continue;
        for (CK_OBJECT_HANDLE o : s->objects) RemoveObject(o);
        M().sessions.erase(h);
    }
    // Token objects of the slot hold containers of its device.
    for (auto it = M().objects.begin(); it != M().objects.end();) {
        if (it->second->slot == id)
            it = M().objects.erase(it);
        else
            ++it;
    }
    HDEVICE dev = slot->hDevice;
    M().slots.erase(id);
    if (dev) KCloseDevice(dev);
}

}  // namespace p11
