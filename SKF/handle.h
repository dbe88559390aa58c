// Process-wide table of SKF handles. A handle is a slot index + 1; the slot
// points at a context whose first member is a tagOBJECTHDR.
#pragma once

#include <pthread.h>
#include <stdint.h>

#include "tolva_export.h"

struct tagOBJECTHDR;
typedef void (*PFN_DESTROY)(tagOBJECTHDR* pObj);

struct tagOBJECTHDR {
    uint32_t ulType;      // type tag
    int32_t nRefCount;    // handles and child contexts that refer to the object
    PFN_DESTROY pfnDestroy;
};

struct tagHANDLEENTRY {
    tagOBJECTHDR* pObject;  // null when free
    uint32_t ulNextFree;
};

struct tagHANDLETABLE {
    uint32_t ulCapacity;
    uint32_t ulFreeHead;
    tagHANDLEENTRY* pEntries;
    pthread_mutex_t hMutex;
    pthread_mutexattr_t hMutexAttr;
};

// Pointer-sized handle value; 0 is never valid, all bits set marks failure.
typedef uintptr_t SKF_HANDLE_VALUE;
#define SKF_INVALID_HANDLE ((SKF_HANDLE_VALUE)-1)

// Type tags.
#define DEV_CTX 0x26384912u
#define APP_CTX 0x25374834u
#define CONT_CTX 0x24364756u
#define KEY_CTX 0x23354678u
#define HASH_CTX 0x22344590u
#define MAC_CTX 0x21334401u

#define HANDLE_TABLE_GROW 32u

extern tagHANDLETABLE g_HandleTable;

TOLVA_API int alloc_handle_table(tagHANDLETABLE** ppTable);
TOLVA_API void init_handle_table(tagHANDLETABLE* pTable);
TOLVA_API void destroy_handle_table(tagHANDLETABLE* pTable);
TOLVA_API int release_handle_table(tagHANDLETABLE* pTable);
TOLVA_API SKF_HANDLE_VALUE new_object(tagHANDLETABLE* pTable, uint32_t ulSize, uint32_t ulType,
                                      PFN_DESTROY pfnDestroy, void** ppObject);
TOLVA_API int alloc_handle(tagHANDLETABLE* pTable, tagOBJECTHDR* pObject, SKF_HANDLE_VALUE* phHandle);
TOLVA_API int is_valid_handle(tagHANDLETABLE* pTable, SKF_HANDLE_VALUE hHandle, uint32_t ulType);
TOLVA_API int lookup_handle(tagHANDLETABLE* pTable, SKF_HANDLE_VALUE hHandle, uint32_t ulType, void** ppObject);
TOLVA_API int copy_handle(tagHANDLETABLE* pTable, SKF_HANDLE_VALUE hHandle, uint32_t ulType,
                          SKF_HANDLE_VALUE* phCopy);
TOLVA_API int release_handle(tagHANDLETABLE* pTable, SKF_HANDLE_VALUE hHandle, uint32_t ulType);
TOLVA_API void release_all_handles(tagHANDLETABLE* pTable);

// Reference counting beyond handles: a call in progress and a child context
// each hold one reference, so an object outlives a concurrent close and a
// child keeps its parent alive. The destroy routine runs when the last
// reference goes, outside the table lock.
int acquire_handle(tagHANDLETABLE* pTable, SKF_HANDLE_VALUE hHandle, uint32_t ulType, tagOBJECTHDR** ppObject);
void retain_object(tagHANDLETABLE* pTable, tagOBJECTHDR* pObject);
void release_object(tagHANDLETABLE* pTable, tagOBJECTHDR* pObject);
