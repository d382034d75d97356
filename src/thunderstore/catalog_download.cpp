/*
 * Downloads a game's package catalog and decodes it as it arrives. A fetch reads an index of chunk
 * addresses, checks them all, then lets worker threads draw addresses from one counter. Each chunk
 * has its own decoder, which inflates gzip, cuts the text into single records, parses them
 * strictly and hands each on as views that live only during the callback. Finished collectors go
 * to the consumer under a mutex; a failed chunk is only counted, so a catalog may come back
 * incomplete. A decoder must be fed in order and then finished, since only finishing detects a
 * truncated body.
 */
#include "thunderstore/catalog_download.hpp"

#include <zlib.h>

#include <algorithm>
#include <cstring>
#include <mutex>
#include <optional>
#include <system_error>
#include <thread>

#include <fmt/format.h>
#include <simdjson.h>

#include "core/endpoints.hpp"
#include "core/json.hpp"

namespace kelvo::thunderstore {

namespace od = simdjson::ondemand;

namespace {

constexpr std::size_t kInflateBlock = 256u * 1024u;
// Unknown members are walked to check them; nesting past this is refused.
constexpr int kMaxUnknownDepth = 64;

// The fixed sentence is the error itself; the particular reason is added as context.
Error invalid_data(std::string why) {
  Error e{std::string(kInvalidCatalogData)};
  e.add_context(std::move(why));
  return e;
}
Error unreadable_archive(std::string why) {
  Error e{std::string(kUnreadableArchive)};
  e.add_context(std::move(why));
  return e;
}

bool is_json_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

// A gzip stream inflated piece by piece, refusing output past a cap.
// Concatenated members are read as one stream, as `gzip -dc` does.
class Inflater {
 public:
  // Adding 16 to the window bits makes zlib expect a gzip header and check the trailer; a bare
  // deflate or zlib stream is refused. A failed start is remembered and reported by the first
  // feed, as a constructor has no status to return.
  explicit Inflater(std::uint64_t max_bytes) : max_bytes_(max_bytes) {
    std::memset(&z_, 0, sizeof z_);
    ok_ = inflateInit2(&z_, 16 + MAX_WBITS) == Z_OK;
  }
  ~Inflater() {
    if (ok_) inflateEnd(&z_);
  }
  // zlib's inner state points back at the z_stream it was started with, so a copy could not go on
  // inflating, and both objects would release the same state.
  Inflater(const Inflater&) = delete;
  Inflater& operator=(const Inflater&) = delete;

  // Inflates `in` and hands the output to `out` in blocks of at most 256 KiB, stopping at the
  // first failure of either. The blocks are views of `block_`, which the next round overwrites, so
  // `out` must use or copy them at once.
  template <class Out>
  Status feed(std::string_view in, Out&& out) {
    if (!ok_) return fail(unreadable_archive("zlib could not start"));
    z_.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(in.data()));
    z_.avail_in = static_cast<uInt>(in.size());
    // A member may end in the middle of the input, so the loop is governed by the input left and
    // not by the end of a member.
    while (z_.avail_in > 0) {
      if (ended_) {
        // Another member follows the one that ended.
        if (inflateReset(&z_) != Z_OK) return fail(unreadable_archive("zlib could not restart"));
        ended_ = false;
      }
      z_.next_out = reinterpret_cast<Bytef*>(block_);
      z_.avail_out = sizeof block_;
      const int r = inflate(&z_, Z_NO_FLUSH);
      // Z_BUF_ERROR only says that no progress was possible, which more input or room can cure, so
      // it does not count as damage.
      if (r != Z_OK && r != Z_STREAM_END && r != Z_BUF_ERROR)
        return fail(unreadable_archive(z_.msg != nullptr ? z_.msg : "inflate failed"));
      const std::size_t produced = sizeof block_ - z_.avail_out;
      total_ += produced;
      // Checked before the block is passed on, so `out` receives at most `max_bytes_` in all, and
      // no more than one block is inflated in excess.
      if (total_ > max_bytes_) return fail(unreadable_archive("the inflated body passes its size cap"));
      if (produced > 0) KELVO_TRY(out(std::string_view(block_, produced)));
      if (r == Z_STREAM_END) ended_ = true;
      else if (r == Z_BUF_ERROR && produced == 0) break;  // needs more input
    }
    return ok();
  }
  // A cut stream feeds without an error and is caught only here. A stream that was given no input
  // fails too, as no member has ended.
  Status finish() const {
    if (!ended_) return fail(unreadable_archive("the gzip stream ends early"));
    return ok();
  }

 private:
  z_stream z_{};
  bool ok_ = false;
  bool ended_ = false;
  std::uint64_t max_bytes_;
  std::uint64_t total_ = 0;
  char block_[kInflateBlock];
};

// Reads any JSON value below an unknown member, so a malformed one is
// refused although nothing of it is kept.
simdjson::error_code check_value(od::value value, int depth) {
  // The callers start at 1, so 64 nested levels pass and the 65th is refused. The limit also
  // bounds the recursion of this function.
  if (depth > kMaxUnknownDepth) return simdjson::DEPTH_ERROR;
  od::json_type type;
  if (auto err = value.type().get(type)) return err;
  switch (type) {
    case od::json_type::object: {
      od::object obj;
      if (auto err = value.get_object().get(obj)) return err;
      for (auto field : obj) {
        std::string_view key;
        if (auto err = field.unescaped_key().get(key)) return err;
        od::value inner;
        if (auto err = field.value().get(inner)) return err;
        if (auto err = check_value(inner, depth + 1)) return err;
      }
      return simdjson::SUCCESS;
    }
    case od::json_type::array: {
      od::array arr;
      if (auto err = value.get_array().get(arr)) return err;
      for (auto element : arr) {
        od::value inner;
        if (auto err = element.get(inner)) return err;
        if (auto err = check_value(inner, depth + 1)) return err;
      }
      return simdjson::SUCCESS;
    }
    // The on-demand parser checks a value only when it is read, so scalars are fetched and thrown
    // away just to have their errors.
    case od::json_type::string: {
      std::string_view s;
      return value.get_string().get(s);
    }
    case od::json_type::number: {
      od::number n;
      return value.get_number().get(n);
    }
    case od::json_type::boolean: {
      bool b;
      return value.get_bool().get(b);
    }
    case od::json_type::null: {
      bool null = false;
      if (auto err = value.is_null().get(null)) return err;
      // A false answer means that the token began like null without being it.
      return null ? simdjson::SUCCESS : simdjson::N_ATOM_ERROR;
    }
  }
  return simdjson::INCORRECT_TYPE;
}

// Remembers the member names an object used, so a repeated one is refused.
class SeenNames {
 public:
  // True when `known` (an index below 32) or the unknown `name` was new.
  bool first_known(int known) {
    const std::uint32_t bit = 1u << known;
    if ((known_ & bit) != 0) return false;
    known_ |= bit;
    return true;
  }
  // Unknown names have no index to serve as a bit, so they are kept in a list and searched one by
  // one.
  bool first_unknown(std::string_view name) {
    if (std::find(unknown_.begin(), unknown_.end(), name) != unknown_.end()) return false;
    unknown_.push_back(name);
    return true;
  }
  std::uint32_t known() const { return known_; }
  void clear() {
    known_ = 0;
    unknown_.clear();
  }

 private:
  std::uint32_t known_ = 0;
  // The names are views into the parser's memory, so the list must be cleared before another
  // record is parsed.
  std::vector<std::string_view> unknown_;
};

// Appends without clearing, because the versions of one package share a single dependency list. An
// element that is not a string fails and leaves the earlier ones in `out`.
simdjson::error_code read_string_array(od::value value, std::vector<std::string_view>& out) {
  od::array arr;
  if (auto err = value.get_array().get(arr)) return err;
  for (auto element : arr) {
    std::string_view s;
    if (auto err = element.get_string().get(s)) return err;
    out.push_back(s);
  }
  return simdjson::SUCCESS;
}

// The position of a name is both its case number in the switch of PackageReader::read and its bit
// in SeenNames, so a change of order here needs the same change there.
constexpr std::string_view kPackageKeys[] = {"owner",        "name",          "full_name",        "package_url",
                                             "date_updated", "is_deprecated", "has_nsfw_content", "categories",
                                             "versions"};
// Tied in the same way to the switch in read_version.
constexpr std::string_view kVersionKeys[] = {"version_number", "description",  "icon",
                                             "dependencies",   "download_url", "downloads",
                                             "date_created",   "website_url",  "is_active"};
// Nine bits set, 511: each name of a nine-name list was seen. A list that grows needs its own
// mask, because a tenth name would make the bits 1023 and the record would be refused.
constexpr std::uint32_t kAllNine = (1u << 9) - 1;

// The match is exact, case included. -1 marks an unknown member, whose value is checked and then
// dropped.
template <std::size_t N>
int key_index(const std::string_view (&keys)[N], std::string_view key) {
  for (std::size_t i = 0; i < N; ++i)
    if (keys[i] == key) return static_cast<int>(i);
  return -1;
}

}  // namespace

// The record reader: one package object at a time, from a buffer that holds
// exactly that object (and the padding simdjson reads past its end).
struct PackageReader {
  od::parser parser;
  IndexPackageView package;
  // This list and the ones below are members so that their memory is reused from record to record.
  std::vector<IndexVersionView> versions;
  std::vector<std::string_view> categories;
  std::vector<std::string_view> dependencies;
  // First index and count within `dependencies`: versions with 3 and 2 dependencies get {0, 3} and
  // {3, 2}. Spans cannot be stored straight away, since a later push_back may move the list.
  std::vector<std::pair<std::size_t, std::size_t>> dependency_ranges;  // per version
  SeenNames package_names;
  SeenNames version_names;

  // Reads one element of the versions array and appends it to `versions`. A repeated name is
  // refused and all nine known ones must be present; null does not stand in for a value, as each
  // getter demands its own type.
  simdjson::error_code read_version(od::value value) {
    od::object obj;
    if (auto err = value.get_object().get(obj)) return err;
    // One set serves the versions in turn, so it starts empty for each.
    version_names.clear();
    IndexVersionView v;
    const std::size_t first_dependency = dependencies.size();
    for (auto field : obj) {
      std::string_view key;
      // Names are compared after unescaping, so a repeat spelled with an escape is still found.
      if (auto err = field.unescaped_key().get(key)) return err;
      od::value member;
      if (auto err = field.value().get(member)) return err;
      const int k = key_index(kVersionKeys, key);
      if (k < 0) {
        if (!version_names.first_unknown(key)) return simdjson::INCORRECT_TYPE;
        if (auto err = check_value(member, 1)) return err;
        continue;
      }
      if (!version_names.first_known(k)) return simdjson::INCORRECT_TYPE;
      simdjson::error_code err = simdjson::SUCCESS;
      switch (k) {
        case 0: err = member.get_string().get(v.version_number); break;
        case 1: err = member.get_string().get(v.description); break;
        case 2: err = member.get_string().get(v.icon); break;
        case 3: err = read_string_array(member, dependencies); break;
        case 4: err = member.get_string().get(v.download_url); break;
        case 5: err = member.get_uint64().get(v.downloads); break;
        case 6: err = member.get_string().get(v.date_created); break;
        case 7: err = member.get_string().get(v.website_url); break;
        case 8: err = member.get_bool().get(v.is_active); break;
      }
      if (err) return err;
    }
    if (version_names.known() != kAllNine) return simdjson::NO_SUCH_FIELD;
    dependency_ranges.emplace_back(first_dependency, dependencies.size() - first_dependency);
    versions.push_back(v);
    return simdjson::SUCCESS;
  }

  // Reads one package record; the views stay valid until the next call.
  Result<const IndexPackageView*> read(std::string& buffer, std::size_t length) {
    // The parser may read past the end of the text, so the buffer needs spare capacity. Growing it
    // can move it, which is why this comes before the view is made.
    buffer.reserve(length + simdjson::SIMDJSON_PADDING);
    simdjson::padded_string_view text(buffer.data(), length, buffer.capacity());
    versions.clear();
    categories.clear();
    dependencies.clear();
    dependency_ranges.clear();
    package_names.clear();
    package = IndexPackageView{};
    auto fail_with = [](simdjson::error_code err) { return fail(invalid_data(simdjson::error_message(err))); };

    od::document doc;
    // Starts a new document in the same parser, which reuses the memory that held the previous
    // record's strings; this is what ends the life of the earlier views.
    if (auto err = parser.iterate(text).get(doc)) return fail_with(err);
    od::object obj;
    if (auto err = doc.get_object().get(obj)) return fail_with(err);
    for (auto field : obj) {
      std::string_view key;
      if (auto err = field.unescaped_key().get(key)) return fail_with(err);
      od::value member;
      if (auto err = field.value().get(member)) return fail_with(err);
      const int k = key_index(kPackageKeys, key);
      if (k < 0) {
        if (!package_names.first_unknown(key)) return fail(invalid_data(fmt::format("member {} repeats", key)));
        if (auto err = check_value(member, 1)) return fail_with(err);
        continue;
      }
      if (!package_names.first_known(k)) return fail(invalid_data(fmt::format("member {} repeats", key)));
      simdjson::error_code err = simdjson::SUCCESS;
      switch (k) {
        case 0: err = member.get_string().get(package.owner); break;
        case 1: err = member.get_string().get(package.name); break;
        case 2: err = member.get_string().get(package.full_name); break;
        case 3: err = member.get_string().get(package.package_url); break;
        case 4: err = member.get_string().get(package.date_updated); break;
        case 5: err = member.get_bool().get(package.is_deprecated); break;
        case 6: err = member.get_bool().get(package.has_nsfw_content); break;
        case 7: err = read_string_array(member, categories); break;
        case 8: {
          od::array arr;
          err = member.get_array().get(arr);
          if (err) break;
          // A bad version leaves the loop with `err` set, and the check after the switch turns it
          // into a failure that names the member.
          for (auto element : arr) {
            od::value version;
            if ((err = element.get(version))) break;
            if ((err = read_version(version))) break;
          }
          break;
        }
      }
      if (err) return fail(invalid_data(fmt::format("member {}: {}", key, simdjson::error_message(err))));
    }
    // Members may come in any order, so a missing one is known only after the last.
    if (package_names.known() != kAllNine) return fail(invalid_data("a package record lacks a member"));
    // Both lists have stopped growing, so pointers into them stay good from here on.
    for (std::size_t i = 0; i < versions.size(); ++i)
      versions[i].dependencies = std::span<const std::string_view>(dependencies.data() + dependency_ranges[i].first,
                                                                   dependency_ranges[i].second);
    package.categories = categories;
    package.versions = versions;
    // Points at the reader's own member, which the next call overwrites.
    return &package;
  }
};

// The state of one chunk between feeds. The input may be cut anywhere, even inside the gzip mark,
// a string or an escape, so what is needed to go on is held in members and not in locals.
struct ChunkDecoder::Impl {
  enum class Mode { unknown, plain, gzip };
  // Where the array's text stands between records.
  enum class At { before_array, first_element, after_element, next_element, in_element, done };

  OnPackage on_package;
  std::uint64_t max_bytes;
  Mode mode = Mode::unknown;
  std::string head;  // the first byte, until the second tells the mode
  std::optional<Inflater> inflater;
  std::uint64_t plain_bytes = 0;

  At at = At::before_array;
  std::string element;  // the record being gathered
  // Braces and brackets still open in the record, its own first brace included.
  std::size_t depth = 0;
  bool in_string = false;
  std::size_t string_start = 0;
  std::size_t count = 0;
  PackageReader reader;

  // Scans `piece` as the continuation of `element` (whose bytes came
  // before it); the offset in `piece` just past the record once it closed.
  // `string_start` is kept in the record's own coordinates, so a run of
  // backslashes before a quote is counted across pieces.
  std::optional<std::size_t> scan_piece(std::string_view piece) {
    // Positions below `base` lie in `element` and the others in `piece`. This holds only if the
    // caller appends the piece after the scan, not before.
    const std::size_t base = element.size();
    const char* data = piece.data();
    const std::size_t size = piece.size();
    auto byte_at = [&](std::size_t k) { return k < base ? element[k] : data[k - base]; };
    std::size_t pos = 0;
    while (pos < size) {
      if (in_string) {
        // Brackets inside a string do not count, so the scan jumps from quote to quote. Without a
        // quote, `in_string` stays set for the next piece.
        const void* q = std::memchr(data + pos, '"', size - pos);
        if (q == nullptr) return std::nullopt;
        const std::size_t quote = base + (static_cast<const char*>(q) - data);
        // An odd run of backslashes escapes the quote; an even run is a row of escaped
        // backslashes, and the quote closes the string. Say `{"a\` came before, so `base` is 4 and
        // `string_start` 2, and the new piece begins with a quote, at position 4. Byte 3 is a
        // backslash and byte 2 is not, so the count is 1 and the string goes on.
        std::size_t backslashes = 0;
        while (quote - backslashes > string_start && byte_at(quote - 1 - backslashes) == '\\') ++backslashes;
        pos = quote - base + 1;
        if (backslashes % 2 == 0) in_string = false;
        continue;
      }
      const char c = data[pos++];
      if (c == '"') {
        in_string = true;
        // `pos` is already past the quote, so this is the first byte of the string's content, and
        // the backslash count cannot run into text before it.
        string_start = base + pos;
      } else if (c == '{' || c == '[') {
        ++depth;
      } else if (c == '}' || c == ']') {
        // Either closing mark lowers the count, whether it matches or not: a record such as {] is
        // cut out here and refused by the reader.
        if (--depth == 0) return pos;
      }
    }
    return std::nullopt;
  }

  // The callback runs before the caller clears `element` and the reader is used again, the only
  // time in which the views hold. A record is counted once it has parsed.
  Status record_done(std::size_t length) {
    auto read = reader.read(element, length);
    if (!read.has_value()) return fail(std::move(read).error());
    ++count;
    on_package(**read);
    return ok();
  }

  // The array's text, in pieces.
  Status text(std::string_view piece) {
    std::size_t i = 0;
    while (i < piece.size()) {
      if (at == At::in_element) {
        const std::string_view rest = piece.substr(i);
        auto end = scan_piece(rest);
        if (!end) {
          if (element.size() + rest.size() > max_bytes) return fail(invalid_data("a package record is too large"));
          element.append(rest);
          return ok();
        }
        // Only the record's own bytes are added; what follows them in the piece is left to the
        // next turns of the loop.
        element.append(rest.substr(0, *end));
        i += *end;
        KELVO_TRY(record_done(element.size()));
        // Clearing keeps the allocated memory, so later records of similar size need no new
        // allocation.
        element.clear();
        at = At::after_element;
        continue;
      }
      const char c = piece[i];
      if (is_json_space(c)) {
        ++i;
        continue;
      }
      switch (at) {
        case At::before_array:
          if (c != '[') return fail(invalid_data("the body is not a JSON array"));
          at = At::first_element;
          ++i;
          break;
        case At::first_element:
        case At::next_element:
          // The array may close right after it opens but not after a comma: [] passes, while a
          // comma followed by ] is refused.
          if (c == ']' && at == At::first_element) {
            at = At::done;
            ++i;
            break;
          }
          if (c != '{') return fail(invalid_data("an element of the listing is not an object"));
          // The opening brace is stored and counted here, because the scan starts at the byte
          // after it.
          element.assign(1, '{');
          depth = 1;
          in_string = false;
          at = At::in_element;
          ++i;
          break;
        case At::after_element:
          if (c == ',') at = At::next_element;
          else if (c == ']') at = At::done;
          else return fail(invalid_data("the listing's elements are not separated by commas"));
          ++i;
          break;
        // White space was skipped above, so anything that gets here is extra text.
        case At::done:
          return fail(invalid_data("text follows the listing"));
        case At::in_element:
          break;
      }
    }
    return ok();
  }

  // The mode must be settled before this is called. The cap applies to the JSON text in both
  // modes: plain bytes are counted here, inflated ones by the inflater.
  Status body(std::string_view bytes) {
    if (mode == Mode::plain) {
      plain_bytes += bytes.size();
      if (plain_bytes > max_bytes) return fail(invalid_data("the body passes its size cap"));
      return text(bytes);
    }
    return inflater->feed(bytes, [this](std::string_view out) { return text(out); });
  }

  Status feed(std::string_view bytes) {
    if (bytes.empty()) return ok();
    if (mode == Mode::unknown) {
      head.append(bytes);
      if (head.size() < 2) return ok();
      if (static_cast<unsigned char>(head[0]) == 0x1F && static_cast<unsigned char>(head[1]) == 0x8B) {
        mode = Mode::gzip;
        inflater.emplace(max_bytes);
      } else {
        mode = Mode::plain;
      }
      // The bytes held back are part of the body and must be decoded too. They are moved out
      // first, so that clearing `head` does not touch the text being read.
      std::string first = std::move(head);
      head.clear();
      return body(first);
    }
    return body(bytes);
  }

  Status finish() {
    // A body of no or one byte has not settled its mode. It is read as plain text and then fails,
    // as the shortest listing, [], has two bytes.
    if (mode == Mode::unknown) {
      mode = Mode::plain;
      KELVO_TRY(body(head));
    }
    // Comes before the check of the listing, so that a cut gzip stream is reported as such and not
    // as a short listing.
    if (mode == Mode::gzip) KELVO_TRY(inflater->finish());
    if (at != At::done) return fail(invalid_data("the listing ends early"));
    return ok();
  }
};

ChunkDecoder::ChunkDecoder(OnPackage on_package, std::uint64_t max_bytes) : impl_(std::make_unique<Impl>()) {
  impl_->on_package = std::move(on_package);
  impl_->max_bytes = max_bytes;
}
ChunkDecoder::~ChunkDecoder() = default;
Status ChunkDecoder::feed(std::string_view bytes) { return impl_->feed(bytes); }
Status ChunkDecoder::finish() { return impl_->finish(); }
std::size_t ChunkDecoder::packages() const { return impl_->count; }

// Copies the text behind each view into strings, so the result outlives the decoder's move to the
// next record.
ThunderstoreIndexPackage to_owned(const IndexPackageView& view) {
  ThunderstoreIndexPackage p;
  p.owner = view.owner;
  p.name = view.name;
  p.full_name = view.full_name;
  p.package_url = view.package_url;
  p.date_updated = view.date_updated;
  p.is_deprecated = view.is_deprecated;
  p.has_nsfw_content = view.has_nsfw_content;
  p.categories.assign(view.categories.begin(), view.categories.end());
  p.versions.reserve(view.versions.size());
  for (const auto& v : view.versions) {
    ThunderstoreIndexVersion o;
    o.version_number = v.version_number;
    o.description = v.description;
    o.icon = v.icon;
    o.dependencies.assign(v.dependencies.begin(), v.dependencies.end());
    o.download_url = v.download_url;
    o.downloads = v.downloads;
    o.date_created = v.date_created;
    o.website_url = v.website_url;
    o.is_active = v.is_active;
    p.versions.push_back(std::move(o));
  }
  return p;
}

// All or nothing: records decoded before a failure are dropped with it.
Result<std::vector<ThunderstoreIndexPackage>> decode_thunderstore_chunk(std::string_view body) {
  std::vector<ThunderstoreIndexPackage> out;
  ChunkDecoder decoder([&](const IndexPackageView& p) { out.push_back(to_owned(p)); });
  KELVO_TRY(decoder.feed(body));
  KELVO_TRY(decoder.finish());
  return out;
}

// Takes an array of strings, plain or gzipped, told apart by the first two bytes 1F 8B. Unlike a
// chunk, the index is inflated whole and parsed in one go.
Result<std::vector<std::string>> decode_thunderstore_index(std::string_view body) {
  std::string inflated;
  std::string_view text = body;
  if (body.size() >= 2 && static_cast<unsigned char>(body[0]) == 0x1F && static_cast<unsigned char>(body[1]) == 0x8B) {
    Inflater inflater(kMaxIndexBytes);
    KELVO_TRY(inflater.feed(body, [&](std::string_view out) {
      inflated.append(out);
      return ok();
    }));
    KELVO_TRY(inflater.finish());
    // The view is taken only now that `inflated` has stopped growing, since an append may move its
    // bytes.
    text = inflated;
  }
  // Matters for a plain body; an inflated one was already held to the same cap.
  if (text.size() > kMaxIndexBytes) return fail(invalid_data("the index passes its size cap"));
  auto doc = json::parse(text, json::Limits{kMaxIndexBytes, 8});
  if (!doc.has_value()) return fail(invalid_data(doc.error().message));
  auto addresses = doc->root().as_string_array();
  if (!addresses.has_value()) return fail(invalid_data(addresses.error().message));
  return std::move(*addresses);
}

// The host must equal a configured one exactly, so a subdomain of it does not pass. Besides 443,
// port 0 is accepted.
bool is_trusted_thunderstore_cdn_url(const url::Url& u) {
  if (u.scheme != "https" || u.has_userinfo) return false;
  if (u.port != 0 && u.port != 443) return false;
  const auto& hosts = endpoints::current().thunderstore_cdn_hosts;
  return std::find(hosts.begin(), hosts.end(), u.host) != hosts.end();
}

namespace {

// The parser drops an empty query or fragment, so their marks are looked for
// in the text itself: neither may appear anywhere in a trusted address.
bool has_query_or_fragment_mark(std::string_view text) {
  return text.find('?') != std::string_view::npos || text.find('#') != std::string_view::npos;
}

}  // namespace

// Adds to the scheme, port and host check a path below /live/: /live/x passes and /livex does not.
bool is_trusted_catalog_chunk_url(std::string_view text) {
  auto u = url::parse(text);
  if (!u.has_value()) return false;
  if (!is_trusted_thunderstore_cdn_url(*u)) return false;
  if (has_query_or_fragment_mark(text) || !u->query.empty()) return false;
  return u->path.starts_with("/live/");
}

std::string catalog_index_url(const ThunderstoreGame& game) {
  return fmt::format("{}/c/{}/api/v1/package-listing-index/", endpoints::current().thunderstore,
                     game.community_slug);
}

namespace {

// The fallback serves when the configured address does not parse.
std::string site_host() {
  auto u = url::parse(endpoints::current().thunderstore);
  return u.has_value() ? u->host : std::string("thunderstore.io");
}

http::Client catalog_client() {
  http::ClientConfig config;
  config.user_agent = std::string(kThunderstoreUserAgent);
  // One fence per download: a 429 is waited out, and a host that keeps
  // failing is not asked for every remaining chunk.
  config.fence = std::make_shared<http::HostFence>();
  return http::Client(config);
}

// Everything a chunk task shares with its download.
struct ChunkRun {
  // The pointers refer to the arguments and locals of fetch_thunderstore_catalog, which joins its
  // threads before these go out of scope.
  const http::Client* client = nullptr;
  const std::vector<std::string>* addresses = nullptr;
  CatalogConsumer* consumer = nullptr;
  const CatalogOptions* options = nullptr;
  std::atomic<std::size_t> next{0};
  std::mutex mutex;  // guards the consumer's hand-over and the counts
  CatalogStats stats;
};

// One chunk: its request, streamed through its decoder. The sentence of a
// failure is discarded by the caller (only counted).
Result<std::pair<std::unique_ptr<ChunkCollector>, std::size_t>> fetch_chunk(ChunkRun& run, const std::string& address) {
  // Called on the worker's thread without the mutex, as is start_chunk below, so both must bear
  // calls from several threads at once.
  if (run.options->on_chunk_request) run.options->on_chunk_request(address);
  auto collector = run.consumer->start_chunk();
  // The collector belongs to this chunk alone and needs no lock. If the chunk fails, it is dropped
  // with the records it has gathered.
  ChunkDecoder decoder([&](const IndexPackageView& p) { collector->add(p); }, kMaxChunkBytes);
  std::optional<Error> decode_error;

  http::Request request;
  request.url = address;
  request.trusted_hosts = endpoints::current().thunderstore_cdn_hosts;
  request.redirects.max_hops = 5;
  request.max_body_bytes = kMaxChunkBytes;
  // The bytes are decoded as they come. The callback keeps the decoder's error and returns false
  // to stop the transfer.
  auto response = run.client->stream(request, [&](std::string_view bytes) {
    auto fed = decoder.feed(bytes);
    if (fed.has_value()) return true;
    decode_error = std::move(fed).error();
    return false;
  });
  // Looked at before the response, because after a stopped transfer the decoder's error is the
  // cause.
  if (decode_error) return fail(std::move(*decode_error));
  if (!response.has_value()) {
    switch (response.error().kind) {
      case http::Failure::untrusted:
      case http::Failure::unreachable:
      case http::Failure::cancelled: return fail("A Thunderstore catalog page could not be reached.");
      case http::Failure::bad_status: return fail("A Thunderstore catalog page was unavailable.");
      default: return fail("A Thunderstore catalog page could not be read.");
    }
  }
  // A transfer that ended well may still have carried only part of a listing.
  KELVO_TRY(decoder.finish());
  return std::make_pair(std::move(collector), decoder.packages());
}

void chunk_worker(ChunkRun& run) {
  for (;;) {
    // Each index is handed out once, whichever thread asks. With 3 addresses and 2 workers, 0 to 2
    // are fetched, and the draws of 3 and 4 end the threads.
    const std::size_t i = run.next.fetch_add(1);
    if (i >= run.addresses->size()) return;
    std::optional<std::pair<std::unique_ptr<ChunkCollector>, std::size_t>> done;
    // An exception that left a thread's function would end the whole process.
    try {
      auto r = fetch_chunk(run, (*run.addresses)[i]);
      if (r.has_value()) done = std::move(*r);
    } catch (...) {
      // A chunk that ends abnormally counts as failed, like any other.
    }
    // Taken only after the download, so transfers run side by side while the counts and take_chunk
    // are used by one thread at a time.
    std::lock_guard lock(run.mutex);
    if (done) {
      run.stats.packages += done->second;
      // Chunks are handed over in the order they finish, not in the order of the index.
      run.consumer->take_chunk(std::move(done->first));
    } else {
      ++run.stats.failed_chunks;
    }
  }
}

}  // namespace

// Blocks until all chunks are done. An index that cannot be fetched, decoded or accepted fails
// before any chunk is requested.
Result<CatalogStats> fetch_thunderstore_catalog(const ThunderstoreGame& game, CatalogConsumer& consumer,
                                                const CatalogOptions& options) {
  const http::Client client = catalog_client();

  http::Request request;
  request.url = catalog_index_url(game);
  request.trusted_hosts = {site_host()};
  request.redirects.max_hops = 5;
  request.max_body_bytes = kMaxIndexBytes;
  auto response = client.send(request);
  if (!response.has_value()) {
    switch (response.error().kind) {
      case http::Failure::untrusted:
      case http::Failure::unreachable:
      case http::Failure::cancelled: return fail("Thunderstore could not be reached.");
      case http::Failure::bad_status:
        return fail(fmt::format("Thunderstore's {} catalog is unavailable.", game.display_name));
      default: return fail("Thunderstore's catalog index could not be read.");
    }
  }
  KELVO_ASSIGN_OR_RETURN(auto addresses, decode_thunderstore_index(response->body));
  response->body.clear();
  // all_of is true for an empty list, so emptiness is tested apart. A single address that does not
  // pass refuses the whole index.
  const bool trusted = !addresses.empty() && std::all_of(addresses.begin(), addresses.end(), [](const std::string& a) {
                         return is_trusted_catalog_chunk_url(a);
                       });
  if (!trusted) return fail(fmt::format("Thunderstore returned no trusted {} catalog data.", game.display_name));

  ChunkRun run;
  run.client = &client;
  run.addresses = &addresses;
  run.consumer = &consumer;
  run.options = &options;
  run.stats.chunks = addresses.size();
  // The list is not empty here, so the upper bound is at least 1, as clamp requires. Asking for 8
  // with 3 addresses gives 3 threads; asking for 0 gives 1.
  const std::size_t workers = std::clamp<std::size_t>(options.parallel, 1, addresses.size());
  {
    // A jthread joins when destroyed, so at the end of this block the workers have finished and
    // `run.stats` can be read without the lock.
    std::vector<std::jthread> threads;
    threads.reserve(workers);
    try {
      for (std::size_t w = 0; w < workers; ++w) threads.emplace_back([&run] { chunk_worker(run); });
    } catch (const std::system_error&) {
      // Fewer threads than asked for (the system refused more): the ones
      // that started take every chunk; with none, this thread does.
      if (threads.empty()) chunk_worker(run);
    }
  }
  // Failed chunks alone are no failure as long as some package arrived; the caller finds their
  // number in the stats. Chunks that decode well but hold no package end here too, with 0 failed.
  if (run.stats.packages == 0)
    return fail(fmt::format("Thunderstore catalog pages could not be loaded ({} failed).", run.stats.failed_chunks));
  return run.stats;
}

namespace {

// Keeps owned copies, since the views given to `add` end with the callback.
class OwnedCollector final : public ChunkCollector {
 public:
  void add(const IndexPackageView& package) override { packages.push_back(to_owned(package)); }
  std::vector<ThunderstoreIndexPackage> packages;
};

class OwnedConsumer final : public CatalogConsumer {
 public:
  std::unique_ptr<ChunkCollector> start_chunk() override { return std::make_unique<OwnedCollector>(); }
  void take_chunk(std::unique_ptr<ChunkCollector> chunk) override {
    // The cast holds because start_chunk creates nothing but OwnedCollector.
    auto& got = static_cast<OwnedCollector&>(*chunk).packages;
    std::move(got.begin(), got.end(), std::back_inserter(packages));
  }
  std::vector<ThunderstoreIndexPackage> packages;
};

}  // namespace

// Gathers the whole catalog in memory and returns the packages alone; the counts, failed chunks
// included, are not passed on.
Result<std::vector<ThunderstoreIndexPackage>> fetch_thunderstore_catalog(const ThunderstoreGame& game) {
  OwnedConsumer consumer;
  KELVO_TRY(fetch_thunderstore_catalog(game, consumer));
  return std::move(consumer.packages);
}

}  // namespace kelvo::thunderstore
