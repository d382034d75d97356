#pragma once
// Every outside base address in one record. Defaults are the public
// services; tests point the HTTP client at the loopback fake through the
// network seam instead of changing these, so the trusted-host rules run
// unchanged. Features add their own members here rather than spelling an
// address inline.

#include <string>
#include <vector>

namespace kelvo::endpoints {

struct Endpoints {
  // Mojang
  std::string version_manifest = "https://piston-meta.mojang.com/mc/game/version_manifest_v2.json";
  std::string java_runtime_index =
      "https://piston-meta.mojang.com/v1/products/java-runtime/2ec0cc96c44e5a76b9c8b7c39df7210883d12871/all.json";
  std::string resources_base = "https://resources.download.minecraft.net";
  std::string libraries_base = "https://libraries.minecraft.net";
  std::vector<std::string> mojang_hosts = {"piston-meta.mojang.com", "piston-data.mojang.com",
                                           "launchermeta.mojang.com", "launcher.mojang.com",
                                           "resources.download.minecraft.net",
                                           "libraries.minecraft.net"};
  // The hosts of dedicated server jars (current and older).
  std::string mojang_game_files_host = "piston-data.mojang.com";
  std::string mojang_legacy_download_host = "launcher.mojang.com";
  // Loaders
  std::string fabric_meta = "https://meta.fabricmc.net";
  std::string fabric_maven = "https://maven.fabricmc.net";
  std::string forge_maven = "https://maven.minecraftforge.net";
  std::string neoforge_maven = "https://maven.neoforged.net";
  // Content providers
  std::string modrinth_api = "https://api.modrinth.com/v2";
  std::string curseforge_api = "https://api.curseforge.com/v1";
  // The one host Modrinth serves its files from; a pinned file of a code
  // snapshot is taken from nowhere else.
  std::string modrinth_cdn_host = "cdn.modrinth.com";
  // Project pages: Modrinth's site (its pages are <site>/<type>/<slug>) and
  // the address CurseForge projects without links point to.
  std::string modrinth_site = "https://modrinth.com";
  std::string curseforge_minecraft_site = "https://www.curseforge.com/minecraft";
  // The website domains whose project pages the window may open (the domain
  // and any host below it).
  std::vector<std::string> project_page_domains = {"modrinth.com", "curseforge.com"};
  // Content files come only from hosts below these domains (never the bare
  // domain): Modrinth's, CurseForge's file delivery and CurseForge's web.
  std::vector<std::string> content_file_domains = {"modrinth.com", "forgecdn.net", "curseforge.com"};
  std::string thunderstore = "https://thunderstore.io";
  // Thunderstore's content-delivery hosts: listing chunks and package
  // archives are fetched from these names only.
  std::vector<std::string> thunderstore_cdn_hosts = {"gcdn.thunderstore.io", "hcdn.thunderstore.io"};
  // Microsoft, Xbox and Minecraft services
  std::string microsoft_authorize = "https://login.live.com/oauth20_authorize.srf";
  std::string microsoft_token = "https://login.live.com/oauth20_token.srf";
  std::string xbox_user_auth = "https://user.auth.xboxlive.com/user/authenticate";
  std::string xsts_authorize = "https://xsts.auth.xboxlive.com/xsts/authorize";
  std::string minecraft_services = "https://api.minecraftservices.com";
  std::string minecraft_textures = "https://textures.minecraft.net";
  // Code hosting (release pages and API)
  std::string release_api = "https://api.github.com";
  std::string launcher_release_page = "https://github.com/kelvo-launcher/kelvo-launcher/releases/latest";
  std::string tunnel_setup_page = "https://playit.gg/download";
  // The launcher's own web site (its icon and download page, linked from the
  // Discord activity).
  std::string launcher_site = "https://kelvo-launcher.github.io";
  // The social backend's hosted domain: its project addresses (sign-up and
  // signed storage addresses) are https hosts ending in "." and this.
  std::string social_hosted_domain = "supabase.co";
  // FiveM: the server-build host (build pages and builds), the official
  // server-data archive, the platform's web pages, its join-link domain and
  // Tailscale's guide to sharing a game server.
  std::string fivem_build_host = "runtime.fivem.net";
  std::string fivem_server_data_archive = "https://codeload.github.com/citizenfx/cfx-server-data/zip/refs/heads/master";
  std::string fivem_site = "https://fivem.net/";
  std::string fivem_key_portal = "https://portal.cfx.re/servers/registration-keys";
  std::string fivem_join_domain = "cfx.re";
  std::string tailscale_game_server_guide =
      "https://tailscale.com/docs/use-cases/personal-or-at-home-use/share-private-game-server";
};

// The process's endpoints: defaults overridden by the settings file and the
// environment at start.
const Endpoints& current();
void set_for_testing(Endpoints e);

}  // namespace kelvo::endpoints
