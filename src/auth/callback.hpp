#pragma once
// The loopback listener that receives the browser's answer of one sign-in:
// plain HTTP on 127.0.0.1 (an ephemeral port) at `/auth/callback`, for at
// most the sign-in's time limit, on its own thread.
//
// - Only `GET /auth/callback` with the Host 127.0.0.1:<port> (or
//   localhost:<port>) is considered; any other path answers 404, any other
//   method 405, another Host 400. None of them ends the sign-in.
// - `state` is compared in constant time with the one the sign-in made. A
//   callback without the right state is refused (400) and the sign-in keeps
//   waiting, so a forged request can neither end nor steer it; when only
//   refused callbacks arrived before the time limit the sign-in answers
//   "callback_rejected".
// - The first callback with the right state is the answer. Every later one is
//   refused (409) and changes nothing.

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>

#include "core/error.hpp"

namespace kelvo::auth {

inline constexpr std::string_view kCallbackPath = "/auth/callback";

class CallbackListener {
 public:
  // Binds 127.0.0.1:0 and starts serving. Failure: "login_start_failed".
  static Result<std::shared_ptr<CallbackListener>> start(std::string expected_state,
                                                         std::chrono::milliseconds timeout);
  ~CallbackListener();
  CallbackListener(const CallbackListener&) = delete;
  CallbackListener& operator=(const CallbackListener&) = delete;

  std::uint16_t port() const;
  // "http://127.0.0.1:<port>/auth/callback", the redirect address.
  std::string redirect_uri() const;

  // Blocks until the sign-in has its answer: the authorization code, or
  // "login_cancelled" (refused in the browser, time limit, `cancel()`),
  // "callback_rejected" (only forged callbacks before the time limit) or
  // "microsoft_auth_failed" (another error reported in the callback).
  Result<std::string> wait();
  // Ends the sign-in: a waiter answers "login_cancelled"; the port closes.
  void cancel();

  // Callbacks refused for a wrong or missing state or Host, for tests.
  std::size_t refused_count() const;

  struct Impl;

 private:
  explicit CallbackListener(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace kelvo::auth
