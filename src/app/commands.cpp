#include "app/commands.hpp"

#include "app/system_commands.hpp"
#include "app/test_commands.hpp"

#if __has_include("instances/commands.hpp")
#include "instances/commands.hpp"
#define KELVO_HAS_INSTANCES 1
#endif
#if __has_include("launch/commands.hpp")
#include "launch/commands.hpp"
#define KELVO_HAS_LAUNCH 1
#endif
#if __has_include("auth/commands.hpp")
#include "auth/commands.hpp"
#define KELVO_HAS_AUTH 1
#endif
#if __has_include("diagnostics/commands.hpp")
#include "diagnostics/commands.hpp"
#define KELVO_HAS_DIAGNOSTICS 1
#endif

namespace kelvo::app {

std::shared_ptr<const CommandTable> build_command_table() {
  auto table = std::make_shared<CommandTable>();
  register_system_commands(*table);
#ifdef KELVO_HAS_INSTANCES
  instances::register_commands(*table);
#endif
#ifdef KELVO_HAS_LAUNCH
  launch::register_commands(*table);
#endif
#ifdef KELVO_HAS_AUTH
  auth::register_commands(*table);
#endif
#ifdef KELVO_HAS_DIAGNOSTICS
  diagnostics::register_commands(*table);
#endif
#ifdef KELVO_BUILD_TESTS
  register_test_commands(*table);
#endif
  return table;
}

}  // namespace kelvo::app
