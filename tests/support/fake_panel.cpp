/*
 * Answers requests for one server's record, resources and power from state held in memory. A power
 * signal loads its script into a queue, and each later resources reading takes the next state from
 * it. Tests adjust and inspect the same state through the public methods, with one mutex guarding
 * both sides.
 */
#include "support/fake_panel.hpp"

namespace kelvo::testing {

FakePanel::FakePanel(FakeHttps& server, std::string server_id) : server_(server), server_id_(std::move(server_id)) {
  record_ = {{"attributes",
              {{"server_owner", true},
               {"identifier", server_id_},
               {"uuid", server_id_ + "-4b1e-4c2a-9d7e-5f0a1b2c3d4e"},
               {"name", "Survival"},
               {"status", nullptr},
               {"is_suspended", false},
               {"sftp_details", {{"ip", "127.0.0.1"}, {"port", 2022}}}}},
             {"meta", {{"is_server_owner", true}, {"user_permissions", nlohmann::json::array({"*"})}}}};
  scripts_["stop"] = {"stopping", "offline"};
  scripts_["start"] = {"starting", "running"};
  // The handler captures `this`, so the panel must outlive any request to this route.
  server_.route_handler(std::string(kHost), "/api/client/servers/" + server_id_,
                        [this](const RecordedRequest& r) { return answer(r); }, true);
}

void FakePanel::set_sftp(std::string ip, std::uint16_t port) {
  std::lock_guard lock(mutex_);
  record_["attributes"]["sftp_details"] = {{"ip", std::move(ip)}, {"port", port}};
}

void FakePanel::edit_record(const std::function<void(nlohmann::json&)>& change) {
  std::lock_guard lock(mutex_);
  // Runs with the mutex held, so `change` must not call the panel's other locking methods.
  change(record_);
}

void FakePanel::set_state(std::string state, bool suspended) {
  std::lock_guard lock(mutex_);
  state_ = std::move(state);
  suspended_ = suspended;
  // A state left in the queue would overwrite the one just set at the next reading. The flag set
  // above shows only in the resources answer; the record keeps its own "is_suspended".
  upcoming_.clear();
}

void FakePanel::on_signal(const std::string& signal, std::vector<std::string> states) {
  std::lock_guard lock(mutex_);
  // Takes effect at the next such signal, since a queue already running is a copy. An empty list
  // leaves the state unchanged.
  scripts_[signal] = std::move(states);
}

std::vector<std::string> FakePanel::signals() const {
  std::lock_guard lock(mutex_);
  return signals_;
}

std::size_t FakePanel::state_readings() const {
  std::lock_guard lock(mutex_);
  return readings_;
}

std::string FakePanel::state() const {
  std::lock_guard lock(mutex_);
  // The state last set or read; a signal alone does not move it.
  return state_;
}

Answer FakePanel::answer(const RecordedRequest& r) {
  // Checked before anything else, so a refused request is neither counted nor recorded.
  if (r.header("authorization") != "Bearer " + std::string(kApiKey))
    return Answer::json(R"({"errors":[{"code":"unauthorized"}]})", 401);
  const std::string base = "/api/client/servers/" + server_id_;
  std::lock_guard lock(mutex_);
  if (r.path == base && r.method == "GET") return Answer::json(record_.dump());
  if (r.path == base + "/resources" && r.method == "GET") {
    ++readings_;
    if (!upcoming_.empty()) {
      state_ = upcoming_.front();
      // The last state stays queued and repeats: after "stop", readings give "stopping",
      // "offline", "offline".
      if (upcoming_.size() > 1) upcoming_.erase(upcoming_.begin());
    }
    nlohmann::json doc = {{"attributes",
                           {{"current_state", state_},
                            {"is_suspended", suspended_},
                            {"resources", {{"memory_bytes", 1024}, {"uptime", 5}}}}}};
    return Answer::json(doc.dump());
  }
  if (r.path == base + "/power" && r.method == "POST") {
    // With exceptions off, malformed JSON gives a discarded value, which fails `is_object` and
    // ends in the 422.
    auto body = nlohmann::json::parse(r.body, nullptr, false);
    if (!body.is_object() || !body.contains("signal") || !body["signal"].is_string())
      return Answer::json(R"({"errors":[]})", 422);
    const std::string signal = body["signal"];
    signals_.push_back(signal);
    // A signal without a script is still recorded and answered 204, but leaves the queue as it
    // was.
    if (auto it = scripts_.find(signal); it != scripts_.end()) upcoming_ = it->second;
    return Answer::empty(204);
  }
  return Answer::json(R"({"errors":[]})", 404);
}

}  // namespace kelvo::testing
