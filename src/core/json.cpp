#include "core/json.hpp"

#include <algorithm>
#include <cstring>
#include <limits>
#include <mutex>
#include <string>
#include <unordered_map>

#include <fmt/format.h>
#include <simdjson.h>

#if defined(__x86_64__) && defined(__GNUC__)
#include <immintrin.h>
#endif

#include "core/fs.hpp"
#include "core/text.hpp"

namespace kelvo::json {

// The parsed document: a tape of 64-bit words in document order, as simdjson
// lays out its own (the top byte says what a word is, the rest is its
// payload), and the texts it points at.
//  - 'r' first and last word; the first points at the last;
//  - '{' / '[' open a container: the low 32 bits are the index just past its
//    closing word, the next 24 its member or element count (saturated);
//    '}' / ']' close it and point back at the opening word;
//  - '"' a text (a member name or a string): the offset of its 4-byte length
//    in `strings`, followed by its bytes and a NUL;
//  - 'l' a signed 64-bit integer, 'u' an unsigned one past the signed range,
//    'd' a double: each followed by a word holding the value;
//  - '-' the literal -0 (followed by a zero word): an integer with a minus
//    sign whose value is 0, which simdjson's 'l' cannot tell from 0;
//  - 't', 'f', 'n' true, false, null.
// Objects with a repeated member name are listed with the names repeated,
// sorted by the index of the object's opening word.
struct Document::Impl {
  const std::uint64_t* tape = nullptr;
  std::size_t tape_len = 0;
  const std::uint8_t* strings = nullptr;
  std::size_t strings_len = 0;
  std::vector<std::pair<std::uint32_t, std::vector<std::string>>> duplicates;

  // Where the words and texts live: arrays of the document's own (small
  // texts, and the exact reader's), or, for a large text, simdjson's own
  // document that parsed it, whose buffers go back to a pool when this
  // document ends so the next large parse writes into pages already mapped.
  std::unique_ptr<std::uint64_t[]> own_tape;
  std::unique_ptr<std::uint8_t[]> own_strings;
  simdjson::dom::document parsed;

  Impl() = default;
  Impl(const Impl&) = delete;
  Impl& operator=(const Impl&) = delete;
  ~Impl();

  // The nlohmann tree for the old interface, built on first use, and where
  // each tape node sits in it.
  mutable std::once_flag tree_once;
  mutable Json tree;
  mutable std::vector<const Json*> tree_nodes;
};

namespace {

using DocPtr = std::shared_ptr<const Document::Impl>;
using Impl = Document::Impl;

constexpr std::uint64_t kPayloadMask = 0x00FFFFFFFFFFFFFFull;
constexpr std::uint32_t kCountMask = 0xFFFFFF;
constexpr char kNegativeZero = '-';
// Bytes readable past the last text, so a name's first eight bytes can be
// read as one word.
constexpr std::size_t kTextPadding = 8;

// Objects up to this many members are searched pairwise for a repeated name;
// larger ones get a hash table so a huge object stays linear.
constexpr std::size_t kPairwiseKeyLimit = 16;

// ---- Reading the tape -------------------------------------------------------

inline char tag_at(const Impl& d, std::uint32_t i) { return static_cast<char>(d.tape[i] >> 56); }
inline std::uint64_t payload_at(const Impl& d, std::uint32_t i) { return d.tape[i] & kPayloadMask; }

inline std::uint32_t after(const Impl& d, std::uint32_t i) {
  switch (tag_at(d, i)) {
    case '{':
    case '[': return static_cast<std::uint32_t>(payload_at(d, i));
    case 'l':
    case 'u':
    case 'd':
    case kNegativeZero: return i + 2;
    default: return i + 1;
  }
}

inline std::string_view text_at(const Impl& d, std::uint32_t i) {
  const char* at = reinterpret_cast<const char*>(d.strings) + payload_at(d, i);
  std::uint32_t len;
  std::memcpy(&len, at, sizeof len);
  return {at + sizeof len, len};
}

inline std::int64_t signed_at(const Impl& d, std::uint32_t i) { return static_cast<std::int64_t>(d.tape[i + 1]); }
inline std::uint64_t unsigned_word_at(const Impl& d, std::uint32_t i) { return d.tape[i + 1]; }
inline double double_at(const Impl& d, std::uint32_t i) {
  double v;
  std::memcpy(&v, &d.tape[i + 1], sizeof v);
  return v;
}

inline bool is_unsigned_at(const Impl& d, std::uint32_t i) {
  char t = tag_at(d, i);
  return t == 'u' || (t == 'l' && signed_at(d, i) >= 0);
}

std::size_t count_at(const Impl& d, std::uint32_t i) {
  auto c = static_cast<std::uint32_t>(payload_at(d, i) >> 32) & kCountMask;
  if (c < kCountMask) return c;
  // Saturated: count by walking.
  std::size_t n = 0;
  bool object = tag_at(d, i) == '{';
  std::uint32_t end = after(d, i) - 1;
  for (std::uint32_t j = i + 1; j < end; ++n) j = object ? after(d, j + 1) : after(d, j);
  return n;
}

const std::vector<std::string>* repeated_in(const Impl& d, std::uint32_t object) {
  if (d.duplicates.empty()) return nullptr;
  auto it = std::lower_bound(d.duplicates.begin(), d.duplicates.end(), object,
                             [](const auto& e, std::uint32_t i) { return e.first < i; });
  if (it == d.duplicates.end() || it->first != object) return nullptr;
  return &it->second;
}

// The members of an object as a map reads them: document order of each
// name's first appearance, the value that came last.
std::vector<std::pair<std::string_view, std::uint32_t>> map_members(const Impl& d, std::uint32_t object) {
  std::vector<std::pair<std::string_view, std::uint32_t>> out;
  out.reserve(count_at(d, object));
  std::uint32_t end = after(d, object) - 1;
  bool repeated = repeated_in(d, object) != nullptr;
  std::unordered_map<std::string_view, std::size_t> at;
  for (std::uint32_t k = object + 1; k < end; k = after(d, k + 1)) {
    auto name = text_at(d, k);
    if (repeated) {
      auto [it, fresh] = at.try_emplace(name, out.size());
      if (!fresh) {
        out[it->second].second = k + 1;
        continue;
      }
    }
    out.emplace_back(name, k + 1);
  }
  return out;
}

std::string escape_pointer_token(std::string_view key) {
  std::string out;
  out.reserve(key.size());
  for (char c : key) {
    if (c == '~')
      out += "~0";
    else if (c == '/')
      out += "~1";
    else
      out += c;
  }
  return out;
}

// The JSON pointer of a node, found by walking down from the root (only
// messages need it).
std::string pointer_of(const Impl& d, std::uint32_t target) {
  std::string out;
  std::uint32_t i = 1;
  while (i != target) {
    char t = tag_at(d, i);
    if (t == '[') {
      std::uint32_t j = i + 1;
      std::size_t index = 0;
      while (after(d, j) <= target) {
        j = after(d, j);
        ++index;
      }
      out += '/';
      out += std::to_string(index);
      i = j;
    } else if (t == '{') {
      std::uint32_t k = i + 1;
      while (after(d, k + 1) <= target) k = after(d, k + 1);
      out += '/';
      out += escape_pointer_token(text_at(d, k));
      i = k + 1;
    } else {
      break;  // not reachable for a node of this document
    }
  }
  return out;
}

std::string where(const std::string& pointer) {
  if (pointer.empty()) return "The JSON document";
  return fmt::format("The JSON value at {}", pointer);
}

std::string describe(const Impl& d, std::uint32_t i) {
  switch (tag_at(d, i)) {
    case 'n': return "null";
    case 't':
    case 'f': return "a boolean";
    case '"': return "a string";
    case '{': return "an object";
    case '[': return "an array";
    case 'u': return "an unsigned integer";
    case 'l': return signed_at(d, i) >= 0 ? "an unsigned integer" : "an integer with a minus sign";
    case kNegativeZero: return "an integer with a minus sign";
    case 'd': return "a number with a fraction or exponent";
  }
  return "an unknown value";
}

std::unexpected<Error> type_error(const Impl& d, std::uint32_t i, std::string_view expected) {
  return fail(fmt::format("{} must be {}, not {}.", where(pointer_of(d, i)), expected, describe(d, i)));
}

template <class T>
Result<T> unsigned_in_range(const Impl& d, std::uint32_t i) {
  if (!is_unsigned_at(d, i)) return type_error(d, i, "an unsigned integer (no sign, fraction or exponent)");
  std::uint64_t v = unsigned_word_at(d, i);
  if (v > std::numeric_limits<T>::max())
    return fail(fmt::format("{} is {}, more than the largest allowed, {}.", where(pointer_of(d, i)), v,
                            static_cast<std::uint64_t>(std::numeric_limits<T>::max())));
  return static_cast<T>(v);
}

// ---- The nlohmann tree for the old interface ---------------------------------

Json tree_of(const Impl& d, std::uint32_t i, std::vector<const Json*>* nodes);

void fill_tree(const Impl& d, std::uint32_t i, Json& out, std::vector<const Json*>* nodes) {
  switch (tag_at(d, i)) {
    case '{': {
      out = Json(Json::value_t::object);
      auto& table = *out.get_ptr<Json::object_t*>();
      auto members = map_members(d, i);
      table.reserve(members.size());
      for (const auto& [name, value] : members) {
        table.emplace_back(std::string(name), nullptr);
        fill_tree(d, value, table.back().second, nodes);
      }
      break;
    }
    case '[': {
      out = Json(Json::value_t::array);
      auto& elements = *out.get_ptr<Json::array_t*>();
      elements.reserve(count_at(d, i));
      std::uint32_t end = after(d, i) - 1;
      for (std::uint32_t j = i + 1; j < end; j = after(d, j)) {
        elements.emplace_back();
        fill_tree(d, j, elements.back(), nodes);
      }
      break;
    }
    case '"': out = Json(std::string(text_at(d, i))); break;
    case 'l': {
      auto v = signed_at(d, i);
      out = v >= 0 ? Json(static_cast<std::uint64_t>(v)) : Json(v);
      break;
    }
    case 'u': out = Json(unsigned_word_at(d, i)); break;
    case kNegativeZero: out = Json(std::int64_t{0}); break;
    case 'd': out = Json(double_at(d, i)); break;
    case 't': out = Json(true); break;
    case 'f': out = Json(false); break;
    default: out = Json(nullptr); break;
  }
  // Containers are sized before they are filled, so no node moves once
  // placed.
  if (nodes) (*nodes)[i] = &out;
}

Json tree_of(const Impl& d, std::uint32_t i, std::vector<const Json*>* nodes) {
  Json out;
  fill_tree(d, i, out, nodes);
  return out;
}

const Json& tree_node(const Impl& d, std::uint32_t i) {
  std::call_once(d.tree_once, [&] {
    d.tree_nodes.assign(d.tape_len, nullptr);
    fill_tree(d, 1, d.tree, &d.tree_nodes);
  });
  return *d.tree_nodes.at(i);
}

// ---- Checking a tape --------------------------------------------------------

inline std::uint64_t hash_name(std::string_view s) {
  std::uint64_t h = 0x9E3779B97F4A7C15ull ^ s.size();
  const char* p = s.data();
  std::size_t n = s.size();
  while (n >= 8) {
    std::uint64_t w;
    std::memcpy(&w, p, 8);
    h = (h ^ w) * 0xFF51AFD7ED558CCDull;
    h ^= h >> 32;
    p += 8;
    n -= 8;
  }
  // The texts are padded: eight bytes can be read and the excess dropped.
  std::uint64_t w;
  std::memcpy(&w, p, 8);
  if (n < 8) w &= (std::uint64_t{1} << (8 * n)) - 1;
  h ^= w;
  // Every input bit reaches the low bits the table uses.
  h ^= h >> 33;
  h *= 0xFF51AFD7ED558CCDull;
  h ^= h >> 33;
  h *= 0xC4CEB9FE1A85EC53ull;
  return h ^ (h >> 33);
}

// One pass over a complete tape: enforces the depth cap, notes repeated
// member names per object, and finds where the texts end. The buffers are
// kept per thread between documents. `strings` must be readable 8 bytes past
// its last text (simdjson pads its buffer; the exact reader pads its own).
class TapeChecker {
 public:
  using Duplicates = std::vector<std::pair<std::uint32_t, std::vector<std::string>>>;

  // False when the document nests deeper than `max_depth`.
  bool check(const std::uint64_t* tape, std::size_t tape_len, const char* strings, std::size_t max_depth,
             Duplicates& duplicates) {
    frames_.clear();
    names_.clear();
    zero_integers_ = 0;
    strings_ = strings;
    std::uint64_t last_text = kNoText;
    const std::uint32_t end = static_cast<std::uint32_t>(tape_len - 1);
    // The innermost open container: whether it is an object, and where its
    // names start in `names_`.
    bool in_object = false;
    std::uint32_t names_begin = 0;
    // Whether the next word of the innermost open object is a member name.
    bool expect_name = false;
    std::uint32_t i = 1;
    while (i < end) {
      const std::uint64_t w = tape[i];
      switch (static_cast<char>(w >> 56)) {
        case '{':
        case '[':
          if (frames_.size() >= max_depth) return false;
          in_object = (w >> 56) == '{';
          names_begin = static_cast<std::uint32_t>(names_.size());
          frames_.push_back(Frame{i, names_begin, in_object});
          expect_name = in_object;
          ++i;
          break;
        case '}':
        case ']': {
          const Frame f = frames_.back();
          if (f.object) {
            const std::size_t n = names_.size() - f.names_begin;
            // Most objects of a large document are small records: a pair
            // needs one comparison and nothing else.
            if (n == 2) {
              const Name first = name_at(names_[f.names_begin]);
              if (same(first, name_at(names_[f.names_begin + 1]))) note_repeat(duplicates, f.start, first.text);
            } else if (n > 2) {
              check_names(duplicates, f);
            }
          }
          names_.resize(f.names_begin);
          frames_.pop_back();
          if (frames_.empty()) {
            in_object = false;
          } else {
            in_object = frames_.back().object;
            names_begin = frames_.back().names_begin;
          }
          // After a container closes, an enclosing object expects a name.
          expect_name = in_object;
          ++i;
          break;
        }
        case '"':
          last_text = w & kPayloadMask;
          if (expect_name) {
            const std::size_t at = names_.size();
            names_.push_back(last_text);
            if (at - names_begin >= kPairwiseKeyLimit) large_name(at, names_begin);
            expect_name = false;
          } else {
            expect_name = in_object;
          }
          ++i;
          break;
        case 'l':
          zero_integers_ += tape[i + 1] == 0;
          expect_name = in_object;
          i += 2;
          break;
        case 'u':
        case 'd':
        case kNegativeZero:
          expect_name = in_object;
          i += 2;
          break;
        default:
          expect_name = in_object;
          ++i;
          break;
      }
    }
    strings_end_ = 0;
    if (last_text != kNoText) strings_end_ = last_text + sizeof(std::uint32_t) + length_at(last_text) + 1;
    if (duplicates.size() > 1)
      std::sort(duplicates.begin(), duplicates.end(), [](const auto& x, const auto& y) { return x.first < y.first; });
    return true;
  }

  std::size_t strings_end() const { return strings_end_; }
  // How many integers of the last tape are 0 (simdjson writes -0 as one).
  std::size_t zero_integers() const { return zero_integers_; }

 private:
  struct Frame {
    std::uint32_t start;
    std::uint32_t names_begin;
    bool object;
    // A large object whose names so far come in strictly increasing byte
    // order (an index written sorted): none can repeat, so no table.
    bool ascending = false;
  };
  // A name as compared: its length and first eight bytes decide most
  // comparisons without touching the rest.
  struct Name {
    std::string_view text;
    std::uint64_t head;
  };

  static constexpr std::uint64_t kNoText = ~std::uint64_t{0};

  std::uint32_t length_at(std::uint64_t offset) const {
    std::uint32_t len;
    std::memcpy(&len, strings_ + offset, sizeof len);
    return len;
  }

  Name name_at(std::uint64_t offset) const {
    const std::uint32_t len = length_at(offset);
    const char* text = strings_ + offset + sizeof len;
    std::uint64_t head;
    std::memcpy(&head, text, sizeof head);  // within the padding for short names
    if (len < 8) head &= (std::uint64_t{1} << (8 * len)) - 1;
    return {{text, len}, head ^ (std::uint64_t{len} << 56)};
  }

  static void note_repeat(Duplicates& duplicates, std::uint32_t object, std::string_view name) {
    duplicates.emplace_back(object, std::vector<std::string>{std::string(name)});
  }

  // Byte order of two names (as memcmp, then the shorter first).
  static bool less(const Name& a, const Name& b) {
    const std::size_t la = a.text.size(), lb = b.text.size();
    const std::uint64_t ha = __builtin_bswap64(a.head ^ (std::uint64_t{la} << 56));
    const std::uint64_t hb = __builtin_bswap64(b.head ^ (std::uint64_t{lb} << 56));
    if (ha != hb) return ha < hb;
    // Word by word past the first; the texts are padded, and the bytes past
    // the shorter name are masked off.
    const std::size_t common = std::min(la, lb);
    for (std::size_t at = 8; at < common; at += 8) {
      std::uint64_t wa, wb;
      std::memcpy(&wa, a.text.data() + at, 8);
      std::memcpy(&wb, b.text.data() + at, 8);
      if (common - at < 8) {
        const std::uint64_t keep = (std::uint64_t{1} << (8 * (common - at))) - 1;
        wa &= keep;
        wb &= keep;
      }
      if (wa != wb) return __builtin_bswap64(wa) < __builtin_bswap64(wb);
    }
    return la < lb;
  }

  // The name at `at` of the innermost object, which holds more than the
  // pairwise limit: its names are checked for order or hashed as they come,
  // while their bytes are at hand, rather than all again when it closes.
  [[gnu::noinline]] void large_name(std::size_t at, std::size_t begin) {
    Frame& f = frames_.back();
    if (at - begin == kPairwiseKeyLimit) {
      f.ascending = true;
      for (std::size_t k = begin; k < at && f.ascending; ++k)
        f.ascending = less(name_at(names_[k]), name_at(names_[k + 1]));
    } else if (f.ascending) {
      f.ascending = less(name_at(names_[at - 1]), name_at(names_[at]));
    } else {
      if (hashes_.size() <= at) hashes_.resize(at + 1 + at / 2);
      hashes_[at] = hash_name(name_at(names_[at]).text);
      return;
    }
    if (f.ascending) return;
    // Out of order from here on: hash every name so far.
    if (hashes_.size() <= at) hashes_.resize(at + 1 + at / 2);
    for (std::size_t k = begin; k <= at; ++k) hashes_[k] = hash_name(name_at(names_[k]).text);
  }

  static bool same(const Name& a, const Name& b) {
    return a.head == b.head && a.text.size() == b.text.size() &&
           (a.text.size() <= 8 || std::memcmp(a.text.data() + 8, b.text.data() + 8, a.text.size() - 8) == 0);
  }

  void check_names(Duplicates& duplicates, const Frame& f) {
    const std::size_t n = names_.size() - f.names_begin;
    const std::uint64_t* offsets = names_.data() + f.names_begin;
    std::vector<std::string>* repeated = nullptr;
    auto note = [&](std::string_view name) {
      if (!repeated) repeated = &duplicates.emplace_back(f.start, std::vector<std::string>{}).second;
      if (std::find(repeated->begin(), repeated->end(), name) == repeated->end()) repeated->emplace_back(name);
    };
    if (n <= kPairwiseKeyLimit) {
      // A name is compared with the earlier ones only when its bit among 64
      // (from its length and first bytes) is already taken.
      Name names[kPairwiseKeyLimit];
      std::uint64_t seen = 0;
      for (std::size_t a = 0; a < n; ++a) {
        names[a] = name_at(offsets[a]);
        const std::uint64_t bit = std::uint64_t{1} << ((names[a].head * 0x9E3779B97F4A7C15ull) >> 58);
        if ((seen & bit) != 0) {
          for (std::size_t b = 0; b < a; ++b)
            if (same(names[a], names[b])) {
              note(names[a].text);
              break;
            }
        }
        seen |= bit;
      }
      return;
    }
    // Names in strictly increasing order cannot repeat.
    if (f.ascending) return;
    // Open addressing; each slot holds the upper half of the name's hash and
    // its position, so a collision rarely reads the names. A large table
    // lives outside the caches: the hashes are computed first and each slot
    // is fetched well before it is probed.
    std::size_t size = 1;
    while (size < n * 2) size <<= 1;
    table_.assign(size, kEmptySlot);
    const std::size_t mask = size - 1;
    // The walk hashed every name of an object this large as it came.
    // Far enough ahead for a slot to arrive from memory on a busy machine.
    constexpr std::size_t kAhead = 48;
    std::uint64_t* const table = table_.data();
    const std::uint64_t* const hashes = hashes_.data() + f.names_begin;
    for (std::size_t a = 0; a < n; ++a) {
      if (a + kAhead < n) __builtin_prefetch(&table[hashes[a + kAhead] & mask], 1);
      const std::uint64_t h = hashes[a];
      const std::uint64_t tag = h & 0xFFFFFFFF00000000ull;
      for (std::size_t slot = h & mask;; slot = (slot + 1) & mask) {
        const std::uint64_t held = table[slot];
        if (held == kEmptySlot) {
          table[slot] = tag | a;
          break;
        }
        // The names themselves are read only when the hashes agree.
        if ((held & 0xFFFFFFFF00000000ull) == tag) {
          const Name name = name_at(offsets[a]);
          if (same(name_at(offsets[held & 0xFFFFFFFFu]), name)) {
            note(name.text);
            break;
          }
        }
      }
    }
  }

  static constexpr std::uint64_t kEmptySlot = ~std::uint64_t{0};
  const char* strings_ = nullptr;
  std::vector<Frame> frames_;
  std::vector<std::uint64_t> names_;
  std::vector<std::uint64_t> table_;
  std::vector<std::uint64_t> hashes_;
  std::size_t strings_end_ = 0;
  std::size_t zero_integers_ = 0;
};

TapeChecker& checker() {
  thread_local TapeChecker c;
  return c;
}

// ---- The exact reader -------------------------------------------------------

// Writes the tape from nlohmann's SAX events, enforcing the depth cap. Used
// for every text simdjson refuses (so errors keep their wording) and for the
// numbers it would read differently.
class TapeWriter {
 public:
  using number_integer_t = Json::number_integer_t;
  using number_unsigned_t = Json::number_unsigned_t;
  using number_float_t = Json::number_float_t;
  using string_t = Json::string_t;
  using binary_t = Json::binary_t;

  explicit TapeWriter(std::size_t max_depth) : max_depth_(max_depth) { tape_.push_back(word('r', 0)); }

  bool null() { return scalar('n'); }
  bool boolean(bool v) { return scalar(v ? 't' : 'f'); }
  bool number_integer(number_integer_t v) {
    // nlohmann reads every literal with a minus sign as a signed integer:
    // a zero here is the literal -0.
    if (v == 0) return number(kNegativeZero, 0);
    return number('l', static_cast<std::uint64_t>(v));
  }
  bool number_unsigned(number_unsigned_t v) {
    return number(v > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()) ? 'u' : 'l', v);
  }
  bool number_float(number_float_t v, const string_t&) {
    std::uint64_t bits;
    std::memcpy(&bits, &v, sizeof bits);
    return number('d', bits);
  }
  bool string(string_t& v) {
    counted();
    put_text(v);
    return true;
  }
  bool binary(binary_t&) {
    error_ = "The JSON text holds binary data, which JSON text cannot carry.";
    return false;
  }
  bool start_object(std::size_t) { return open('{'); }
  bool key(string_t& k) {
    ++open_.back().count;
    put_text(k);
    return true;
  }
  bool end_object() { return close('}'); }
  bool start_array(std::size_t) { return open('['); }
  bool end_array() { return close(']'); }

  bool parse_error(std::size_t, const std::string&, const nlohmann::json::exception& ex) {
    if (error_.empty()) {
      std::string what = ex.what();
      // Drop the library's "[json.exception.parse_error.101] " tag.
      if (auto close = what.find("] "); what.starts_with("[json.exception") && close != std::string::npos)
        what.erase(0, close + 2);
      error_ = fmt::format("The JSON text is not valid: {}.", what);
    }
    return false;
  }

  void finish(Impl& d) {
    tape_[0] = word('r', tape_.size());
    tape_.push_back(word('r', 0));
    d.tape_len = tape_.size();
    d.own_tape.reset(new std::uint64_t[tape_.size()]);
    std::memcpy(d.own_tape.get(), tape_.data(), tape_.size() * sizeof(std::uint64_t));
    d.tape = d.own_tape.get();
    d.strings_len = strings_.size();
    d.own_strings.reset(new std::uint8_t[strings_.size() + kTextPadding]());
    std::memcpy(d.own_strings.get(), strings_.data(), strings_.size());
    d.strings = d.own_strings.get();
  }

  const std::string& error() const { return error_; }

 private:
  struct Open {
    std::size_t at;
    std::uint32_t count;
    bool object;
  };

  static std::uint64_t word(char t, std::uint64_t payload) {
    return (static_cast<std::uint64_t>(static_cast<unsigned char>(t)) << 56) | (payload & kPayloadMask);
  }
  void counted() {
    if (!open_.empty() && !open_.back().object) ++open_.back().count;
  }
  bool scalar(char t) {
    counted();
    tape_.push_back(word(t, 0));
    return true;
  }
  bool number(char t, std::uint64_t v) {
    counted();
    tape_.push_back(word(t, 0));
    tape_.push_back(v);
    return true;
  }
  void put_text(const std::string& s) {
    tape_.push_back(word('"', strings_.size()));
    auto len = static_cast<std::uint32_t>(s.size());
    char raw[sizeof len];
    std::memcpy(raw, &len, sizeof len);
    strings_.append(raw, sizeof len);
    strings_.append(s);
    strings_.push_back('\0');
  }
  bool open(char t) {
    if (open_.size() + 1 > max_depth_) {
      error_ = fmt::format("The JSON text is nested deeper than {} levels.", max_depth_);
      return false;
    }
    counted();
    open_.push_back(Open{tape_.size(), 0, t == '{'});
    tape_.push_back(word(t, 0));
    return true;
  }
  bool close(char t) {
    Open o = open_.back();
    open_.pop_back();
    tape_.push_back(word(t, o.at));
    std::uint64_t count = std::min<std::uint32_t>(o.count, kCountMask);
    tape_[o.at] = word(t == '}' ? '{' : '[', (count << 32) | tape_.size());
    return true;
  }

  std::size_t max_depth_;
  std::vector<std::uint64_t> tape_;
  std::string strings_;
  std::vector<Open> open_;
  std::string error_;
};

Result<Document> parse_sax(std::string_view text, Limits limits) {
  TapeWriter writer(limits.max_depth);
  bool ok = false;
  try {
    ok = Json::sax_parse(text.begin(), text.end(), &writer, nlohmann::detail::input_format_t::json, true, false);
  } catch (const std::exception& ex) {
    return fail(fmt::format("The JSON text could not be read: {}.", ex.what()));
  }
  if (!ok) {
    if (!writer.error().empty()) return fail(writer.error());
    return fail("The JSON text is not valid.");
  }
  auto impl = std::make_shared<Impl>();
  writer.finish(*impl);
  checker().check(impl->tape, impl->tape_len, reinterpret_cast<const char*>(impl->strings),
                  std::numeric_limits<std::size_t>::max(),
                  impl->duplicates);
  return Document(std::move(impl));
}

// ---- The fast reader --------------------------------------------------------

// A number literal "-0" (not "-0.5", "-0e1"): the one number simdjson's tape
// would read differently. Only one that can be a value (after a colon, a
// comma, a bracket or at the start) counts; a "-0" inside a text such as a
// date or an identifier does not, and one that still fools this (a text
// holding ": -0,") only costs the fast path.
bool negative_zero_at(std::string_view text, std::size_t at) {
  char next = at + 2 < text.size() ? text[at + 2] : ' ';
  if ((next >= '0' && next <= '9') || next == '.' || next == 'e' || next == 'E') return false;
  std::size_t before = at;
  while (before > 0 &&
         (text[before - 1] == ' ' || text[before - 1] == '\t' || text[before - 1] == '\n' || text[before - 1] == '\r'))
    --before;
  if (before == 0) return true;
  char prev = text[before - 1];
  return prev == ':' || prev == ',' || prev == '[';
}

#if defined(__x86_64__) && defined(__GNUC__)
// Thirty-two places at a time: a '-', then a '0', then a byte that ends the
// number (dates and versions are full of "-0" followed by a digit, which
// would stop a search for "-0" alone every few dozen bytes). Searches from
// `at` and leaves it where the last full block ended.
[[gnu::target("avx2")]] bool has_negative_zero_avx2(std::string_view text, std::size_t& at) {
  const char* p = text.data();
  const __m256i minus = _mm256_set1_epi8('-'), zero = _mm256_set1_epi8('0'), nine = _mm256_set1_epi8(9);
  const __m256i point = _mm256_set1_epi8('.'), e = _mm256_set1_epi8('e'), big_e = _mm256_set1_epi8('E');
  for (; at + 34 <= text.size(); at += 32) {
    const __m256i here = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p + at));
    const __m256i next = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p + at + 1));
    const __m256i pair = _mm256_and_si256(_mm256_cmpeq_epi8(here, minus), _mm256_cmpeq_epi8(next, zero));
    if (_mm256_testz_si256(pair, pair)) continue;
    const __m256i after = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p + at + 2));
    const __m256i offset = _mm256_sub_epi8(after, zero);
    const __m256i digit = _mm256_cmpeq_epi8(_mm256_min_epu8(offset, nine), offset);
    const __m256i goes_on = _mm256_or_si256(_mm256_or_si256(digit, _mm256_cmpeq_epi8(after, point)),
                                            _mm256_or_si256(_mm256_cmpeq_epi8(after, e), _mm256_cmpeq_epi8(after, big_e)));
    for (auto bits = static_cast<std::uint32_t>(_mm256_movemask_epi8(_mm256_andnot_si256(goes_on, pair))); bits != 0;
         bits &= bits - 1)
      if (negative_zero_at(text, at + static_cast<std::size_t>(__builtin_ctz(bits)))) return true;
  }
  return false;
}
#endif

bool has_negative_zero(std::string_view text) {
  std::size_t at = 0;
#if defined(__x86_64__) && defined(__GNUC__)
  static const bool avx2 = (__builtin_cpu_init(), __builtin_cpu_supports("avx2"));
  if (avx2 && has_negative_zero_avx2(text, at)) return true;
#endif
  for (at = text.find("-0", at); at != std::string_view::npos; at = text.find("-0", at + 2))
    if (negative_zero_at(text, at)) return true;
  return false;
}

// Large texts are parsed straight into a simdjson document that then is the
// document's tape: no copy. Its buffers are sized for the worst case (about
// ten bytes per byte of text, mostly never touched), so a fresh one costs a
// page fault for every page the parse writes; a document that ends hands
// its buffers back here for the next large parse. A few are kept, and one
// is used only for texts of at least a quarter of its capacity, so a small
// document never holds the pages a much larger one wrote.
constexpr std::size_t kPooledTextBytes = 1u << 20;
constexpr std::size_t kPooledDocuments = 2;

class SimdDocumentPool {
 public:
  simdjson::dom::document take(std::size_t text_bytes) {
    std::lock_guard lock(mutex_);
    auto best = kept_.end();
    for (auto it = kept_.begin(); it != kept_.end(); ++it) {
      std::size_t capacity = it->capacity();
      if (capacity < text_bytes || capacity / 4 > text_bytes) continue;
      if (best == kept_.end() || capacity < best->capacity()) best = it;
    }
    if (best == kept_.end()) return {};
    simdjson::dom::document doc = std::move(*best);
    kept_.erase(best);
    return doc;
  }

  void give(simdjson::dom::document&& doc) {
    if (doc.capacity() == 0) return;
    std::lock_guard lock(mutex_);
    if (kept_.size() < kPooledDocuments) {
      kept_.push_back(std::move(doc));
      return;
    }
    // Full: keep the larger ones, which serve more texts.
    auto smallest = std::min_element(kept_.begin(), kept_.end(),
                                     [](const auto& a, const auto& b) { return a.capacity() < b.capacity(); });
    if (smallest->capacity() < doc.capacity()) *smallest = std::move(doc);
  }

 private:
  std::mutex mutex_;
  std::vector<simdjson::dom::document> kept_;
};

SimdDocumentPool& simd_documents() {
  // Never destroyed: documents may end during the program's exit.
  static auto* pool = new SimdDocumentPool;
  return *pool;
}

// simdjson validates the text (structure, UTF-8, numbers) into its tape,
// which is then checked in one pass. Where it cannot give the exact reader's
// answer it declines: any text it refuses (so errors keep their wording),
// integers past 64 bits (read as numbers with a fraction), the literal -0,
// and documents deeper than the cap.
std::optional<Document> parse_fast(std::string_view text, Limits limits, bool padded) {
  // One parser per thread: it keeps its buffers between documents.
  thread_local simdjson::dom::parser parser;
  auto impl = std::make_shared<Impl>();
  const bool pooled = text.size() >= kPooledTextBytes;
  // Small texts are parsed into the parser's own document and copied out
  // at their exact size.
  simdjson::dom::document& into = pooled ? impl->parsed : parser.doc;
  if (pooled) into = simd_documents().take(text.size());
  simdjson::dom::element root;
  if (parser.parse_into_document(into, text.data(), text.size(), !padded).get(root) != simdjson::SUCCESS)
    return std::nullopt;
  impl->tape_len = static_cast<std::size_t>(into.tape[0] & kPayloadMask) + 1;
  const char* strings = reinterpret_cast<const char*>(into.string_buf.get());
  TapeChecker& check = checker();
  if (!check.check(into.tape.get(), impl->tape_len, strings, limits.max_depth, impl->duplicates)) return std::nullopt;
  // simdjson writes -0 as the integer 0: only a text with a zero integer
  // needs looking at.
  if (check.zero_integers() != 0 && has_negative_zero(text)) return std::nullopt;
  if (pooled) {
    impl->tape = into.tape.get();
    impl->strings = into.string_buf.get();
    impl->strings_len = check.strings_end();
    return Document(std::move(impl));
  }
  impl->strings_len = check.strings_end();
  impl->own_tape.reset(new std::uint64_t[impl->tape_len]);
  std::memcpy(impl->own_tape.get(), into.tape.get(), impl->tape_len * sizeof(std::uint64_t));
  impl->tape = impl->own_tape.get();
  impl->own_strings.reset(new std::uint8_t[impl->strings_len + kTextPadding]);
  std::memcpy(impl->own_strings.get(), strings, impl->strings_len);
  std::memset(impl->own_strings.get() + impl->strings_len, 0, kTextPadding);
  impl->strings = impl->own_strings.get();
  return Document(std::move(impl));
}

Result<Document> parse_impl(std::string_view text, Limits limits, bool padded = false) {
  if (text.size() > limits.max_bytes)
    return fail(fmt::format("The JSON text is {} bytes, more than the {} allowed.", text.size(), limits.max_bytes));
  // Readers may skip a byte-order mark silently; JSON text must not carry one.
  if (text.starts_with("\xEF\xBB\xBF")) return fail("The JSON text starts with a byte-order mark, which is not allowed.");
  if (auto doc = parse_fast(text, limits, padded)) return std::move(*doc);
  return parse_sax(text, limits);
}

}  // namespace

// ---- Document ---------------------------------------------------------------

Document::Impl::~Impl() { simd_documents().give(std::move(parsed)); }

Value Document::root() const { return Value(impl_, 1); }
const Json& Document::json() const { return tree_node(*impl_, 1); }

Result<Document> parse(std::string_view text, Limits limits) { return parse_impl(text, limits); }
Result<Document> parse_string(const std::string& text, Limits limits) {
  return parse_impl(text, limits, text.capacity() - text.size() >= simdjson::SIMDJSON_PADDING);
}

Result<Document> parse_file(const std::filesystem::path& path, Limits limits) {
  auto bytes = kelvo::fs::read_capped(path, limits.max_bytes);
  if (!bytes.has_value()) return fail(kelvo::fs::describe_read_error(path, bytes.error()));
  auto doc = parse_impl(*bytes, limits);
  if (!doc.has_value())
    return fail(fmt::format("The file \"{}\" could not be read as JSON. {}", path.string(), doc.error().message));
  return doc;
}

// ---- Value ------------------------------------------------------------------

const Json& Value::raw() const { return tree_node(*doc_, node_); }
Json Value::to_json() const { return tree_of(*doc_, node_, nullptr); }
std::string Value::pointer() const { return pointer_of(*doc_, node_); }
bool Value::is_null() const { return tag_at(*doc_, node_) == 'n'; }
bool Value::is_string() const { return tag_at(*doc_, node_) == '"'; }
bool Value::is_object() const { return tag_at(*doc_, node_) == '{'; }
bool Value::is_array() const { return tag_at(*doc_, node_) == '['; }

Result<std::string> Value::as_string() const {
  if (!is_string()) return type_error(*doc_, node_, "a string");
  return std::string(text_at(*doc_, node_));
}

Result<bool> Value::as_bool() const {
  char t = tag_at(*doc_, node_);
  if (t != 't' && t != 'f') return type_error(*doc_, node_, "a boolean");
  return t == 't';
}

Result<std::uint64_t> Value::as_u64() const { return unsigned_in_range<std::uint64_t>(*doc_, node_); }
Result<std::uint32_t> Value::as_u32() const { return unsigned_in_range<std::uint32_t>(*doc_, node_); }
Result<std::uint16_t> Value::as_u16() const { return unsigned_in_range<std::uint16_t>(*doc_, node_); }
Result<std::uint8_t> Value::as_u8() const { return unsigned_in_range<std::uint8_t>(*doc_, node_); }

Result<std::int64_t> Value::as_i64() const {
  switch (tag_at(*doc_, node_)) {
    case 'l': return signed_at(*doc_, node_);
    case kNegativeZero: return std::int64_t{0};
    case 'u':
      return fail(fmt::format("{} is {}, too large for a signed 64-bit integer.", where(pointer()),
                              unsigned_word_at(*doc_, node_)));
    default: return type_error(*doc_, node_, "an integer (no fraction or exponent)");
  }
}

Result<double> Value::as_number() const {
  switch (tag_at(*doc_, node_)) {
    case 'l': return static_cast<double>(signed_at(*doc_, node_));
    case 'u': return static_cast<double>(unsigned_word_at(*doc_, node_));
    case 'd': return double_at(*doc_, node_);
    case kNegativeZero: return 0.0;
    default: return type_error(*doc_, node_, "a number");
  }
}

std::vector<std::string> Value::repeated_names() const {
  if (!is_object()) return {};
  const auto* names = repeated_in(*doc_, node_);
  return names ? *names : std::vector<std::string>{};
}

Result<Record> Value::as_record() const {
  if (!is_object()) return type_error(*doc_, node_, "an object");
  if (const auto* repeated = repeated_in(*doc_, node_)) {
    std::string names;
    for (std::size_t i = 0; i < repeated->size(); ++i) {
      if (i) names += ", ";
      names += "\"" + text::shorten_for_quote((*repeated)[i], 64) + "\"";
    }
    return fail(fmt::format("{} has the member {} more than once.", where(pointer()), names));
  }
  return Record(doc_, node_);
}

Result<Record> Value::as_record_of(std::initializer_list<std::string_view> fields) const {
  if (!is_object()) return type_error(*doc_, node_, "an object");
  for (const auto& name : repeated_names())
    if (std::find(fields.begin(), fields.end(), std::string_view(name)) != fields.end())
      return fail(fmt::format("{} has the member \"{}\" more than once.", where(pointer()),
                              text::shorten_for_quote(name, 64)));
  return Record(doc_, node_);
}

Result<Record> Value::as_record_or_array(std::span<const std::string_view> fields) const {
  if (is_object()) return as_record();
  if (!is_array()) return type_error(*doc_, node_, "an object or an array");
  std::size_t size = count_at(*doc_, node_);
  if (size > fields.size())
    return fail(fmt::format("{} has {} elements, more than the {} fields of the record.", where(pointer()), size,
                            fields.size()));
  std::vector<std::string> names(fields.begin(), fields.end());
  return Record(doc_, node_, std::move(names));
}

Result<std::vector<Value>> Value::as_array() const {
  if (!is_array()) return type_error(*doc_, node_, "an array");
  const Impl& d = *doc_;
  std::vector<Value> out;
  out.reserve(count_at(d, node_));
  std::uint32_t end = after(d, node_) - 1;
  for (std::uint32_t j = node_ + 1; j < end; j = after(d, j)) out.emplace_back(doc_, j);
  return out;
}

Result<std::vector<std::string>> Value::as_string_array() const {
  if (!is_array()) return type_error(*doc_, node_, "an array of strings");
  const Impl& d = *doc_;
  std::vector<std::string> out;
  out.reserve(count_at(d, node_));
  std::uint32_t end = after(d, node_) - 1;
  for (std::uint32_t j = node_ + 1; j < end; j = after(d, j)) {
    if (tag_at(d, j) != '"') return type_error(d, j, "a string");
    out.emplace_back(text_at(d, j));
  }
  return out;
}

Result<std::vector<std::pair<std::string, Value>>> Value::as_map() const {
  if (!is_object()) return type_error(*doc_, node_, "an object");
  auto members = map_members(*doc_, node_);
  std::vector<std::pair<std::string, Value>> out;
  out.reserve(members.size());
  for (const auto& [name, value] : members) out.emplace_back(std::string(name), Value(doc_, value));
  return out;
}

std::optional<Value> Value::member(std::string_view key) const {
  if (!is_object()) return std::nullopt;
  const Impl& d = *doc_;
  std::uint32_t end = after(d, node_) - 1;
  std::uint32_t found = 0;
  for (std::uint32_t k = node_ + 1; k < end; k = after(d, k + 1))
    if (text_at(d, k) == key) found = k + 1;  // a repeated name: the last one
  if (found == 0) return std::nullopt;
  return Value(doc_, found);
}

// ---- Record -----------------------------------------------------------------

Record::Record(std::shared_ptr<const Document::Impl> doc, std::uint32_t object, std::vector<std::string> array_fields)
    : doc_(std::move(doc)), object_(object), array_fields_(std::move(array_fields)) {}

std::string Record::pointer() const { return pointer_of(*doc_, object_); }
const Json& Record::raw() const { return tree_node(*doc_, object_); }

std::uint32_t Record::find(std::string_view key) const {
  const Impl& d = *doc_;
  std::uint32_t end = after(d, object_) - 1;
  if (tag_at(d, object_) == '[') {
    for (std::size_t i = 0; i < array_fields_.size(); ++i) {
      if (array_fields_[i] != key) continue;
      std::uint32_t j = object_ + 1;
      for (std::size_t n = 0; n < i && j < end; ++n) j = after(d, j);
      return j < end ? j : 0;
    }
    return 0;
  }
  for (std::uint32_t k = object_ + 1; k < end; k = after(d, k + 1))
    if (text_at(d, k) == key) return k + 1;
  return 0;
}

std::string Record::member_pointer(std::string_view key) const {
  if (tag_at(*doc_, object_) == '[') {
    for (std::size_t i = 0; i < array_fields_.size(); ++i)
      if (array_fields_[i] == key) return pointer() + "/" + std::to_string(i);
  }
  return pointer() + "/" + escape_pointer_token(key);
}

std::vector<std::string> Record::member_names() const {
  const Impl& d = *doc_;
  std::vector<std::string> out;
  if (tag_at(d, object_) == '[') {
    std::size_t n = std::min(count_at(d, object_), array_fields_.size());
    out.assign(array_fields_.begin(), array_fields_.begin() + static_cast<std::ptrdiff_t>(n));
    return out;
  }
  std::uint32_t end = after(d, object_) - 1;
  for (std::uint32_t k = object_ + 1; k < end; k = after(d, k + 1)) out.emplace_back(text_at(d, k));
  return out;
}

bool Record::has(std::string_view key) const {
  std::uint32_t j = find(key);
  return j != 0 && tag_at(*doc_, j) != 'n';
}

bool Record::contains(std::string_view key) const { return find(key) != 0; }

std::optional<std::string> Record::loose_string(std::string_view key) const {
  std::uint32_t j = find(key);
  if (j == 0 || tag_at(*doc_, j) != '"') return std::nullopt;
  return std::string(text_at(*doc_, j));
}

Result<Value> Record::req(std::string_view key) const {
  std::uint32_t j = find(key);
  if (j == 0) {
    if (tag_at(*doc_, object_) == '[')
      return fail(fmt::format("The JSON value at {} is required but missing (the field \"{}\").", member_pointer(key), key));
    return fail(fmt::format("The JSON member {} is required but missing.", member_pointer(key)));
  }
  return Value(doc_, j);
}

std::optional<Value> Record::opt(std::string_view key) const {
  std::uint32_t j = find(key);
  if (j == 0 || tag_at(*doc_, j) == 'n') return std::nullopt;
  return Value(doc_, j);
}

namespace {

template <class T, class F>
Result<T> req_as(const Record& r, std::string_view key, F f) {
  KELVO_ASSIGN_OR_RETURN(auto v, r.req(key));
  return f(v);
}

template <class T, class F>
Result<std::optional<T>> opt_as(const Record& r, std::string_view key, F f) {
  auto v = r.opt(key);
  if (!v) return std::optional<T>{};
  KELVO_ASSIGN_OR_RETURN(T out, f(*v));
  return std::optional<T>(std::move(out));
}

template <class T, class F>
Result<T> or_as(const Record& r, std::string_view key, T fallback, F f) {
  if (!r.contains(key)) return fallback;
  return req_as<T>(r, key, f);
}

}  // namespace

// Required and optional readers of one kind; every kind but records also has
// its defaulted reader.
#define KELVO_JSON_REQUIRED_OPTIONAL(Name, T, method)                                               \
  Result<T> Record::req_##Name(std::string_view key) const {                                       \
    return req_as<T>(*this, key, [](const Value& v) { return v.method(); });                       \
  }                                                                                                \
  Result<std::optional<T>> Record::opt_##Name(std::string_view key) const {                        \
    return opt_as<T>(*this, key, [](const Value& v) { return v.method(); });                       \
  }
#define KELVO_JSON_ACCESSORS(Name, T, method)                                                        \
  KELVO_JSON_REQUIRED_OPTIONAL(Name, T, method)                                                     \
  Result<T> Record::Name##_or(std::string_view key, T fallback) const {                            \
    return or_as<T>(*this, key, std::move(fallback), [](const Value& v) { return v.method(); });   \
  }

KELVO_JSON_ACCESSORS(string, std::string, as_string)
KELVO_JSON_ACCESSORS(bool, bool, as_bool)
KELVO_JSON_ACCESSORS(u64, std::uint64_t, as_u64)
KELVO_JSON_ACCESSORS(u32, std::uint32_t, as_u32)
KELVO_JSON_ACCESSORS(u16, std::uint16_t, as_u16)
KELVO_JSON_ACCESSORS(u8, std::uint8_t, as_u8)
KELVO_JSON_ACCESSORS(i64, std::int64_t, as_i64)
KELVO_JSON_ACCESSORS(number, double, as_number)
KELVO_JSON_ACCESSORS(array, std::vector<Value>, as_array)
KELVO_JSON_ACCESSORS(string_array, std::vector<std::string>, as_string_array)
KELVO_JSON_ACCESSORS(map, Members, as_map)
KELVO_JSON_REQUIRED_OPTIONAL(record, Record, as_record)

#undef KELVO_JSON_ACCESSORS
#undef KELVO_JSON_REQUIRED_OPTIONAL

// ---- Writers ----------------------------------------------------------------

std::string to_compact(const Json& value) { return value.dump(-1, ' ', false, Json::error_handler_t::replace); }
std::string to_pretty(const Json& value) { return value.dump(2, ' ', false, Json::error_handler_t::replace); }

}  // namespace kelvo::json
