#pragma once

#include "helpers/config_loader.h"

// Subscribes Client to the VSTP topic, starts the message handler and blocks for good.
[[noreturn]] void Subscribe(const Configuration& cfg);
