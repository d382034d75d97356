#include "thunderstore/commands.hpp"

namespace kelvo::thunderstore {

void register_catalog_commands(CommandTable& table) { (void)table; }

}  // namespace kelvo::thunderstore
