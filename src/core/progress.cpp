/*
 * Turns progress reports into one JSON payload and emits it to an event sink. The four emitters
 * differ only in what they accept: each fills a DownloadProgress and hands it to send, which
 * serializes it through to_json. Nothing here is stored, throttled or range-checked, so percent
 * values pass through as given.
 */
#include "core/progress.hpp"

namespace kelvo::progress {

json::Json to_json(const DownloadProgress& p) {
  json::Json j = json::Json::object();
  j["id"] = p.id;
  j["progress"] = p.progress;
  j["detail"] = p.detail;
  // The key stays in the object when the text is absent, so a receiver finds the same five keys
  // each time.
  j["speed"] = p.speed ? json::Json(*p.speed) : json::Json(nullptr);
  j["remaining"] = p.remaining ? json::Json(*p.remaining) : json::Json(nullptr);
  return j;
}

namespace {
void send(events::EventSink& sink, DownloadProgress p) {
  (void)sink.emit(kDownloadProgressEvent, to_json(p));
}
}  // namespace

void emit_download_progress(events::EventSink& sink, std::string_view id, std::uint8_t progress,
                            std::string_view detail) {
  send(sink, {std::string(id), progress, std::string(detail), std::nullopt, std::nullopt});
}

void emit_content_progress(events::EventSink& sink, std::string_view id, std::uint8_t progress,
                           std::string detail, std::optional<std::string> speed,
                           std::optional<std::string> remaining) {
  // `detail` comes by value here, so a caller's temporary is moved into the payload; the extended
  // variant copies it from a view.
  send(sink, {std::string(id), progress, std::move(detail), std::move(speed), std::move(remaining)});
}

void emit_content_progress_extended(events::EventSink& sink, std::string_view id,
                                    std::uint8_t progress, std::string_view detail,
                                    std::optional<std::string> speed,
                                    std::optional<std::string> remaining) {
  send(sink, {std::string(id), progress, std::string(detail), std::move(speed), std::move(remaining)});
}

void emit_modpack_progress(events::EventSink& sink, std::string_view id, std::uint8_t progress,
                           std::string_view detail) {
  send(sink, {std::string(id), progress, std::string(detail), std::nullopt, std::nullopt});
}

}  // namespace kelvo::progress
