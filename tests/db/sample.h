// The shared sample record now lives in support/sample.h; kept for tests written against
// this header.
#pragma once

#include "support/sample.h"
