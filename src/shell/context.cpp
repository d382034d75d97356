/*
 * Completes the context's default values with the icon, the assets, the permissions and the parsed
 * version.
 */
#include "shell/context.hpp"

#include "shell/icon.hpp"

namespace kelvo::shell {

std::shared_ptr<const AppContext> build_app_context(AssetTable assets) {
  auto ctx = std::make_shared<AppContext>();
  // A version that does not parse gives a default SemVer, not a failure.
  ctx->semver = core::parse_semver(ctx->version).value_or(core::SemVer{});
  ctx->default_icon = draw_icon(32);
  ctx->assets = std::move(assets);
  ctx->permissions = PermissionTable::resolve();
  return ctx;
}

}  // namespace kelvo::shell
