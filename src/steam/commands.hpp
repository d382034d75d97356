#pragma once
// Steam discovery has no commands of its own: the game features that find
// their games through Steam (libraries.hpp) and start them through Proton
// (proton.hpp) answer for them.

#include "core/command.hpp"

namespace kelvo::steam {

inline void register_commands(CommandTable&) {}

}  // namespace kelvo::steam
