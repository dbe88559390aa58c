// The manager's device and certificate tables behind the tree view, and the
// state shared between its GUI thread and its hot-plug thread.
#pragma once

#include <pthread.h>

#include <atomic>

#include "BSPProvider.h"

#define MAX_DEVICE_SLOTS 8
#define MAX_CONTAINERS_PER_DEVICE 15
#define MAX_CERTS_PER_DEVICE 15
#define DEVICE_STR_LEN 260
#define CONTAINER_NAME_LEN 65
#define CERT_BUF_LEN 8192

typedef tagDEVICE_INFOMATION* PDEVICE_INFOMATION;

typedef struct _TVKEYDATA {
    char* pDeviceStr;
    PDEVICE_INFOMATION pDeviceInfo;  // owned, replaced at every tree rebuild
    int* pDeviceStatus;
    bool bNewInsertedDevice;
    void* hWebProcess;
    char szWebURL[1024];
} _TVKEYDATA;

typedef struct _TVCONTAINERDATA {
    char* pContainterName;
} _TVCONTAINERDATA;

typedef struct _CERTDATE {
    char szYear[8];
    char szMonth[4];
    char szDay[4];
} _CERTDATE;

typedef struct _TVCOMCERTDATA {
    unsigned char bCertFlag;  // 2 signing, 1 exchange, 0 none
    unsigned char Certificate[CERT_BUF_LEN];
    unsigned long CertificateLen;
    unsigned char szCertName[260];
    unsigned char szCertNameExt[260];
    unsigned char bCertImported;
    _CERTDATE stStartTime;
    _CERTDATE stEndTime;
    char szCertIssureName[260];
    char SerialNo[32];
} _TVCOMCERTDATA;

typedef struct _TVCERTDATA {
    _TVCOMCERTDATA SignCert;
    _TVCOMCERTDATA ExchCert;
} _TVCERTDATA;

typedef struct _DEVCERTDATA {
    _TVCOMCERTDATA Cert;
} _DEVCERTDATA;

typedef struct _OPTIONINIDATA {
    char szIniPath[260];
    char szConfig_Language[10];
    char szConfig_CSP[256];
    char szConfig_Code[256];
    char szConfig_Driver[64];
    char szConfig_Version[100];
    unsigned char bTools_InitPinDlgFlag;
    unsigned char bTools_AutoOpenWebFlag;
    char szWebURLWithCert[1024];
    char szWebURLWithoutCert[1024];
} _OPTIONINIDATA;

enum _CERT_NAME { CERT_SUBJECT_NAME = 0, CERT_ISSUER_NAME = 1 };

extern char g_DeviceStrList[MAX_DEVICE_SLOTS][DEVICE_STR_LEN];
extern char g_DeviceStrListInner[MAX_DEVICE_SLOTS][DEVICE_STR_LEN];
extern int g_DeviceStatusList[MAX_DEVICE_SLOTS];
extern _TVKEYDATA KeyDataForTree[MAX_DEVICE_SLOTS];
extern _TVCONTAINERDATA ContainerDataForTree[MAX_DEVICE_SLOTS][MAX_CONTAINERS_PER_DEVICE];
extern char g_szContainterNames[MAX_DEVICE_SLOTS * MAX_CONTAINERS_PER_DEVICE][CONTAINER_NAME_LEN];
extern _TVCERTDATA CertDataForTree[MAX_DEVICE_SLOTS * MAX_CONTAINERS_PER_DEVICE];
extern _DEVCERTDATA DevCertDataForTree[2 * MAX_DEVICE_SLOTS * MAX_CERTS_PER_DEVICE];
extern _OPTIONINIDATA OptionData_Struct;
// Set by the hot-plug thread (under g_lock), cleared by the device tick.
extern std::atomic<unsigned char> g_bIsDeviceChange;
extern int gl_bKeyRemoveFlag;
extern pthread_mutex_t g_lock;
extern unsigned char g_bIsFirstShow;

// Places fixed at build time; the test build of the manager points them
// into its build tree (see UserToolPaths.cpp).
extern const char* const g_szUserToolLockFile;   // "/tmp/qxtolvalockfile"
extern const char* const g_szUserToolServer;     // local server name
extern const char* const g_szUserToolLogDir;     // "" = the log's default
extern const char* const g_szUserToolWebOpener;  // "xdg-open"
extern const char* const g_szUserToolInstallBin; // fallback of the installation check
extern const char* const g_szUserToolRequestFifo; // "" = the bridge's default
extern const char* const g_szUserToolReplyFifo;   // "" = the bridge's default

// The settings file, by its relative name.
#define USERTOOL_INI "QXTOLVA.ini"
// The bank's pages (the customer's online banking and the certificate download).
#define USERTOOL_BANK_URL "https://ebank.qinghe-rcu.example/"
#define USERTOOL_CERT_DOWNLOAD_URL "https://ca.qinghe-rcu.example/certdownload"
#define USERTOOL_DEVICE_FILTER "Marvole Quorvanta CSP V5.0 For TOLVA;TOLVA;"
#define USERTOOL_DEFAULT_USER_PIN "590417"
