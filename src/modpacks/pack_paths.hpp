#pragma once
// The path and identifier rules of shared packs. A shared pack travels to
// players on every system, so its names keep the Windows rules (reserved
// device names, no ':' or '\', no trailing dot or space) even here. Lengths
// are bytes of UTF-8.

#include <string_view>

namespace kelvo::modpacks {

// One component: 1 to 240 bytes; no '/', ':', '\', control character
// (below U+0020 or U+007F to U+009F) or any of " * < > ? |; not ending in a
// space or '.'; the part before the first '.' is not CON, PRN, AUX, NUL,
// COM1-9 or LPT1-9 in any case (COM0 and console.jar pass).
bool is_safe_file_name(std::string_view name);

// A relative path of 1 to 500 bytes without ':' or '\', whose '/'-separated
// pieces are all non-empty safe file names not starting with '.'.
bool is_safe_snapshot_path(std::string_view path);

// A path that must never be shared: a piece (ASCII lower-cased) starting with
// '.', named id_rsa, id_ed25519, tokens.json, accounts.json,
// credentials.json, kelvo-bridge.json or kelvo-client.properties, or ending
// in .key, .pem or .part.
bool is_excluded_path(std::string_view path);

// A content file a snapshot may pin: a safe snapshot path that is not
// excluded, directly inside mods, datapacks, shaderpacks or resourcepacks
// (exactly these small letters); a mods file is a .jar (any case) once every
// trailing ".disabled" is removed.
bool is_shareable_content_path(std::string_view path);

// Provider identifiers of a pinned file: "Modrinth" ids are 1 to 64 ASCII
// letters and digits; "CurseForge" ids are non-zero unsigned 64-bit decimals
// (a leading '+' and zeros allowed). Any other provider text is refused.
bool are_valid_provider_ids(std::string_view provider, std::string_view project_id,
                            std::string_view release_id);

// A pack file's path as a Modrinth index or a download target gives it: not
// empty, and plain names only under the rules of both systems (either slash
// separates; no root, drive or share; no ':' at all, which Windows would read
// as a drive or a stream; no ".." anywhere and no "." first). Empty and "."
// pieces further in are dropped as a path reader drops them.
bool is_plain_pack_path(std::string_view path);

}  // namespace kelvo::modpacks
