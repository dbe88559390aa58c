// SKF handle table: slots grown 32 at a time, last freed slot reused first.
#include "handle.h"

#include <cstdlib>
#include <cstring>
#include <new>

tagHANDLETABLE g_HandleTable = {0, 0, nullptr, PTHREAD_RECURSIVE_MUTEX_INITIALIZER_NP, {}};

namespace {

class TableLock {
public:
    explicit TableLock(tagHANDLETABLE* t) : m_t(t) { pthread_mutex_lock(&m_t->hMutex); }
    ~TableLock() { pthread_mutex_unlock(&m_t->hMutex); }
    TableLock(const TableLock&) = delete;
    TableLock& operator=(const TableLock&) = delete;

private:
    tagHANDLETABLE* m_t;
};

bool grow(tagHANDLETABLE* t) {
    uint32_t newCap = t->ulCapacity + HANDLE_TABLE_GROW;
    if (newCap < t->ulCapacity) return false;
    auto* p = static_cast<tagHANDLEENTRY*>(calloc(newCap, sizeof(tagHANDLEENTRY)));
    if (!p) return false;
    if (t->pEntries) memcpy(p, t->pEntries, t->ulCapacity * sizeof(tagHANDLEENTRY));
    for (uint32_t i = t->ulCapacity; i < newCap; ++i) p[i].ulNextFree = i + 1;
    free(t->pEntries);
    t->pEntries = p;
    t->ulCapacity = newCap;
    return true;
}

bool valid_locked(tagHANDLETABLE* t, SKF_HANDLE_VALUE h, uint32_t type) {
    return h != 0 && h - 1 < t->ulCapacity && t->pEntries[h - 1].pObject &&
           t->pEntries[h - 1].pObject->ulType == type;
}

// Drops one reference under the lock; true when the object must be destroyed.
bool drop_locked(tagOBJECTHDR* obj) { return --obj->nRefCount <= 0; }

void destroy(tagOBJECTHDR* obj) {
    if (obj->pfnDestroy)
        obj->pfnDestroy(obj);
    else
        free(obj);
}

}  // namespace

int alloc_handle_table(tagHANDLETABLE** ppTable) {
    if (!ppTable) return 0;
    auto* t = static_cast<tagHANDLETABLE*>(calloc(1, sizeof(tagHANDLETABLE)));
    if (!t) return 0;
    init_handle_table(t);
    *ppTable = t;
    return 1;
}

void init_handle_table(tagHANDLETABLE* t) {
    if (!t) return;
    t->ulCapacity = 0;
    t->ulFreeHead = 0;
    t->pEntries = nullptr;
    pthread_mutexattr_init(&t->hMutexAttr);
    pthread_mutexattr_settype(&t->hMutexAttr, PTHREAD_MUTEX_RECURSIVE);
    pthread_mutex_init(&t->hMutex, &t->hMutexAttr);
}

void destroy_handle_table(tagHANDLETABLE* t) {
    if (!t) return;
    pthread_mutex_lock(&t->hMutex);
    free(t->pEntries);
    t->pEntries = nullptr;
    t->ulCapacity = 0;
    t->ulFreeHead = 0;
    pthread_mutex_unlock(&t->hMutex);
    pthread_mutex_destroy(&t->hMutex);
    pthread_mutexattr_destroy(&t->hMutexAttr);
}

int release_handle_table(tagHANDLETABLE* t) {
    if (!t) return 0;
    release_all_handles(t);
    destroy_handle_table(t);
    free(t);
    return 0;
}

SKF_HANDLE_VALUE new_object(tagHANDLETABLE* t, uint32_t ulSize, uint32_t ulType, PFN_DESTROY pfnDestroy,
                            void** ppObject) {
    if (ppObject) *ppObject = nullptr;
    if (!t || ulSize < sizeof(tagOBJECTHDR)) return SKF_INVALID_HANDLE;
    TableLock lock(t);
    auto* obj = static_cast<tagOBJECTHDR*>(calloc(1, ulSize));
    if (!obj) return SKF_INVALID_HANDLE;
    obj->ulType = ulType;
    obj->nRefCount = 0;
    obj->pfnDestroy = pfnDestroy;
    SKF_HANDLE_VALUE h = SKF_INVALID_HANDLE;
    if (!alloc_handle(t, obj, &h)) {
        free(obj);
        return SKF_INVALID_HANDLE;
    }
    if (ppObject) *ppObject = obj;
    return h;
}

int alloc_handle(tagHANDLETABLE* t, tagOBJECTHDR* obj, SKF_HANDLE_VALUE* ph) {
    if (!t || !obj || !ph) return 0;
    TableLock lock(t);
    if (t->ulFreeHead == t->ulCapacity && !grow(t)) {
        *ph = SKF_INVALID_HANDLE;
        return 0;
    }
    uint32_t i = t->ulFreeHead;
    t->ulFreeHead = t->pEntries[i].ulNextFree;
    t->pEntries[i].pObject = obj;
    t->pEntries[i].ulNextFree = 0;
    ++obj->nRefCount;
    *ph = static_cast<SKF_HANDLE_VALUE>(i) + 1;
    return 1;
}

int is_valid_handle(tagHANDLETABLE* t, SKF_HANDLE_VALUE h, uint32_t type) {
    if (!t) return 0;
    TableLock lock(t);
    return valid_locked(t, h, type) ? 1 : 0;
}

int lookup_handle(tagHANDLETABLE* t, SKF_HANDLE_VALUE h, uint32_t type, void** ppObject) {
    if (!t) return 0;
    TableLock lock(t);
    bool ok = valid_locked(t, h, type);
    if (ppObject) *ppObject = ok ? t->pEntries[h - 1].pObject : nullptr;
    return ok ? 1 : 0;
}

int copy_handle(tagHANDLETABLE* t, SKF_HANDLE_VALUE h, uint32_t type, SKF_HANDLE_VALUE* phCopy) {
    if (!t || !phCopy) return 0;
    TableLock lock(t);
    if (!valid_locked(t, h, type)) {
        *phCopy = SKF_INVALID_HANDLE;
        return 0;
    }
    return alloc_handle(t, t->pEntries[h - 1].pObject, phCopy);
}

int release_handle(tagHANDLETABLE* t, SKF_HANDLE_VALUE h, uint32_t type) {
    if (!t) return 0;
    tagOBJECTHDR* dead = nullptr;
    {
        TableLock lock(t);
        if (!valid_locked(t, h, type)) return 0;
        uint32_t i = static_cast<uint32_t>(h - 1);
        tagOBJECTHDR* obj = t->pEntries[i].pObject;
        t->pEntries[i].pObject = nullptr;
        t->pEntries[i].ulNextFree = t->ulFreeHead;
        t->ulFreeHead = i;
        if (drop_locked(obj)) dead = obj;
    }
    if (dead) destroy(dead);
    return 1;
}

void release_all_handles(tagHANDLETABLE* t) {
    if (!t) return;
    TableLock lock(t);
    for (uint32_t i = 0; i < t->ulCapacity; ++i) {
        tagOBJECTHDR* obj = t->pEntries[i].pObject;
        if (obj) release_handle(t, static_cast<SKF_HANDLE_VALUE>(i) + 1, obj->ulType);
    }
}

int acquire_handle(tagHANDLETABLE* t, SKF_HANDLE_VALUE h, uint32_t type, tagOBJECTHDR** ppObject) {
    if (!t || !ppObject) return 0;
    TableLock lock(t);
    if (!valid_locked(t, h, type)) {
        *ppObject = nullptr;
        return 0;
    }
    *ppObject = t->pEntries[h - 1].pObject;
    ++(*ppObject)->nRefCount;
    return 1;
}

void retain_object(tagHANDLETABLE* t, tagOBJECTHDR* obj) {
    if (!t || !obj) return;
    TableLock lock(t);
    ++obj->nRefCount;
}

void release_object(tagHANDLETABLE* t, tagOBJECTHDR* obj) {
    if (!t || !obj) return;
    bool dead;
    {
        TableLock lock(t);
        dead = drop_locked(obj);
    }
    if (dead) destroy(obj);
}
