#pragma once
// A hosting panel's client API on the loopback HTTPS fake: one server under
// "/api/client/servers/<id>" with its record, its resources (the power
// state) and its power signals, answering only the right bearer key (401
// otherwise). After a signal, the following state readings walk through the
// states scripted for it (the last one repeats), as a real server goes
// "stopping" before "offline".

#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "support/fake_https.hpp"

namespace kelvo::testing {

class FakePanel {
 public:
  static constexpr std::string_view kHost = "panel.kelvo.test";
  static constexpr std::string_view kApiKey = "kelvoTestClientKey0123456789abc";

  explicit FakePanel(FakeHttps& server, std::string server_id = "95dd8701");

  std::string origin() const { return "https://" + std::string(kHost); }
  std::string server_page() const { return origin() + "/server/" + server_id_; }

  // The server record answered (a server this key owns, SFTP on the given
  // address); change members through `edit_record`.
  void set_sftp(std::string ip, std::uint16_t port);
  void edit_record(const std::function<void(nlohmann::json&)>& change);
  void set_state(std::string state, bool suspended = false);
  void on_signal(const std::string& signal, std::vector<std::string> states);

  std::vector<std::string> signals() const;
  std::size_t state_readings() const;
  std::string state() const;

 private:
  Answer answer(const RecordedRequest& r);

  FakeHttps& server_;
  std::string server_id_;
  mutable std::mutex mutex_;
  nlohmann::json record_;
  std::string state_ = "running";
  bool suspended_ = false;
  std::vector<std::string> upcoming_;  // states the next readings give
  std::map<std::string, std::vector<std::string>> scripts_;
  std::vector<std::string> signals_;
  std::size_t readings_ = 0;
};

}  // namespace kelvo::testing
