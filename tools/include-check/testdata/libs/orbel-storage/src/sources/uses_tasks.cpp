#include "orbel/storage/database/repository.hpp"
#include "orbel/storage/sources/source_records.hpp"
#include "orbel/storage/tasks/task_detail.hpp"
