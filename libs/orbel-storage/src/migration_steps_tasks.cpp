#include "migration_steps.hpp"

// Placeholder bodies: each step is filled in with its schema.
namespace orbel::storage::migration_steps {

MigrationResult step_01(Connection&) { return {}; }
MigrationResult step_02(Connection&) { return {}; }
MigrationResult step_08(Connection&) { return {}; }
MigrationResult step_09(Connection&) { return {}; }
MigrationResult step_10(Connection&) { return {}; }
MigrationResult step_11(Connection&) { return {}; }
MigrationResult step_12(Connection&) { return {}; }
MigrationResult step_16(Connection&) { return {}; }
MigrationResult step_17(Connection&) { return {}; }
MigrationResult step_18(Connection&) { return {}; }
MigrationResult step_19(Connection&) { return {}; }
MigrationResult step_20(Connection&) { return {}; }
MigrationResult step_21(Connection&) { return {}; }
MigrationResult step_25(Connection&) { return {}; }

}  // namespace orbel::storage::migration_steps
