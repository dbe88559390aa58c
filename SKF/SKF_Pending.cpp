// SKF exports whose engines are not offered by this build yet. Each keeps
// the common frame (start and end lines) and answers SAR_NOTSUPPORTYETERR;
// an engine that lands replaces its entries here.
#include <cstring>

#include "SKFFrame.h"

