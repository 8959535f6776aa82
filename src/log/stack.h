// The call stack that follows a Warn, Error or Fatal message.
#pragma once

#include <string>

namespace logdetail {

// The stack at the calling point, innermost first, starting at the function that made the
// logging call: for each frame a newline, the function's qualified name, a newline, a tab, the
// absolute source path, a colon and the line. Calls the compiler inlined are frames of their
// own. Frames without a name or a source location are left out, and so is the machinery that
// started the thread (std::thread's invoker, the C library's thread and process start), so the
// last frame is the function the task was started with. Empty when the executable carries no
// debug information.
std::string CallStack();

}  // namespace logdetail
