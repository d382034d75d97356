/*
 * Parses Steam's key-value text into a tree of VdfNode and looks up keys in it. parse_vdf hands an
 * unnamed root block to a recursive parser that walks forward through the text, and each block
 * receives its finished nodes in file order. Malformed text fails the parse as a whole, so a
 * caller gets no partial tree. Lookups return pointers into the tree, which therefore has to
 * outlive them.
 */
#include "steam/vdf.hpp"

#include "core/text.hpp"

namespace kelvo::steam {
namespace {

// Blocks nest a handful deep in Steam's files; a deeper text is not Steam's.
constexpr int kMaxDepth = 32;

class Parser {
 public:
  explicit Parser(std::string_view text) : text_(text) {}

  bool parse_block(VdfNode& into, int depth, bool top) {
    // Bounds the recursion, and with it the stack: the top level is depth 0, so 32 nested blocks
    // pass and the 33rd fails the parse.
    if (depth > kMaxDepth) return false;
    while (true) {
      skip_space();
      if (pos_ >= text_.size()) return top;  // the top level ends with the text
      if (text_[pos_] == '}') {
        if (top) return false;
        ++pos_;
        return true;
      }
      std::string key;
      if (!token(key)) return false;
      skip_space();
      if (pos_ >= text_.size()) return false;
      VdfNode node;
      node.key = std::move(key);
      if (text_[pos_] == '{') {
        ++pos_;
        node.is_block = true;
        if (!parse_block(node, depth + 1, false)) return false;
      } else {
        if (!token(node.value)) return false;
        skip_conditional();
      }
      into.children.push_back(std::move(node));
    }
  }

 private:
  void skip_space() {
    while (pos_ < text_.size()) {
      char c = text_[pos_];
      if (text::is_ascii_space(c)) {
        ++pos_;
      } else if (c == '/' && pos_ + 1 < text_.size() && text_[pos_ + 1] == '/') {
        while (pos_ < text_.size() && text_[pos_] != '\n') ++pos_;
      } else {
        return;
      }
    }
  }

  // A "[$WIN32]"-style condition after a value: kept out of the value.
  void skip_conditional() {
    std::size_t save = pos_;
    while (save < text_.size() && (text_[save] == ' ' || text_[save] == '\t')) ++save;
    if (save < text_.size() && text_[save] == '[') {
      auto close = text_.find(']', save);
      auto line_end = text_.find('\n', save);
      // The bracket must close on the same line. On a last line without a line feed `line_end` is
      // npos, the largest value, so the comparison still holds.
      if (close != std::string_view::npos && close < line_end) pos_ = close + 1;
    }
  }

  bool token(std::string& out) {
    if (pos_ >= text_.size()) return false;
    char c = text_[pos_];
    if (c == '{' || c == '}') return false;
    if (c == '"') {
      ++pos_;
      while (pos_ < text_.size()) {
        char d = text_[pos_++];
        if (d == '"') return true;
        if (d == '\\' && pos_ < text_.size()) {
          char e = text_[pos_++];
          switch (e) {
            case 'n': out += '\n'; break;
            case 't': out += '\t'; break;
            case '\\': out += '\\'; break;
            case '"': out += '"'; break;
            // An unknown escape keeps its backslash, so a path written as D:\Games comes through
            // unchanged.
            default:
              out += '\\';
              out += e;
          }
          continue;
        }
        out += d;
      }
      return false;  // unclosed quote
    }
    while (pos_ < text_.size()) {
      char d = text_[pos_];
      // A bare word also ends at a quotation mark or brace, which is left for the next step to
      // read.
      if (text::is_ascii_space(d) || d == '{' || d == '}' || d == '"') break;
      out += d;
      ++pos_;
    }
    return !out.empty();
  }

  // Only a view: the caller's text must stay alive while the parser runs.
  std::string_view text_;
  std::size_t pos_ = 0;
};

}  // namespace

const VdfNode* VdfNode::child(std::string_view name) const {
  // The first match wins when a key is repeated, and ASCII case is ignored.
  for (const auto& c : children)
    if (text::ascii_iequals(c.key, name)) return &c;
  return nullptr;
}

const VdfNode* VdfNode::find(std::initializer_list<std::string_view> keys) const {
  const VdfNode* at = this;
  for (auto key : keys) {
    // A plain value has no children, so a path that leads through one ends in null just like a
    // missing key.
    at = at->child(key);
    if (at == nullptr) return nullptr;
  }
  return at;
}

std::optional<std::string> VdfNode::text(std::string_view name) const {
  const VdfNode* c = child(name);
  // Missing keys and blocks give nothing, while a key with the value "" gives an empty string;
  // callers that need a real name test for that themselves.
  if (c == nullptr || c->is_block) return std::nullopt;
  return c->value;
}

std::optional<VdfNode> parse_vdf(std::string_view text) {
  VdfNode root;
  root.is_block = true;
  Parser parser(text);
  if (!parser.parse_block(root, 0, true)) return std::nullopt;
  return root;
}

}  // namespace kelvo::steam
