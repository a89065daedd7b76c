#include "command/command_error.hpp"
#include "documents/document_record_internal.hpp"
#include "documents/results.hpp"
