#include "core/json.hpp"

#include <algorithm>
#include <limits>
#include <string>
#include <type_traits>
#include <unordered_map>
#include <unordered_set>

#include <fmt/format.h>
#include <simdjson.h>

#include "core/fs.hpp"
#include "core/text.hpp"

namespace kelvo::json {

// The parsed tree plus, for every object that had a repeated member name, the
// names that were repeated. Objects are recognised by the address of their
// member table, which never moves once the tree is complete.
struct Document::Impl {
  Json root;
  std::unordered_map<const Json::object_t*, std::vector<std::string>> duplicates;
};

namespace {

using DocPtr = std::shared_ptr<const Document::Impl>;

// Objects up to this many members are searched in place for a repeated name;
// larger ones get a hash set so a huge object stays linear.
constexpr std::size_t kLinearKeyLimit = 32;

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

std::string where(const std::string& pointer) {
  if (pointer.empty()) return "The JSON document";
  return fmt::format("The JSON value at {}", pointer);
}

std::string describe(const Json& j) {
  switch (j.type()) {
    case Json::value_t::null: return "null";
    case Json::value_t::boolean: return "a boolean";
    case Json::value_t::string: return "a string";
    case Json::value_t::object: return "an object";
    case Json::value_t::array: return "an array";
    case Json::value_t::number_unsigned: return "an unsigned integer";
    case Json::value_t::number_integer: return "an integer with a minus sign";
    case Json::value_t::number_float: return "a number with a fraction or exponent";
    case Json::value_t::binary: return "binary data";
    case Json::value_t::discarded: return "nothing";
  }
  return "an unknown value";
}

std::unexpected<Error> type_error(const std::string& pointer, std::string_view expected, const Json& found) {
  return fail(fmt::format("{} must be {}, not {}.", where(pointer), expected, describe(found)));
}

// Builds an ordered DOM from SAX events, enforcing the depth cap and noting
// repeated member names per object. While building, an object is known by its
// path of member and element positions (containers still grow and move their
// elements, so addresses are not yet stable); once the tree is complete the
// paths are turned into the addresses of the objects' member tables.
class DomBuilder {
 public:
  using number_integer_t = Json::number_integer_t;
  using number_unsigned_t = Json::number_unsigned_t;
  using number_float_t = Json::number_float_t;
  using string_t = Json::string_t;
  using binary_t = Json::binary_t;

  DomBuilder(Document::Impl& impl, std::size_t max_depth) : impl_(impl), max_depth_(max_depth) {}

  bool null() { return put(Json(nullptr)); }
  bool boolean(bool v) { return put(Json(v)); }
  bool number_integer(number_integer_t v) { return put(Json(v)); }
  bool number_unsigned(number_unsigned_t v) { return put(Json(v)); }
  bool number_float(number_float_t v, const string_t&) { return put(Json(v)); }
  bool string(string_t& v) { return put(Json(std::move(v))); }
  bool binary(binary_t&) {
    error_ = "The JSON text holds binary data, which JSON text cannot carry.";
    return false;
  }

  bool start_object(std::size_t) {
    if (!enter()) return false;
    Json* node = place(Json(Json::value_t::object));
    stack_.push_back(Frame{node, {}, nullptr, 0});
    return true;
  }
  bool key(string_t& k) {
    Frame& f = stack_.back();
    auto& members = f.members;
    bool repeated = false;
    if (f.big) {
      repeated = !f.big->insert(k).second;
    } else if (members.size() < kLinearKeyLimit) {
      repeated = std::any_of(members.begin(), members.end(), [&](const auto& m) { return m.first == k; });
    } else {
      f.big = std::make_unique<std::unordered_set<std::string>>();
      for (const auto& m : members) f.big->insert(m.first);
      repeated = !f.big->insert(k).second;
    }
    if (repeated) {
      auto it = std::find_if(members.begin(), members.end(), [&](const auto& m) { return m.first == k; });
      f.index = static_cast<std::size_t>(it - members.begin());
      note_duplicate(k);
      slot_ = &it->second;  // the later value replaces the earlier one
    } else {
      f.index = members.size();
      members.emplace_back(std::move(k), nullptr);
      slot_ = &members.back().second;
    }
    return true;
  }
  bool end_object() {
    // The object's table is allocated once at its final size and its members
    // moved in, so no member is ever copied.
    Frame& f = stack_.back();
    auto& table = *f.node->get_ptr<Json::object_t*>();
    table.reserve(f.members.size());
    for (auto& m : f.members) table.emplace_back(std::move(m.first), std::move(m.second));
    stack_.pop_back();
    --depth_;
    return true;
  }
  bool start_array(std::size_t) {
    if (!enter()) return false;
    Json* node = place(Json(Json::value_t::array));
    stack_.push_back(Frame{node, {}, nullptr, 0});
    return true;
  }
  bool end_array() {
    stack_.pop_back();
    --depth_;
    return true;
  }

  bool parse_error(std::size_t position, const std::string&, const nlohmann::json::exception& ex) {
    if (error_.empty()) {
      std::string what = ex.what();
      // Drop the library's "[json.exception.parse_error.101] " tag.
      if (auto close = what.find("] "); what.starts_with("[json.exception") && close != std::string::npos)
        what.erase(0, close + 2);
      error_ = fmt::format("The JSON text is not valid: {}.", what);
    }
    return false;
  }

  // Called once the tree is complete and will no longer change.
  void finish() {
    for (auto& [path, names] : pending_) {
      const Json* node = &impl_.root;
      for (std::size_t idx : path) {
        if (node->is_object())
          node = &(node->get_ptr<const Json::object_t*>()->begin() + static_cast<std::ptrdiff_t>(idx))->second;
        else
          node = &(*node->get_ptr<const Json::array_t*>())[idx];
      }
      impl_.duplicates[node->get_ptr<const Json::object_t*>()] = std::move(names);
    }
    pending_.clear();
  }

  const std::string& error() const { return error_; }

 private:
  // An open object's members are collected here rather than in its table:
  // the table's member pair has a const name, so it cannot be moved without a
  // possible throw and every growth of the table would deep-copy each member
  // (quadratic on an object of many large members). This pair moves freely.
  using Member = std::pair<std::string, Json>;
  static_assert(std::is_nothrow_move_constructible_v<Member>);
  struct Frame {
    Json* node;
    std::vector<Member> members;  // objects only, until the object closes
    std::unique_ptr<std::unordered_set<std::string>> big;
    std::size_t index;  // position of the child being filled in
  };
  using Path = std::vector<std::size_t>;

  void note_duplicate(const std::string& k) {
    Path object_path;
    for (std::size_t i = 0; i + 1 < stack_.size(); ++i) object_path.push_back(stack_[i].index);
    // The earlier value is replaced: duplicates noted inside it are gone.
    Path replaced = object_path;
    replaced.push_back(stack_.back().index);
    std::erase_if(pending_, [&](const auto& entry) {
      return entry.first.size() >= replaced.size() && std::equal(replaced.begin(), replaced.end(), entry.first.begin());
    });
    for (auto& [path, names] : pending_) {
      if (path == object_path) {
        if (std::find(names.begin(), names.end(), k) == names.end()) names.push_back(k);
        return;
      }
    }
    pending_.emplace_back(std::move(object_path), std::vector<std::string>{k});
  }

  bool enter() {
    if (++depth_ > max_depth_) {
      error_ = fmt::format("The JSON text is nested deeper than {} levels.", max_depth_);
      return false;
    }
    return true;
  }

  Json* place(Json&& v) {
    if (stack_.empty()) {
      impl_.root = std::move(v);
      return &impl_.root;
    }
    Frame& top = stack_.back();
    if (top.node->is_array()) {
      auto& elements = *top.node->get_ptr<Json::array_t*>();
      top.index = elements.size();
      elements.push_back(std::move(v));
      return &elements.back();
    }
    *slot_ = std::move(v);
    return slot_;
  }

  bool put(Json&& v) {
    place(std::move(v));
    return true;
  }

  Document::Impl& impl_;
  std::size_t max_depth_;
  std::size_t depth_ = 0;
  std::vector<Frame> stack_;
  std::vector<std::pair<Path, std::vector<std::string>>> pending_;
  Json* slot_ = nullptr;
  std::string error_;
};

// The exact reader: decides every text the fast reader leaves, and words its
// errors.
Result<Document> parse_sax(std::string_view text, Limits limits) {
  auto impl = std::make_shared<Document::Impl>();
  DomBuilder builder(*impl, limits.max_depth);
  bool ok = false;
  try {
    ok = Json::sax_parse(text.begin(), text.end(), &builder, nlohmann::detail::input_format_t::json, true, false);
  } catch (const std::exception& ex) {
    return fail(fmt::format("The JSON text could not be read: {}.", ex.what()));
  }
  if (!ok) {
    if (!builder.error().empty()) return fail(builder.error());
    return fail("The JSON text is not valid.");
  }
  builder.finish();
  return Document(std::move(impl));
}

// The fast reader: simdjson validates the text (structure, UTF-8, numbers)
// and the tree is then built from its tape with exact sizes, noting repeated
// names and enforcing the depth cap. Where it cannot give the same answer as
// the exact reader, it declines and the exact reader runs: any text it
// refuses (so errors keep their wording), integers past 64 bits (read as
// numbers with a fraction), and a "-0" literal, which its tape cannot tell
// from 0.
class FastBuilder {
 public:
  FastBuilder(Document::Impl& impl, std::size_t max_depth) : impl_(impl), max_depth_(max_depth) {}

  bool build(simdjson::dom::element root) { return convert(root, impl_.root, 0); }

 private:
  bool convert(simdjson::dom::element e, Json& out, std::size_t depth) {
    using T = simdjson::dom::element_type;
    switch (e.type()) {
      case T::OBJECT: {
        if (depth + 1 > max_depth_) return false;
        simdjson::dom::object obj = e.get_object().value_unsafe();
        out = Json(Json::value_t::object);
        auto& table = *out.get_ptr<Json::object_t*>();
        table.reserve(obj.size());
        std::unique_ptr<std::unordered_set<std::string_view>> big;
        std::vector<std::string> repeated;
        for (auto field : obj) {
          std::string_view k = field.key;
          Json* dup = nullptr;
          if (big) {
            if (!big->insert(k).second) dup = find_member(table, k);
          } else if (table.size() < kLinearKeyLimit) {
            dup = find_member(table, k);
          } else {
            big = std::make_unique<std::unordered_set<std::string_view>>();
            for (const auto& m : table) big->insert(m.first);
            if (!big->insert(k).second) dup = find_member(table, k);
          }
          if (dup != nullptr) {
            // The later value replaces the earlier one, and with it any
            // repeated names noted inside it.
            forget_marks(*dup);
            if (std::find(repeated.begin(), repeated.end(), k) == repeated.end()) repeated.emplace_back(k);
            if (!convert(field.value, *dup, depth + 1)) return false;
          } else {
            table.emplace_back(std::string(k), nullptr);
            if (!convert(field.value, table.back().second, depth + 1)) return false;
          }
        }
        if (!repeated.empty()) impl_.duplicates[&table] = std::move(repeated);
        return true;
      }
      case T::ARRAY: {
        if (depth + 1 > max_depth_) return false;
        simdjson::dom::array arr = e.get_array().value_unsafe();
        out = Json(Json::value_t::array);
        auto& elements = *out.get_ptr<Json::array_t*>();
        elements.reserve(arr.size());
        for (auto child : arr) {
          elements.emplace_back();
          if (!convert(child, elements.back(), depth + 1)) return false;
        }
        return true;
      }
      case T::STRING: out = Json(std::string(e.get_string().value_unsafe())); return true;
      case T::INT64: {
        auto v = e.get_int64().value_unsafe();
        if (v >= 0)
          out = Json(static_cast<std::uint64_t>(v));
        else
          out = Json(v);
        return true;
      }
      case T::UINT64: out = Json(e.get_uint64().value_unsafe()); return true;
      case T::DOUBLE: out = Json(e.get_double().value_unsafe()); return true;
      case T::BOOL: out = Json(e.get_bool().value_unsafe()); return true;
      case T::NULL_VALUE: out = Json(nullptr); return true;
    }
    return false;
  }

  static Json* find_member(Json::object_t& table, std::string_view k) {
    for (auto& m : table)
      if (m.first == k) return &m.second;
    return nullptr;
  }

  void forget_marks(const Json& j) {
    if (impl_.duplicates.empty()) return;
    if (j.is_object()) {
      impl_.duplicates.erase(j.get_ptr<const Json::object_t*>());
      for (const auto& m : *j.get_ptr<const Json::object_t*>()) forget_marks(m.second);
    } else if (j.is_array()) {
      for (const auto& e : *j.get_ptr<const Json::array_t*>()) forget_marks(e);
    }
  }

  Document::Impl& impl_;
  std::size_t max_depth_;
};

// A number literal "-0" (not "-0.5", "-0e1"): the one number the fast reader
// would read differently. A "-0" inside a string only costs the fast path.
bool has_negative_zero(std::string_view text) {
  for (std::size_t at = text.find("-0"); at != std::string_view::npos; at = text.find("-0", at + 2)) {
    char next = at + 2 < text.size() ? text[at + 2] : ' ';
    if (!(next >= '0' && next <= '9') && next != '.' && next != 'e' && next != 'E') return true;
  }
  return false;
}

std::optional<Document> parse_fast(std::string_view text, Limits limits) {
  if (has_negative_zero(text)) return std::nullopt;
  // One parser per thread: it keeps its buffers between documents.
  thread_local simdjson::dom::parser parser;
  simdjson::padded_string padded(text);
  simdjson::dom::element root;
  if (parser.parse(padded).get(root) != simdjson::SUCCESS) return std::nullopt;
  auto impl = std::make_shared<Document::Impl>();
  FastBuilder builder(*impl, limits.max_depth);
  if (!builder.build(root)) return std::nullopt;
  return Document(std::move(impl));
}

Result<Document> parse_impl(std::string_view text, Limits limits) {
  if (text.size() > limits.max_bytes)
    return fail(fmt::format("The JSON text is {} bytes, more than the {} allowed.", text.size(), limits.max_bytes));
  // Readers may skip a byte-order mark silently; JSON text must not carry one.
  if (text.starts_with("\xEF\xBB\xBF")) return fail("The JSON text starts with a byte-order mark, which is not allowed.");
  if (auto doc = parse_fast(text, limits)) return std::move(*doc);
  return parse_sax(text, limits);
}

bool is_unsigned(const Json& j) { return j.type() == Json::value_t::number_unsigned; }

template <class T>
Result<T> unsigned_in_range(const Json& j, const std::string& pointer) {
  if (!is_unsigned(j)) return type_error(pointer, "an unsigned integer (no sign, fraction or exponent)", j);
  auto v = j.get<std::uint64_t>();
  if (v > std::numeric_limits<T>::max())
    return fail(fmt::format("{} is {}, more than the largest allowed, {}.", where(pointer), v,
                            static_cast<std::uint64_t>(std::numeric_limits<T>::max())));
  return static_cast<T>(v);
}

}  // namespace

// ---- Document ---------------------------------------------------------------

Value Document::root() const { return Value(impl_, &impl_->root, ""); }
const Json& Document::json() const { return impl_->root; }

Result<Document> parse(std::string_view text, Limits limits) { return parse_impl(text, limits); }

Result<Document> parse_file(const std::filesystem::path& path, Limits limits) {
  auto bytes = kelvo::fs::read_capped(path, limits.max_bytes);
  if (!bytes.has_value()) return fail(kelvo::fs::describe_read_error(path, bytes.error()));
  auto doc = parse_impl(*bytes, limits);
  if (!doc.has_value())
    return fail(fmt::format("The file \"{}\" could not be read as JSON. {}", path.string(), doc.error().message));
  return doc;
}

// ---- Value ------------------------------------------------------------------

Result<std::string> Value::as_string() const {
  if (!node_->is_string()) return type_error(pointer_, "a string", *node_);
  return node_->get_ref<const std::string&>();
}

Result<bool> Value::as_bool() const {
  if (!node_->is_boolean()) return type_error(pointer_, "a boolean", *node_);
  return node_->get<bool>();
}

Result<std::uint64_t> Value::as_u64() const { return unsigned_in_range<std::uint64_t>(*node_, pointer_); }
Result<std::uint32_t> Value::as_u32() const { return unsigned_in_range<std::uint32_t>(*node_, pointer_); }
Result<std::uint16_t> Value::as_u16() const { return unsigned_in_range<std::uint16_t>(*node_, pointer_); }
Result<std::uint8_t> Value::as_u8() const { return unsigned_in_range<std::uint8_t>(*node_, pointer_); }

Result<std::int64_t> Value::as_i64() const {
  if (node_->type() == Json::value_t::number_integer) return node_->get<std::int64_t>();
  if (is_unsigned(*node_)) {
    auto v = node_->get<std::uint64_t>();
    if (v > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()))
      return fail(fmt::format("{} is {}, too large for a signed 64-bit integer.", where(pointer_), v));
    return static_cast<std::int64_t>(v);
  }
  return type_error(pointer_, "an integer (no fraction or exponent)", *node_);
}

Result<double> Value::as_number() const {
  if (!node_->is_number()) return type_error(pointer_, "a number", *node_);
  return node_->get<double>();
}

std::vector<std::string> Value::repeated_names() const {
  if (!node_->is_object() || doc_->duplicates.empty()) return {};
  auto it = doc_->duplicates.find(node_->get_ptr<const Json::object_t*>());
  return it == doc_->duplicates.end() ? std::vector<std::string>{} : it->second;
}

Result<Record> Value::as_record() const {
  if (!node_->is_object()) return type_error(pointer_, "an object", *node_);
  if (!doc_->duplicates.empty()) {
    auto it = doc_->duplicates.find(node_->get_ptr<const Json::object_t*>());
    if (it != doc_->duplicates.end()) {
      std::string names;
      for (std::size_t i = 0; i < it->second.size(); ++i) {
        if (i) names += ", ";
        names += "\"" + text::shorten_for_quote(it->second[i], 64) + "\"";
      }
      return fail(fmt::format("{} has the member {} more than once.", where(pointer_), names));
    }
  }
  return Record(doc_, node_, pointer_);
}

Result<Record> Value::as_record_of(std::initializer_list<std::string_view> fields) const {
  if (!node_->is_object()) return type_error(pointer_, "an object", *node_);
  for (const auto& name : repeated_names())
    if (std::find(fields.begin(), fields.end(), std::string_view(name)) != fields.end())
      return fail(fmt::format("{} has the member \"{}\" more than once.", where(pointer_),
                              text::shorten_for_quote(name, 64)));
  return Record(doc_, node_, pointer_);
}

Result<Record> Value::as_record_or_array(std::span<const std::string_view> fields) const {
  if (node_->is_object()) return as_record();
  if (!node_->is_array()) return type_error(pointer_, "an object or an array", *node_);
  if (node_->size() > fields.size())
    return fail(fmt::format("{} has {} elements, more than the {} fields of the record.", where(pointer_),
                            node_->size(), fields.size()));
  std::vector<std::string> names(fields.begin(), fields.end());
  return Record(doc_, node_, pointer_, std::move(names));
}

Result<std::vector<Value>> Value::as_array() const {
  if (!node_->is_array()) return type_error(pointer_, "an array", *node_);
  std::vector<Value> out;
  out.reserve(node_->size());
  std::size_t i = 0;
  for (const auto& e : *node_) out.emplace_back(doc_, &e, pointer_ + "/" + std::to_string(i++));
  return out;
}

Result<std::vector<std::string>> Value::as_string_array() const {
  if (!node_->is_array()) return type_error(pointer_, "an array of strings", *node_);
  std::vector<std::string> out;
  out.reserve(node_->size());
  std::size_t i = 0;
  for (const auto& e : *node_) {
    if (!e.is_string()) return type_error(pointer_ + "/" + std::to_string(i), "a string", e);
    out.push_back(e.get_ref<const std::string&>());
    ++i;
  }
  return out;
}

Result<std::vector<std::pair<std::string, Value>>> Value::as_map() const {
  if (!node_->is_object()) return type_error(pointer_, "an object", *node_);
  std::vector<std::pair<std::string, Value>> out;
  out.reserve(node_->size());
  for (const auto& [k, v] : node_->items())
    out.emplace_back(k, Value(doc_, &v, pointer_ + "/" + escape_pointer_token(k)));
  return out;
}

// ---- Record -----------------------------------------------------------------

Record::Record(std::shared_ptr<const Document::Impl> doc, const Json* object, std::string pointer,
               std::vector<std::string> array_fields)
    : doc_(std::move(doc)), object_(object), pointer_(std::move(pointer)), array_fields_(std::move(array_fields)) {}

const Json* Record::find(std::string_view key) const {
  if (object_->is_array()) {
    for (std::size_t i = 0; i < array_fields_.size(); ++i) {
      if (array_fields_[i] == key) return i < object_->size() ? &(*object_)[i] : nullptr;
    }
    return nullptr;
  }
  const auto& members = *object_->get_ptr<const Json::object_t*>();
  for (const auto& m : members)
    if (m.first == key) return &m.second;
  return nullptr;
}

std::string Record::member_pointer(std::string_view key) const {
  if (object_->is_array()) {
    for (std::size_t i = 0; i < array_fields_.size(); ++i)
      if (array_fields_[i] == key) return pointer_ + "/" + std::to_string(i);
  }
  return pointer_ + "/" + escape_pointer_token(key);
}

bool Record::has(std::string_view key) const {
  const Json* j = find(key);
  return j != nullptr && !j->is_null();
}

bool Record::contains(std::string_view key) const { return find(key) != nullptr; }

std::optional<std::string> Record::loose_string(std::string_view key) const {
  const Json* j = find(key);
  if (j == nullptr || !j->is_string()) return std::nullopt;
  return j->get<std::string>();
}

Result<Value> Record::req(std::string_view key) const {
  const Json* j = find(key);
  if (j == nullptr) {
    if (object_->is_array())
      return fail(fmt::format("The JSON value at {} is required but missing (the field \"{}\").", member_pointer(key), key));
    return fail(fmt::format("The JSON member {} is required but missing.", member_pointer(key)));
  }
  return Value(doc_, j, member_pointer(key));
}

std::optional<Value> Record::opt(std::string_view key) const {
  const Json* j = find(key);
  if (j == nullptr || j->is_null()) return std::nullopt;
  return Value(doc_, j, member_pointer(key));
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
