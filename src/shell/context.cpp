#include "shell/context.hpp"

#include <charconv>

#include "shell/icon.hpp"

namespace kelvo::shell {

namespace {
SemVer parse_semver(std::string_view text) {
  SemVer v;
  std::uint32_t* parts[3] = {&v.major, &v.minor, &v.patch};
  const char* p = text.data();
  const char* end = text.data() + text.size();
  for (int i = 0; i < 3 && p < end; ++i) {
    auto r = std::from_chars(p, end, *parts[i]);
    p = r.ptr;
    if (p < end && *p == '.') ++p;
  }
  return v;
}
}  // namespace

std::shared_ptr<const AppContext> build_app_context(AssetTable assets) {
  auto ctx = std::make_shared<AppContext>();
  ctx->semver = parse_semver(ctx->version);
  ctx->default_icon = draw_icon(32);
  ctx->assets = std::move(assets);
  ctx->permissions = PermissionTable::resolve();
  return ctx;
}

}  // namespace kelvo::shell
