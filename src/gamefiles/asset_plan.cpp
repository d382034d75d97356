/*
 * Saves an asset plan to a compact binary file and loads it back. The file is tied to one asset
 * index by its SHA-1 and sealed by a SHA-256 at the end. Reading yields a plan only when the
 * digest, magic, index and every length agree, and otherwise gives nothing. The two functions must
 * keep the same field order.
 */
#include "gamefiles/asset_plan.hpp"

#include <cstring>

#include "core/fs.hpp"
#include "core/hash.hpp"
#include "core/text.hpp"

namespace kelvo::gamefiles {
namespace {

// The magic, the index's SHA-1 (40 lower-case hex digits), u64 entries,
// u32 objects, then per object u8 hash length, hash, u64 size, u32 entries;
// last the SHA-256 (hex) of everything before it. Little-endian.
constexpr std::string_view kMagic = "KELVOAP1";
constexpr std::size_t kTrailer = 64;
constexpr std::uint64_t kPlanCap = 64u * 1024u * 1024u;

// The width written is that of the argument's type, so changing the type of a plan field changes
// the file format.
template <class T>
void put(std::string& out, T value) {
  char bytes[sizeof(T)];
  std::memcpy(bytes, &value, sizeof(T));
  out.append(bytes, sizeof(T));
}

template <class T>
bool get(std::string_view& in, T& value) {
  if (in.size() < sizeof(T)) return false;
  std::memcpy(&value, in.data(), sizeof(T));
  in.remove_prefix(sizeof(T));
  return true;
}

}  // namespace

std::optional<AssetPlan> read_asset_plan(const std::filesystem::path& file, std::string_view index_sha1) {
  if (!hash::is_hex_digest(hash::Algorithm::sha1, index_sha1)) return std::nullopt;
  auto bytes = fs::read_capped(file, kPlanCap);
  // At least 8 + 40 + 64 = 112 bytes, so the subtraction and the fixed-size cuts below stay in
  // range.
  if (!bytes.has_value() || bytes->size() < kMagic.size() + 40 + kTrailer) return std::nullopt;
  std::string_view body(bytes->data(), bytes->size() - kTrailer);
  if (hash::sha256_hex(body) != std::string_view(*bytes).substr(body.size())) return std::nullopt;
  if (!body.starts_with(kMagic)) return std::nullopt;
  body.remove_prefix(kMagic.size());
  if (body.substr(0, 40) != text::ascii_lower(index_sha1)) return std::nullopt;
  body.remove_prefix(40);
  AssetPlan plan;
  std::uint32_t count = 0;
  if (!get(body, plan.total_entries) || !get(body, count)) return std::nullopt;
  plan.objects.reserve(count);
  for (std::uint32_t i = 0; i < count; ++i) {
    std::uint8_t length = 0;
    AssetPlan::Object o;
    // An object with a 40-digit hash takes 1 + 40 + 8 + 4 = 53 bytes.
    if (!get(body, length) || body.size() < length) return std::nullopt;
    o.hash.assign(body.substr(0, length));
    body.remove_prefix(length);
    if (!get(body, o.size) || !get(body, o.entries)) return std::nullopt;
    plan.objects.push_back(std::move(o));
  }
  // Bytes left over mean that the object count does not match the content, so the plan is refused.
  if (!body.empty()) return std::nullopt;
  return plan;
}

Status write_asset_plan(const std::filesystem::path& file, std::string_view index_sha1, const AssetPlan& plan) {
  if (!hash::is_hex_digest(hash::Algorithm::sha1, index_sha1)) return fail("The asset index has no SHA-1.");
  std::string out(kMagic);
  out += text::ascii_lower(index_sha1);
  put(out, plan.total_entries);
  put(out, static_cast<std::uint32_t>(plan.objects.size()));
  for (const auto& o : plan.objects) {
    // The length is stored in one byte; 256 would be written as 0 and shift everything after it.
    if (o.hash.size() > 0xFF) return fail("An asset hash is too long to store.");
    put(out, static_cast<std::uint8_t>(o.hash.size()));
    out += o.hash;
    put(out, o.size);
    put(out, o.entries);
  }
  // The digest is computed before it is appended, so it covers exactly the bytes that the reader
  // hashes.
  out += hash::sha256_hex(out);
  return fs::write_atomic(file, out);
}

}  // namespace kelvo::gamefiles
