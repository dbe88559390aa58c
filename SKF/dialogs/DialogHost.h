// What the library's dialogs need from the client process: a Qt application
// object (made when there is none) and a display. A client without either
// (a command-line tool, a service) gets every dialog answered as cancelled.
#pragma once

// True when dialogs can run on the calling thread now; otherwise logs why.
bool EnsureDialogApp();
// Milliseconds of one countdown second (1000; tests shorten it).
int DialogTickMs();
void SetDialogTickMs(int ms);
// A modal error or information box without a parent.
void ShowDialogMessage(bool bError, const char* szTitleUtf8, const char* szTextUtf8);
