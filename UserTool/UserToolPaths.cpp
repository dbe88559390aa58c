// Compiled once per program: the installed manager takes the defaults, its
// test build passes build-tree places as definitions.
#include "UserToolData.h"
#include "tolva_build.h"

#ifndef USERTOOL_LOCKFILE
// Each default below applies only when the build did not pass its own definition.
#define USERTOOL_LOCKFILE "/tmp/qxtolvalockfile"
#endif
#ifndef USERTOOL_SERVER_NAME
#define USERTOOL_SERVER_NAME "TOLVAUserTool"
#endif
#ifndef USERTOOL_LOG_DIR
// An empty string here lets the log keep its default place.
#define USERTOOL_LOG_DIR ""
#endif
#ifndef USERTOOL_WEB_OPENER
#define USERTOOL_WEB_OPENER "xdg-open"
#endif
#ifndef USERTOOL_INSTALL_BIN
// This joins by string-literal concatenation, so TOLVA_INSTALL_DIR must expand to a string
// literal.
#define USERTOOL_INSTALL_BIN TOLVA_INSTALL_DIR "/bin"
#endif

#ifndef USERTOOL_SFIFO
// An empty string lets the bridge choose its own FIFO; the same holds for the reply FIFO below.
#define USERTOOL_SFIFO ""
#endif
#ifndef USERTOOL_CFIFO
#define USERTOOL_CFIFO ""
#endif

// Each constant is fixed at compile time from the macro chosen above.
const char* const g_szUserToolRequestFifo = USERTOOL_SFIFO;
const char* const g_szUserToolReplyFifo = USERTOOL_CFIFO;
const char* const g_szUserToolLockFile = USERTOOL_LOCKFILE;
const char* const g_szUserToolServer = USERTOOL_SERVER_NAME;
const char* const g_szUserToolLogDir = USERTOOL_LOG_DIR;
const char* const g_szUserToolWebOpener = USERTOOL_WEB_OPENER;
const char* const g_szUserToolInstallBin = USERTOOL_INSTALL_BIN;
