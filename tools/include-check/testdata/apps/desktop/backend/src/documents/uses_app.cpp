#include "app/run.hpp"
#include "command/command_error.hpp"
