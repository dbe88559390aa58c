/*
 * Runs the APDU step that both transports share. It checks the hex command text, turns it into
 * bytes and passes them to the transport's SendData. It then turns the response back into hex
 * text, splitting the trailing status word off into *pulSW. Both byte buffers are wiped before
 * returning.
 */
#include "TSPBase.h"

#include <cstring>

#include "Util.h"

CTSPBase::CTSPBase() : ADeviceType(0) {}

CTSPBase::~CTSPBase() = default;

int CTSPBase::XSendAPDU(void* hDriver, char* szCommand, char* szReply, int* pulSW) {
    if (!szCommand || !szReply || !pulSW) return -2;
    // The command buffer holds at most 1024 bytes, i.e. 2048 hex digits.
    size_t len = strnlen(szCommand, 2 * TSP_FRAME_BUFFER + 1);
    // At least 8 hex digits (the four header bytes), in pairs. Because of strnlen's cap, any
    // longer text reads as 2049 and fails.
    if (len < 8 || (len % 2) != 0 || len > 2 * TSP_FRAME_BUFFER) return -2;
    for (size_t i = 0; i < len; ++i) {
        char c = szCommand[i];
        bool hex = (c >= '0' && c <= '9') || (c >= 'A' && c <= 'F') || (c >= 'a' && c <= 'f');
        if (!hex) return -2;
    }

    unsigned char command[TSP_FRAME_BUFFER] = {0};
    unsigned char response[TSP_FRAME_BUFFER] = {0};
    int n = CUtil::HexToAsc(command, szCommand, static_cast<int>(len));
    int d = SendData(hDriver, command, static_cast<unsigned long>(n), response);
    memset(command, 0, sizeof command);
    if (d < 0) {
        CUtil::DebugPrint(2, "SendData=0x%08x,err!!!!!", static_cast<unsigned int>(d));
        return d;
    }
    if (d > TSP_FRAME_BUFFER) d = TSP_FRAME_BUFFER;  // SendData never gives more
    CUtil::AscToHex(szReply, response, d);

    // Commands beginning "00000000" get status 0x9000 and all d response bytes as data, with no
    // status word cut off.
    if (strncmp(szCommand, "00000000", 8) == 0) {
        *pulSW = 0x9000;
        CUtil::DebugPrint(2, "szReply = %s,return value len=0x%08x,ulSW = %x,MSP::XSendAPDU]",
                          szReply, static_cast<unsigned int>(d), static_cast<unsigned int>(*pulSW));
        memset(response, 0, sizeof response);
        return d;
    }
    if (d < 2) {
        // The transports refuse such responses already; keep the guard.
        szReply[0] = '\0';
        *pulSW = 0;
        return -1;
    }
    // For d = 5, the text keeps 6 digits, the status word comes from bytes 3 and 4, and 3 is
    // returned.
    szReply[2 * (d - 2)] = '\0';
    *pulSW = (response[d - 2] << 8) | response[d - 1];
    memset(response, 0, sizeof response);
    return d - 2;
}
