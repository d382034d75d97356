#pragma once
// The social commands of the window: the session on disk and the anonymous
// sign-up, chat attachment upload and download, the chat modpack cache, and
// retiring shared content. The window talks to the backend itself for
// everything else.

#include "core/command.hpp"

namespace kelvo::social {

void register_commands(CommandTable& table);

}  // namespace kelvo::social
