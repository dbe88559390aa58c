// A card without an OS: answers every command with its data field and 9000.
// For measuring the transports alone and for trying the plumbing.
#pragma once

#include <memory>

#include "VirtualCard.h"

namespace vt {

std::unique_ptr<VirtualCard> CreateEchoCard();

}  // namespace vt
