#include "app/commands.hpp"

#include "app/system_commands.hpp"
#include "app/test_commands.hpp"
#include "auth/commands.hpp"
#include "diagnostics/commands.hpp"
#include "gamefiles/commands.hpp"
#include "instances/commands.hpp"
#include "launch/commands.hpp"

namespace kelvo::app {

std::shared_ptr<const CommandTable> build_command_table() {
  auto table = std::make_shared<CommandTable>();
  register_system_commands(*table);
  instances::register_commands(*table);
  gamefiles::register_commands(*table);
  launch::register_commands(*table);
  auth::register_commands(*table);
  diagnostics::register_commands(*table);
#ifdef KELVO_BUILD_TESTS
  register_test_commands(*table);
#endif
  return table;
}

}  // namespace kelvo::app
