// The device and certificate tables behind the tree, filled from the tokens.
#include <string.h>

#include <vector>

#include <QIcon>
#include <QStandardItemModel>
#include <QTextCodec>
#include <QTreeView>

#include "FSPProvider.h"
#include "GBKToUTF8.h"
#include "KeyPair.h"
#include "Log.h"
#include "X509Cert.h"
#include "mainwindow.h"

#define LOGD LOG(LOG_LEVEL_DEBUG, __FILE__, __LINE__).WriteLog

namespace {

// The message service lists both transports' devices; leave it all the
// room it may take, then keep what the tables hold.
constexpr size_t kEnumListSize = 2 * 33147 + 64;

// Copies at most cap - 1 characters and always terminates the copy, so cap must be at least 1;
// with cap 4, "ABCDEF" becomes "ABC".
void CopyBounded(char* dst, size_t cap, const char* src) {
    size_t n = strnlen(src, cap - 1);
    memcpy(dst, src, n);
    dst[n] = '\0';
}

// Only the first kept entries are searched, so names left beyond them by any earlier enumeration
// never match.
bool InInner(const char* s, int kept) {
    for (int i = 0; i < kept; ++i)
        if (strcmp(g_DeviceStrListInner[i], s) == 0) return true;
    return false;
}

// Certificates live in one flat array with MAX_CERTS_PER_DEVICE entries per device slot, so device
// d, entry k sits at d * MAX_CERTS_PER_DEVICE + k.
_TVCOMCERTDATA& DevCert(int d, int k) { return DevCertDataForTree[d * MAX_CERTS_PER_DEVICE + k].Cert; }

}  // namespace

// The enumeration packs names back to back, each ended by a NUL, and they are walked by length.
// For example "A\0BB\0" with count 2 yields "A" at offset 0 and "BB" at offset 2, leaving pos at
// 5. Names past MAX_DEVICE_SLOTS are logged and dropped, but *pnCount still reports the full
// count, so callers must clamp it. On failure the count is zeroed, -1 is returned and the inner
// list is left untouched.
int MainWindow::GetNewDeviceStrs(int* pnCount) {
    std::vector<char> list(kEnumListSize, 0);
    uint32_t count = 0;
    if (BSP_EnumDevices(list.data(), &count) != BSP_OK) {
        if (pnCount) *pnCount = 0;
        return -1;
    }
    // Cleared first, so slots past this enumeration hold no names from an earlier call.
    memset(g_DeviceStrListInner, 0, sizeof(g_DeviceStrListInner));
    size_t pos = 0;
    int kept = 0;
    // The pos check stops the walk when count claims more strings than the buffer holds.
    for (uint32_t i = 0; i < count && pos < list.size(); ++i) {
        const char* s = list.data() + pos;
        size_t n = strnlen(s, list.size() - pos);
        pos += n + 1;
        if (kept < MAX_DEVICE_SLOTS) {
            CopyBounded(g_DeviceStrListInner[kept++], DEVICE_STR_LEN, s);
        } else {
            LOGD("device %u not listed: %d slots\n", i, MAX_DEVICE_SLOTS);
        }
    }
    if (pnCount) *pnCount = static_cast<int>(count);
    return 0;
}

// Merges the fresh enumeration into the persistent slot table. Each occupied slot is first marked
// present or absent, then names not yet in any slot take the first empty one. A slot keeps its
// index while its device stays, so KeyDataForTree[i] keeps following the same token. Absent slots
// are freed only by ClearUnuseDevice. A new name that finds no empty slot is skipped without a log
// entry. If enumeration fails, nothing changes, including m_nDeviceCount.
void MainWindow::UpdateDevList() {
    int found = 0;
    if (GetNewDeviceStrs(&found) != 0) return;
    // GetNewDeviceStrs reports the unclamped count, while only the first MAX_DEVICE_SLOTS inner
    // entries were filled.
    const int kept = found < MAX_DEVICE_SLOTS ? found : MAX_DEVICE_SLOTS;
    for (int i = 0; i < MAX_DEVICE_SLOTS; ++i) {
        // A token seen again is present again (it may come back under its old name).
        if (g_DeviceStrList[i][0]) g_DeviceStatusList[i] = InInner(g_DeviceStrList[i], kept) ? 1 : 0;
    }
    for (int j = 0; j < kept; ++j) {
        bool known = false;
        for (int i = 0; i < MAX_DEVICE_SLOTS && !known; ++i)
            known = g_DeviceStrList[i][0] && strcmp(g_DeviceStrList[i], g_DeviceStrListInner[j]) == 0;
        if (known) continue;
        for (int i = 0; i < MAX_DEVICE_SLOTS; ++i) {
            if (g_DeviceStrList[i][0]) continue;
            g_DeviceStatusList[i] = 1;
            CopyBounded(g_DeviceStrList[i], DEVICE_STR_LEN, g_DeviceStrListInner[j]);
            // The tree data points into the global arrays rather than holding copies, so it
            // changes whenever the slot is rewritten or cleared.
            KeyDataForTree[i].pDeviceStr = g_DeviceStrList[i];
            KeyDataForTree[i].pDeviceStatus = &g_DeviceStatusList[i];
            KeyDataForTree[i].bNewInsertedDevice = true;
            break;
        }
    }
    // Keeps the unclamped count, which can exceed the number of slots filled.
    m_nDeviceCount = found;
}

// Frees every occupied slot whose status is 0, meaning UpdateDevList did not see it in the last
// enumeration, so this belongs after that call. The slot's device info is deleted and its URL
// emptied. The status stays 0 and the slot becomes free for a new name. A selection pointing at a
// freed slot is dropped, together with its certificate choice.
void MainWindow::ClearUnuseDevice() {
    for (int i = 0; i < MAX_DEVICE_SLOTS; ++i) {
        if (!g_DeviceStrList[i][0] || g_DeviceStatusList[i] != 0) continue;
        memset(g_DeviceStrList[i], 0, DEVICE_STR_LEN);
        KeyDataForTree[i].pDeviceStr = nullptr;
        delete KeyDataForTree[i].pDeviceInfo;
        KeyDataForTree[i].pDeviceInfo = nullptr;
        KeyDataForTree[i].bNewInsertedDevice = false;
        KeyDataForTree[i].szWebURL[0] = '\0';
        if (m_nChosenDevice == i) {
            m_nChosenDevice = -1;
            m_nChosenCert = -1;
        }
    }
}

// Rebuilds the whole model from scratch. For each occupied slot the device is opened and its URL
// and info are refreshed. A device row is added, followed by one child row per stored sign or
// exchange certificate. A device that fails to open or to report its info is left out of the tree,
// and its old info is deleted. The selection is reset because row positions no longer match the
// previous model.
void MainWindow::UpdateTreeList() {
    QTextCodec::setCodecForLocale(QTextCodec::codecForName("UTF8"));
    m_model->clear();
    const QIcon usb(QStringLiteral(":/new/title/QXRes/usb_OP.ico"));
    const QIcon sign(QStringLiteral(":/new/title/QXRes/sign_OP.ico"));
    const QIcon crypt(QStringLiteral(":/new/title/QXRes/crypt_OP.ico"));
    for (int d = 0; d < MAX_DEVICE_SLOTS; ++d) {
        if (!g_DeviceStrList[d][0]) continue;
        HDEVICE h = nullptr;
        if (BSP_OpenDevice(g_DeviceStrList[d], &h) != BSP_OK) continue;
        ReadWebURLFromDev(h, KeyDataForTree[d].szWebURL);
        delete KeyDataForTree[d].pDeviceInfo;
        KeyDataForTree[d].pDeviceInfo = new tagDEVICE_INFOMATION();
        PDEVICE_INFOMATION info = KeyDataForTree[d].pDeviceInfo;
        if (BSP_GetDeviceInfo(h, info) != BSP_OK) {
            delete info;
            KeyDataForTree[d].pDeviceInfo = nullptr;
            BSP_CloseDevice(h);
            continue;
        }
        if (info->szFriendName[0] == '\0') strcpy(info->szFriendName, "Device");
        char utf8[64];
        // The name on the token is GBK. It is converted into a 64-byte UTF-8 buffer, copied back
        // over the field, and terminated at the field's last byte.
        GBKToUTF8(info->szFriendName, strnlen(info->szFriendName, sizeof(info->szFriendName)), utf8, sizeof(utf8));
        memcpy(info->szFriendName, utf8, sizeof(info->szFriendName));
        info->szFriendName[sizeof(info->szFriendName) - 1] = '\0';

        m_itemDevice = new QStandardItem(usb, QString::fromUtf8(info->szFriendName));
        // Device rows carry their device string in the accessible-text role, while certificate
        // rows carry "Sign" or "Exchange", so that role tells the row kinds apart.
        m_itemDevice->setData(QString::fromUtf8(g_DeviceStrList[d]), Qt::AccessibleTextRole);
        m_model->appendRow(m_itemDevice);

        int nCon = 0;
        GetContainterNames(h, d, &nCon);
        // k counts the certificate entries stored for this device across all its containers, and
        // each container adds at most two. For example, a first container with both certificates
        // fills entries 0 (flag 2) and 1 (flag 1); a second holding only an exchange certificate
        // then fills entry 2.
        int k = 0;
        for (int c = 0; c < nCon; ++c) {
            if (k >= MAX_CERTS_PER_DEVICE) {
                LOGD("containers %d to %d of device %d: certificates not shown\n", c + 1, nCon, d);
                break;
            }
            // The call zeroes entries k and k + 1 before filling them, so a container without
            // certificates leaves nothing here for the flag tests to match.
            GetCertFromContainerForDev(h, d, ContainerDataForTree[d][c].pContainterName, k);
            const _TVCOMCERTDATA& first = DevCert(d, k);
            if (first.bCertFlag == 2) {
                m_itemSignCert = new QStandardItem(
                    sign, QString::fromUtf8(reinterpret_cast<const char*>(first.szCertName)) + QStringLiteral("(签名证书)"));
                m_itemSignCert->setData(QStringLiteral("Sign"), Qt::AccessibleTextRole);
                m_itemDevice->appendRow(m_itemSignCert);
                ++k;
            }
            // Relies on GetCertFromContainerForDev placing the exchange certificate directly after
            // the sign certificate, or at k when there is no sign certificate.
            if (k < MAX_CERTS_PER_DEVICE && DevCert(d, k).bCertFlag == 1) {
                m_itemExchageCert = new QStandardItem(
                    crypt, QString::fromUtf8(reinterpret_cast<const char*>(DevCert(d, k).szCertName)) +
                               QStringLiteral("(交换证书)"));
                m_itemExchageCert->setData(QStringLiteral("Exchange"), Qt::AccessibleTextRole);
                m_itemDevice->appendRow(m_itemExchageCert);
                ++k;
            }
        }
        BSP_CloseDevice(h);
    }
    m_nChosenDevice = -1;
    m_nChosenCert = -1;
    m_tree->setModel(m_model);
    m_tree->expandAll();
}

// Clears every name pointer of the device first, so entries past this enumeration read as null.
// Names are packed NUL-separated like the device list and copied into the flat g_szContainterNames
// block at nDevIndex * MAX_CONTAINERS_PER_DEVICE + index. Names past the per-device limit are
// logged and skipped. Returns the number kept, or 0 on a bad index or a failed enumeration.
int MainWindow::GetContainterNames(void* hDevice, int nDevIndex, int* pnCount) {
    if (pnCount) *pnCount = 0;
    if (nDevIndex < 0 || nDevIndex >= MAX_DEVICE_SLOTS) return 0;
    for (auto& c : ContainerDataForTree[nDevIndex]) c.pContainterName = nullptr;
    char list[1020];
    memset(list, 0, sizeof(list));
    uint32_t count = MAX_CONTAINERS_PER_DEVICE;
    if (BSP_EnumContainers(static_cast<HDEVICE>(hDevice), list, &count) != BSP_OK) return 0;
    size_t pos = 0;
    int kept = 0;
    for (uint32_t i = 0; i < count && pos < sizeof(list); ++i) {
        const char* s = list + pos;
        size_t n = strnlen(s, sizeof(list) - pos);
        pos += n + 1;
        if (kept >= MAX_CONTAINERS_PER_DEVICE) {
            LOGD("container %s of device %d not shown: %d per device\n", s, nDevIndex, MAX_CONTAINERS_PER_DEVICE);
            continue;
        }
        char* slot = g_szContainterNames[nDevIndex * MAX_CONTAINERS_PER_DEVICE + kept];
        CopyBounded(slot, CONTAINER_NAME_LEN, s);
        ContainerDataForTree[nDevIndex][kept++].pContainterName = slot;
    }
    if (pnCount) *pnCount = kept;
    return kept;
}

namespace {

// Stores one exported certificate with its display fields.
void StoreCert(_TVCOMCERTDATA* e, unsigned char flag, const unsigned char* der, uint32_t len) {
    // The entry is zeroed first, so fields the parsers leave unset read as empty. The name,
    // issuer, dates and serial all come from parsing the stored copy.
    memset(e, 0, sizeof(*e));
    e->bCertFlag = flag;
    memcpy(e->Certificate, der, len);
    e->CertificateLen = len;
    MainWindow::GetCertName(e->Certificate, static_cast<int>(len), CERT_SUBJECT_NAME, e->szCertName);
    MainWindow::GetCertInfo(e->Certificate, static_cast<int>(len), e);
}

// Exports the container's certificate of the usage; 0 bytes when there is none.
uint32_t ExportCert(HCONTAINER h, unsigned char usage, std::vector<unsigned char>* buf) {
    buf->assign(CERT_BUF_LEN, 0);
    uint32_t len = CERT_BUF_LEN;
    // Failure, an empty result and a length larger than the buffer are all reported as 0, so
    // callers test one value.
    if (BSP_ExportCert(h, usage, buf->data(), &len) != BSP_OK || len == 0 || len > CERT_BUF_LEN) return 0;
    return len;
}

}  // namespace

// The usage-2 certificate is stored with flag 2 at entry k, and the usage-1 certificate with flag
// 1 right after it, or at k when usage 2 gave nothing. Returns the number stored, or 0 when an
// argument is out of range or the container is not found. An exchange certificate with no entry
// left is logged and not counted.
int MainWindow::GetCertFromContainerForDev(void* hDevice, int d, char* pContainerName, int k) {
    if (d < 0 || d >= MAX_DEVICE_SLOTS || k < 0 || k >= MAX_CERTS_PER_DEVICE || pContainerName == nullptr) return 0;
    // Both entries are cleared before the lookup, so a failed lookup or a missing certificate
    // leaves no data from an earlier pass in them.
    memset(&DevCert(d, k), 0, sizeof(_TVCOMCERTDATA));
    if (k + 1 < MAX_CERTS_PER_DEVICE) memset(&DevCert(d, k + 1), 0, sizeof(_TVCOMCERTDATA));
    HCONTAINER hc = nullptr;
    if (BSP_FindContainer(static_cast<HDEVICE>(hDevice), pContainerName, &hc) != BSP_OK) return 0;
    std::vector<unsigned char> buf;
    int stored = 0;
    if (uint32_t len = ExportCert(hc, 2, &buf)) {
        StoreCert(&DevCert(d, k), 2, buf.data(), len);
        ++k;
        ++stored;
    }
    if (uint32_t len = ExportCert(hc, 1, &buf)) {
        if (k < MAX_CERTS_PER_DEVICE) {
            StoreCert(&DevCert(d, k), 1, buf.data(), len);
            ++stored;
        } else {
            LOGD("exchange certificate of %s not shown: %d per device\n", pContainerName, MAX_CERTS_PER_DEVICE);
        }
    }
    BSP_FreeContainer(hc);
    return stored;
}

// Unlike the per-device variant, each container has its own record at d *
// MAX_CONTAINERS_PER_DEVICE + nConIndex, with separate sign and exchange fields, so no entry
// shifts when a certificate is missing.
int MainWindow::GetCertFromContainer(void* hDevice, int d, char* pContainerName, int nConIndex) {
    if (d < 0 || d >= MAX_DEVICE_SLOTS || nConIndex < 0 || nConIndex >= MAX_CONTAINERS_PER_DEVICE ||
        pContainerName == nullptr)
        return 0;
    _TVCERTDATA& e = CertDataForTree[d * MAX_CONTAINERS_PER_DEVICE + nConIndex];
    memset(&e, 0, sizeof(e));
    HCONTAINER hc = nullptr;
    if (BSP_FindContainer(static_cast<HDEVICE>(hDevice), pContainerName, &hc) != BSP_OK) return 0;
    std::vector<unsigned char> buf;
    int stored = 0;
    if (uint32_t len = ExportCert(hc, 2, &buf)) {
        StoreCert(&e.SignCert, 2, buf.data(), len);
        ++stored;
    }
    if (uint32_t len = ExportCert(hc, 1, &buf)) {
        StoreCert(&e.ExchCert, 1, buf.data(), len);
        ++stored;
    }
    BSP_FreeContainer(hc);
    return stored;
}

namespace {

// Text after the first marker (when more than three characters follow) up
// to the next ",".
bool After(const char* dn, const char* marker, char* out, size_t cap) {
    // Keeps whatever follows the marker, including a leading space: in "CN = Alice, O = X" the
    // marker "CN =" yields " Alice". With three or fewer characters after the marker, as in "CN =
    // A", nothing is copied and false is returned. The result is cut to cap - 1 bytes.
    out[0] = '\0';
    const char* p = strstr(dn, marker);
    if (p == nullptr) return false;
    p += strlen(marker);
    if (strlen(p) <= 3) return false;
    size_t n = strcspn(p, ",");
    if (n > cap - 1) n = cap - 1;
    memcpy(out, p, n);
    out[n] = '\0';
    return true;
}

}  // namespace

// CERT_ISSUER_NAME selects the parsed DN, and any other type selects the owner DN. certName must
// hold 260 bytes. Returns 1 only when a CN was found, and certName is left empty on every failure
// after the null check.
int MainWindow::GetCertName(unsigned char* Certificate, int CertificateLen, _CERT_NAME type, unsigned char* certName) {
    if (certName == nullptr) return 0;
    certName[0] = '\0';
    if (Certificate == nullptr || CertificateLen <= 0) return 0;
    _CertInfo info;
    if (!praseCertInforEx(Certificate, static_cast<size_t>(CertificateLen), &info)) return 0;
    const char* dn = type == CERT_ISSUER_NAME ? info.DN : info.OwnerDN;
    return After(dn, "CN =", reinterpret_cast<char*>(certName), 260) ? 1 : 0;
}

int MainWindow::GetCertInfo(unsigned char* Certificate, int CertificateLen, _TVCOMCERTDATA* c) {
    if (c == nullptr || Certificate == nullptr || CertificateLen <= 0) return 0;
    _CertInfo info;
    if (!praseCertInforEx(Certificate, static_cast<size_t>(CertificateLen), &info)) return 0;
    // The issuer name falls back to the O field when there is no usable CN; 1 is still returned
    // when neither is found.
    if (!After(info.DN, "CN =", c->szCertIssureName, sizeof(c->szCertIssureName)))
        After(info.DN, "O =", c->szCertIssureName, sizeof(c->szCertIssureName));
    // Splits the first eight characters into four, two and two. Shorter text leaves the date
    // fields zeroed, and the fields get no terminator beyond that zeroing.
    auto split = [](const char* t, _CERTDATE* d) {
        memset(d, 0, sizeof(*d));
        if (strlen(t) < 8) return;
        memcpy(d->szYear, t, 4);
        memcpy(d->szMonth, t + 4, 2);
        memcpy(d->szDay, t + 6, 2);
    };
    split(info.CertDateBegin, &c->stStartTime);
    split(info.CertDateEnd, &c->stEndTime);
    CopyBounded(c->SerialNo, sizeof(c->SerialNo), info.SerialNo);
    return 1;
}

// Reads up to 100 bytes from the token under a transaction; the 101-byte buffer keeps the text
// terminated. An empty first byte counts as no URL. On any failure, pszURL is left unchanged and 0
// is returned.
int MainWindow::ReadWebURLFromDev(void* hDevice, char* pszURL) {
    HDEVICE h = static_cast<HDEVICE>(hDevice);
    if (h == nullptr || pszURL == nullptr) return 0;
    CBSPTransaction t(h, 300000);
    if (!t.ok()) return 0;
    unsigned char resp[256];
    unsigned int respLen = sizeof(resp);
    if (FSP_SelectApp(h, BSP_APP_DF_ID, resp, &respLen) != 0) return 0;
    unsigned char url[101];
    memset(url, 0, sizeof(url));
    unsigned int len = 100;
    if (FSP_ReadBinary(h, 7, 0, url, &len) != 0 || url[0] == 0) return 0;
    CopyBounded(pszURL, 1024, reinterpret_cast<const char*>(url));
    return 1;
}

// bRWFlag 1 reads the name and any other value writes it. The token holds the name as 32 GBK
// bytes. A read converts them to UTF-8 into szName, which must hold 64 bytes.
int MainWindow::ReadOrWriteFriendlyName(void* hDevice, char* szName, int bRWFlag) {
    HDEVICE h = static_cast<HDEVICE>(hDevice);
    if (h == nullptr || szName == nullptr) return 0;
    CBSPTransaction t(h, 300000);
    if (!t.ok()) return 0;
    unsigned char resp[256];
    unsigned int respLen = sizeof(resp);
    if (FSP_SelectApp(h, BSP_APP_DF_ID, resp, &respLen) != 0) return 0;
    unsigned char gbk[33];
    memset(gbk, 0, sizeof(gbk));
    unsigned int len = 32;
    if (bRWFlag == 1) {
        if (FSP_ReadBinary(h, 3, 0, gbk, &len) != 0) return 0;
        GBKToUTF8(reinterpret_cast<char*>(gbk), strnlen(reinterpret_cast<char*>(gbk), 32), szName, 64);
        return 1;
    }
    // The buffer is zero-filled, so a short name is written followed by zeros across all 32 bytes.
    UTFtoGBK(szName, strlen(szName), reinterpret_cast<char*>(gbk), sizeof(gbk));
    return FSP_WriteBinary(h, 3, 0, gbk, &len) == 0 ? 1 : 0;
}
