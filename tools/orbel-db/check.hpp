#pragma once
// The checks of `orbel-db check`, for the tool, its tests and its benchmark.

#include <expected>
#include <string>
#include <vector>

namespace orbel::storage {
class Connection;
}

namespace orbel::tools {

// Checks the open workspace database `conn`: SQLite's integrity and foreign keys, the schema
// version and the rules the schema relies on. Answers one line per problem found (none: sound),
// or the error that stopped the check. Each check is one pass over its tables, so the whole costs
// about as much as SQLite's own integrity check.
std::expected<std::vector<std::string>, std::string> check_workspace_database(
    storage::Connection& conn);

}  // namespace orbel::tools
