/*
 * Assembles the command table: the shell's commands, then each feature's in list order, then the
 * test commands in test builds, shared read-only.
 */
#include "app/commands.hpp"

#include "app/features.hpp"
#include "app/system_commands.hpp"
#include "app/test_commands.hpp"

namespace kelvo::app {

std::shared_ptr<const CommandTable> build_command_table() {
  auto table = std::make_shared<CommandTable>();
  register_system_commands(*table);
  for (const Feature& feature : features()) feature.register_commands(*table);
#ifdef KELVO_BUILD_TESTS
  register_test_commands(*table);
#endif
  return table;
}

}  // namespace kelvo::app
