#include "documents/document_record_internal.hpp"
#include "sources/source_files.hpp"
