#include "orbel/storage/database/migrations.hpp"
#include "orbel/storage/documents/documents.hpp"
#include "orbel/storage/sqlite/sqlite.hpp"
#include "orbel/storage/storage_error.hpp"
