#pragma once
// The JSON module in one include: value trees (json_value.hpp), errors (json_error.hpp), the text
// reader (json_reader.hpp), the compact writer (json_writer.hpp), codecs (json_codec.hpp) and
// record declarations (json_record.hpp). Canonical JSON is separate: canonical_json.hpp.
//
// Declarations (records, enumerations, tagged unions) are immutable once built; any thread may
// read and write with them at the same time. Readers and writers keep no state between calls.

#include "orbel/core/json/json_codec.hpp"
#include "orbel/core/json/json_error.hpp"
#include "orbel/core/json/json_reader.hpp"
#include "orbel/core/json/json_record.hpp"
#include "orbel/core/json/json_value.hpp"
#include "orbel/core/json/json_writer.hpp"
