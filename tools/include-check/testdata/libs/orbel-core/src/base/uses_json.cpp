#include "orbel/core/base/text.hpp"
#include "orbel/core/json/json.hpp"
