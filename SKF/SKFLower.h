// The layers below the SKF exports, as the SKF code sees them.
//
// The base layer names its container and application handles HCONTAINER and
// HAPPLICATION, which the public SKF header also defines (as opaque handles).
// Inside the SKF layer the base layer's types are called BSP_HCONTAINER and
// BSP_HAPPLICATION; the public names keep their public meaning.
#pragma once

#include <stdint.h>

#include "tolva_export.h"

#define HCONTAINER BSP_HCONTAINER
#define HAPPLICATION BSP_HAPPLICATION
#include "BSPLower.h"
#include "BSPProvider.h"
#include "Application.h"
#include "KeyPair.h"
#include "FSPProvider.h"
#include "TSPMsgEnc.h"
#include "device.h"
#undef HCONTAINER
#undef HAPPLICATION

#include "GenUtil.h"
