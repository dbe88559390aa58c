// Run-time placement of the manager bridge (pipes, exchange lock, wait bound).
// The shared library sets it at load from its build's definitions; tests that
// link the SKF layer statically point it at their own scratch directory.
#pragma once

struct BridgeConfig {
    const char* szRequestFifo;   // null: keep the current one
    const char* szReplyFifo;
    const char* szExchangeLock;
    int nWaitMs;                 // 0 or less: keep the current one
};
void BridgeSetConfig(const BridgeConfig& config);

// True while a manager holds its lock file (it runs, a dialog may be open).
bool ManagerHoldsLock();

// Answers the PIN calls' owner questions through the manager and the
// library's own dialogs (the shared library does this at load).
void InstallBridgeOwnerPrompt();
