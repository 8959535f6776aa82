// Compiled apart from the other tests, by the relative path "./relative_frame.cpp" from this
// folder (see tests/CMakeLists.txt), as a build outside CMake may compile: its debug
// information names the file relative to the folder the compiler ran in.
#include "log/log.h"

namespace relativePath {

// Logs an Error; returns the line of the logging call.
int LogError() {
  const int line = __LINE__ + 1;
  Msg.Error("From a file compiled by a relative path");
  return line;
}

}  // namespace relativePath
