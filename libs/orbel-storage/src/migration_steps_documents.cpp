#include "migration_steps.hpp"

// Placeholder bodies: each step is filled in with its schema.
namespace orbel::storage::migration_steps {

MigrationResult step_00(Connection&) { return {}; }
MigrationResult step_03(Connection&) { return {}; }
MigrationResult step_04(Connection&) { return {}; }
MigrationResult step_05(Connection&) { return {}; }
MigrationResult step_06(Connection&) { return {}; }
MigrationResult step_07(Connection&) { return {}; }
MigrationResult step_13(Connection&) { return {}; }
MigrationResult step_14(Connection&) { return {}; }
MigrationResult step_15(Connection&) { return {}; }
MigrationResult step_22(Connection&) { return {}; }
MigrationResult step_23(Connection&) { return {}; }
MigrationResult step_24(Connection&) { return {}; }

}  // namespace orbel::storage::migration_steps
