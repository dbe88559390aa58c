/*
 * These are the single definitions of the tables and flags declared in the header. Being static
 * storage, every table starts zeroed, so no slot holds a device until the tick fills one in.
 */
#include "UserToolData.h"

char g_DeviceStrList[MAX_DEVICE_SLOTS][DEVICE_STR_LEN];
char g_DeviceStrListInner[MAX_DEVICE_SLOTS][DEVICE_STR_LEN];
int g_DeviceStatusList[MAX_DEVICE_SLOTS];
_TVKEYDATA KeyDataForTree[MAX_DEVICE_SLOTS];
_TVCONTAINERDATA ContainerDataForTree[MAX_DEVICE_SLOTS][MAX_CONTAINERS_PER_DEVICE];
char g_szContainterNames[MAX_DEVICE_SLOTS * MAX_CONTAINERS_PER_DEVICE][CONTAINER_NAME_LEN];
_TVCERTDATA CertDataForTree[MAX_DEVICE_SLOTS * MAX_CONTAINERS_PER_DEVICE];
_DEVCERTDATA DevCertDataForTree[2 * MAX_DEVICE_SLOTS * MAX_CERTS_PER_DEVICE];
_OPTIONINIDATA OptionData_Struct;
// It starts at 0, meaning no change is pending.
std::atomic<unsigned char> g_bIsDeviceChange{0};
int gl_bKeyRemoveFlag = 0;
// The static initializer makes the lock usable before any thread starts.
pthread_mutex_t g_lock = PTHREAD_MUTEX_INITIALIZER;
// It starts at 1, so the first showing of the window can be told apart.
unsigned char g_bIsFirstShow = 1;
