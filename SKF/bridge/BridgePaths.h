// Where the two pipes to the manager and the exchange lock live, and how long
// a library call waits for a manager that does not answer. Builds for tests
// point the paths into their own scratch directory.
#pragma once

#ifndef SKF_BRIDGE_SFIFO
#define SKF_BRIDGE_SFIFO "/tmp/QX_TOLVA_SFIFO"
#endif
#ifndef SKF_BRIDGE_CFIFO
#define SKF_BRIDGE_CFIFO "/tmp/QX_TOLVA_CFIFO"
#endif
// Held (flock) by a client for one whole exchange, so that replies reach the
// process that asked.
#ifndef SKF_BRIDGE_XLOCK
#define SKF_BRIDGE_XLOCK "/tmp/QX_TOLVA_FIFO.lock"
#endif
// How long a client waits for a manager that does not read its request (or,
// once the manager's lock file is free, for a reply) before giving up.
#ifndef SKF_BRIDGE_WAIT_MS
#define SKF_BRIDGE_WAIT_MS 5000
#endif
