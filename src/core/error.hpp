#pragma once
// The one error type and result of the back end. Failures travel as values:
// `Error` carries the sentence the user sees (never empty) and, for the
// sign-in and catalogue families, a snake_case `code` the window acts on.
// Context added on the way up is for logs only and never changes the message.
// Where a failure concerns a file or an address, `fields` holds them as data
// (path, address, both digests, both sizes) so logs and callers need not
// parse a text; most errors have none.

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace kelvo {

// What a failure was about, each part only when known.
struct ErrorFields {
  std::optional<std::string> path;             // the local file
  std::optional<std::string> url;              // the address asked for
  std::optional<std::string> expected_digest;  // "sha1:<hex>", lower case
  std::optional<std::string> actual_digest;    // same form, of the bytes received
  std::optional<std::uint64_t> expected_size;
  std::optional<std::uint64_t> actual_size;

  bool empty() const {
    return !path && !url && !expected_digest && !actual_digest && !expected_size && !actual_size;
  }
  // "path=…, url=…, expected=…, actual=…", for logs.
  std::string describe() const {
    std::string out;
    auto add = [&](const char* name, const std::string& value) {
      if (!out.empty()) out += ", ";
      out += name;
      out += '=';
      out += value;
    };
    if (path) add("path", *path);
    if (url) add("url", *url);
    if (expected_digest) add("expected", *expected_digest);
    if (actual_digest) add("actual", *actual_digest);
    if (expected_size) add("expected_size", std::to_string(*expected_size));
    if (actual_size) add("actual_size", std::to_string(*actual_size));
    return out;
  }
};

struct [[nodiscard]] Error {
  std::string message;               // the user's sentence, shown as it stands
  std::string code;                  // snake_case, empty for plain sentences
  std::vector<std::string> context;  // "while installing 1.20.1 libraries", …
  ErrorFields fields;                // path, address, digests; empty for most errors

  Error() = default;
  explicit Error(std::string msg) : message(std::move(msg)) {}
  Error(std::string c, std::string msg) : message(std::move(msg)), code(std::move(c)) {}

  bool has_code() const { return !code.empty(); }
  Error& add_context(std::string what) {
    context.push_back(std::move(what));
    return *this;
  }
  Error& with_fields(ErrorFields f) {
    fields = std::move(f);
    return *this;
  }
  // Message plus context (and the fields when there are any), for logs.
  std::string describe() const {
    std::string out = message;
    for (auto it = context.rbegin(); it != context.rend(); ++it) out += " [" + *it + "]";
    if (!fields.empty()) out += " {" + fields.describe() + "}";
    return out;
  }
};

template <class T>
using Result = std::expected<T, Error>;
using Status = std::expected<void, Error>;

inline std::unexpected<Error> fail(std::string message) {
  return std::unexpected<Error>(Error(std::move(message)));
}
inline std::unexpected<Error> fail_code(std::string code, std::string message) {
  return std::unexpected<Error>(Error(std::move(code), std::move(message)));
}
inline std::unexpected<Error> fail(Error e) { return std::unexpected<Error>(std::move(e)); }
inline Status ok() { return {}; }

}  // namespace kelvo

#define KELVO_CONCAT_INNER(a, b) a##b
#define KELVO_CONCAT(a, b) KELVO_CONCAT_INNER(a, b)

// Returns the error of a Result/Status expression from the enclosing function.
#define KELVO_TRY(expr)                                                      \
  do {                                                                       \
    auto&& kelvo_try_r_ = (expr);                                            \
    if (!kelvo_try_r_.has_value()) return ::kelvo::fail(std::move(kelvo_try_r_).error()); \
  } while (0)

// `KELVO_ASSIGN_OR_RETURN(auto x, f());` declares x from the value or returns the error.
#define KELVO_ASSIGN_OR_RETURN(lhs, expr) \
  KELVO_ASSIGN_OR_RETURN_IMPL(KELVO_CONCAT(kelvo_aor_, __LINE__), lhs, expr)
#define KELVO_ASSIGN_OR_RETURN_IMPL(tmp, lhs, expr)           \
  auto tmp = (expr);                                          \
  if (!tmp.has_value()) return ::kelvo::fail(std::move(tmp).error()); \
  lhs = std::move(*tmp)
