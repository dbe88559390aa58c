// Applications (DFs ADF1..ADF4 under the MF) and the named files of the
// current application, kept in the directory file BF00.
#pragma once

#include <stdint.h>

#include "BSPLower.h"  // before BSPProvider.h: the link-state names
#include "BSPProvider.h"
#include "tolva_export.h"

// Application handle: created by BSP_CreateApplication / BSP_OpenApplication,
// freed by BSP_CloseApplication.
typedef struct tagAPPLICATION {
    HDEVICE hDevice;
    uint16_t wAppID;
    char szAppName[22];
} tagAPPLICATION, *HAPPLICATION;

// Result codes of the application and directory operations.
#define BSP_ERR_DIR_INVALID   0x80000011u  // magic or version of BF00 wrong
#define BSP_ERR_FILE_EXISTS   0x80000012u
#define BSP_ERR_DIR_FULL      0x80000013u
#define BSP_ERR_DIR_UNREADABLE 0x80000014u
#define BSP_ERR_FILE_MISSING  0x80000015u  // delete of a name not in the directory
#define BSP_ERR_BUFFER_SMALL  0x80006A84u

// Directory file layout (368 bytes, little-endian numbers).
#define FDIR_FILE_ID      0xBF00
#define FDIR_SIZE         368
#define FDIR_MAGIC        0xAA55
#define FDIR_VERSION      1
#define FDIR_ENTRIES      10
#define FDIR_NAME_LEN     32
#define FDIR_ENTRY_LEN    36
#define FDIR_HEADER_LEN   8
#define FDIR_FIRST_ID     0xBF01
// One read of BSP_ReadFile moves at most this many bytes.
#define BSP_READFILE_MAX  6144

#pragma pack(push, 1)
typedef struct _FNode_st {
    char fnode_name[FDIR_NAME_LEN];
    uint8_t fnode_id[2];        // little-endian
    uint8_t fnode_reserves[2];
} _FNode_st;

typedef struct _FDirs_st {
    uint8_t fd_magic[2];        // 55 AA
    uint8_t fd_ver;
    uint8_t fd_fcount;
    uint8_t fd_maxid[2];        // little-endian
    uint8_t reserves[2];
    _FNode_st fd_files[FDIR_ENTRIES];
} _FDirs_st;
#pragma pack(pop)

static_assert(sizeof(_FDirs_st) == FDIR_SIZE, "directory file layout");

// ---- applications ----
TOLVA_API uint32_t BSP_EnumApplication(HDEVICE hDevice, char* szAppList, unsigned long* pulSize);
TOLVA_API uint32_t BSP_OpenApplication(HDEVICE hDevice, const char* szAppName, HAPPLICATION* phApp);
// Rights 0x00 never, 0x01 SO, 0x10 user, 0xFF anyone.
TOLVA_API uint32_t BSP_CreateApplication(HDEVICE hDevice, const char* szAppName, const char* szSOPin,
                                         unsigned char bSORetry, const char* szUserPin,
                                         unsigned char bUserRetry, unsigned long ulCreateFileRights,
                                         HAPPLICATION* phApp);
TOLVA_API uint32_t BSP_DeleteApplication(HAPPLICATION hApp);
TOLVA_API uint32_t BSP_CloseApplication(HAPPLICATION hApp);
// Inside the caller's transaction: select the DF and erase it.
uint32_t DeleteDF(HDEVICE hDevice, uint16_t wDFID);

// ---- named files of the current application ----
TOLVA_API uint32_t BSP_CreateFile(HDEVICE hDevice, const char* szFileName, uint32_t ulFileSize,
                                  uint32_t ulReadRights, uint32_t ulWriteRights);
TOLVA_API uint32_t BSP_DeleteFile(HDEVICE hDevice, const char* szFileName);
// Names, each with a zero byte, then one more zero. Null list: size query.
TOLVA_API uint32_t BSP_EnumFiles(HDEVICE hDevice, char* szFileList, unsigned long* pulSize);
TOLVA_API uint32_t BSP_GetFileInfo(HDEVICE hDevice, const char* szFileName, uint32_t* pulSize,
                                   uint32_t* pulReadRights, uint32_t* pulWriteRights);
// Null data: the length that was read is reported.
TOLVA_API uint32_t BSP_ReadFile(HDEVICE hDevice, const char* szFileName, uint32_t ulOffset,
                                uint32_t ulSize, unsigned char* pbData, unsigned long* pulLen);
TOLVA_API uint32_t BSP_WriteFile(HDEVICE hDevice, const char* szFileName, uint32_t ulOffset,
                                 const unsigned char* pbData, uint32_t ulSize);

// ---- directory helpers (inside the caller's transaction) ----
// Reads BF00 into the caller's buffer (one per call, so threads never share
// it); null when the file cannot be selected or read.
_FDirs_st* read_fdirs(HDEVICE hDevice, _FDirs_st* pDirs);
bool check_fdirs(const _FDirs_st* pDirs);
int find_file(const _FDirs_st* pDirs, const char* szName);
int find_node(const _FDirs_st* pDirs);
int file_count(const _FDirs_st* pDirs);
