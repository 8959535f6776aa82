// Reads a VSTP message body (JSON) into the message records.
//
// Keys match the records' names without regard to case, by simple Unicode case folding (so the
// Kelvin sign matches "k" and the long s matches "s"). Unknown keys are skipped at any depth.
// An absent key or a null value leaves its field as it is, except that a null list means no
// list at all. A value of the wrong JSON type leaves its field as it is too, reading carries on
// with everything else, and the first such mismatch is reported. When a key occurs more than
// once in an object the later value wins: later text replaces earlier text, a later list
// replaces the earlier list, and a later object is read over the fields of the earlier one.
// A body that is not well-formed JSON (or not UTF-8) fills nothing, nor does one nested deeper
// than 1024 levels, the parser's limit.
#pragma once

#include <string_view>

#include "base/result.h"
#include "pkg/upstreamApi/records.h"

namespace upstreamApi {

// Resets out and reads body into it. Fails with the first problem found; out then holds
// whatever could be read. Safe on any bytes.
dyb::Result<> ReadMsgData(std::string_view body, MsgData& out);

}  // namespace upstreamApi
