#pragma once
// The social backend for the tests: Debian's PostgreSQL with the platform
// mirror (supabase/platform.sql) and the project's schema (supabase/social.sql)
// loaded, behind a loopback HTTPS gateway of ours that answers on a host of
// the hosted domain, as the hosted service's auth, tables, procedures,
// storage and functions routes do.
//
// Every table, procedure and storage request runs in PostgreSQL as the
// caller's role (anon, authenticated or service_role) with the caller's
// claims in `request.jwt.claims`, so the row rules of social.sql decide what
// a caller sees. Statements are built from the schema's own catalogue:
// tables, columns, procedures and their argument names must exist there and
// are quoted as identifiers; every value is a parameter.
//
// Access tokens are HS256 JWTs signed with a key made at start; refresh
// tokens rotate. A bearer equal to the publishable key is `anon`, one equal
// to the service key `service_role`. Sign-in codes that the functions would
// mail are kept for the tests (`mail_to`). The edge functions under
// supabase/functions run under Deno (the `deno` package that
// scripts/install-deps.sh installs into supabase/node_modules).
//
// Test-only routes on the same host:
//   POST /__test/script  {"method","path","status","body","headers",
//                         "cutAfterBytes","dropBeforeHeaders"}: the next
//                         request whose method matches (any when absent) and
//                         whose path starts with "path" gets this answer
//   GET  /__test/mail?email=…   the mails sent to that address, oldest first
//   POST /__test/sql     {"sql"} run as the superuser (set-up of the
//                         browser tests: moderators, maintenance); with
//                         "rows": true one statement, answered {"rows": [{column: text|null}]}

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "support/fake_https.hpp"
#include "support/pg_cluster.hpp"

namespace kelvo::testing {

struct SocialGatewayOptions {
  // A host of the hosted domain.
  std::string project_host = "kelvotest.supabase.co";
  bool anonymous_sign_ins = true;
  // Start the edge functions under Deno.
  bool functions = true;
  std::chrono::seconds access_token_lifetime{3600};
};

// A signed-in test user.
struct SocialUser {
  std::string id;
  std::string email;
  std::string access_token;
  std::string refresh_token;
};

class SocialGateway {
 public:
  static constexpr std::string_view kHostedDomain = "supabase.co";

  // Starts PostgreSQL, loads the schema and starts the gateway (and Deno);
  // throws std::runtime_error when any of it fails.
  explicit SocialGateway(SocialGatewayOptions options = {});
  ~SocialGateway();
  SocialGateway(const SocialGateway&) = delete;
  SocialGateway& operator=(const SocialGateway&) = delete;

  // True when Deno is installed where the gateway runs it from
  // (supabase/node_modules, by scripts/install-deps.sh).
  static bool functions_available();
  // True when this gateway runs the functions.
  bool functions_running() const;

  FakeHttps& https();
  PgCluster& cluster();
  // "https://<project host>".
  std::string base_url() const;
  const std::string& project_host() const;
  const std::string& publishable_key() const;
  const std::string& service_key() const;
  [[nodiscard]] SeamGuard install_seam() const;
  // The plain-HTTP loopback door the functions use (tests may use it too).
  std::uint16_t internal_port() const;

  // A confirmed e-mail account, signed in (through the auth routes), with a
  // social profile of `kelvo_name` when one is given.
  SocialUser create_user(const std::string& email, const std::string& password,
                         const std::optional<std::string>& kelvo_name = std::nullopt);
  // A connection that runs as `role` with these claims (transaction-local,
  // so each `exec` of the returned helper is one transaction).
  struct RoleSession {
    std::unique_ptr<Pg> pg;
    std::string role;
    std::string claims;
    PgRows exec(const std::string& sql, const std::vector<std::optional<std::string>>& params = {});
  };
  RoleSession as_role(const std::string& role, const nlohmann::json& claims);
  RoleSession as_user(const SocialUser& user);

  // The mails the functions sent to `email`, oldest first ({to, subject, text, code}).
  std::vector<nlohmann::json> mail_to(const std::string& email) const;
  // Scripts the next request matching method (empty: any) and path prefix;
  // `from_functions` scripts the plain door the functions call through
  // instead of the HTTPS one.
  void script_next(const std::string& method, const std::string& path_prefix, Answer answer, bool from_functions = false);
  // True when the object store holds bytes for this object.
  bool object_stored(const std::string& bucket, const std::string& name) const;
  // Allows or refuses anonymous sign-ups from now on.
  void set_anonymous_sign_ins(bool allowed);

  struct Impl;

 private:
  std::unique_ptr<Impl> impl_;
};

}  // namespace kelvo::testing
