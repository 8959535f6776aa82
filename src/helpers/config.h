// The deployment's runtime name, which picks the log level.
#pragma once

#include <string>

// The value of the environment variable "runtime", or "unknown" when it is unset or empty.
extern std::string Runtime;
void InitRuntime();
