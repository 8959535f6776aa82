/*
 * Holds a process-wide runtime name, "unknown" until InitRuntime reads the environment.
 */
#include "helpers/config.h"

#include <cstdlib>

std::string Runtime = "unknown";

void InitRuntime() {
  const char* v = std::getenv("runtime");
  Runtime = (v && *v) ? v : "unknown";
}
