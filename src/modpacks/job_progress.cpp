/*
 * Turns a pack job's counts into the percentages and detail lines shown to the player, and passes
 * a finished report on to the progress channel. The formulas start at 15 and use whole-number
 * division, so the percent moves in steps.
 */
#include "modpacks/job_progress.hpp"

#include <algorithm>

#include <fmt/format.h>

#include "core/progress.hpp"

namespace kelvo::modpacks {

// A total of 0 is raised to 1 to avoid dividing by zero. For 3 of 12 the result is 15 + 234 / 12 =
// 34; for 12 of 12 it is 93.
std::uint8_t pack_file_percent(std::uint64_t done, std::uint64_t total, std::uint8_t cap) {
  total = std::max<std::uint64_t>(total, 1);
  // done never exceeds a pack's file count, so done × 78 cannot overflow.
  const std::uint64_t percent = 15 + done * 78 / total;
  // The cap is applied in 64 bits, before the narrowing: a value above 255 would otherwise wrap to
  // a small percent.
  return static_cast<std::uint8_t>(std::min<std::uint64_t>(percent, cap));
}

std::string installing_file_detail(std::uint64_t done, std::uint64_t total) {
  return fmt::format("Installing file {} of {}", done, total);
}

std::uint8_t pinned_file_percent(std::uint64_t index, std::uint64_t count) {
  return static_cast<std::uint8_t>(
      std::min<std::uint64_t>(15 + 78 * index / std::max<std::uint64_t>(count, 1), 100));
}

std::string pinned_file_detail(std::uint64_t index, std::uint64_t count) {
  // `index` counts from 0 and the text from 1, hence the + 1.
  return fmt::format("Downloading pinned file {} of {}", index + 1, count);
}

// With 300 files, batch 1 gives 15 + 2750 / 300 = 24 and batch 2 gives 33. With 10 files, batch 1
// would give 290, which the limit turns into 100.
std::uint8_t pinning_batch_percent(std::uint64_t begun, std::uint64_t count) {
  return static_cast<std::uint8_t>(
      std::min<std::uint64_t>(15 + begun * 2750 / std::max<std::uint64_t>(count, 1), 100));
}

void report_pack_progress(events::EventSink& sink, std::string_view job_id, std::uint8_t percent,
                          std::string_view detail) {
  progress::emit_modpack_progress(sink, job_id, percent, detail);
}

}  // namespace kelvo::modpacks
