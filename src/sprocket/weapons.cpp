/*
 * Turns a parsed blueprint into its list of weapons. Two recursive walks record cannon parts, crew
 * seats and cannon instances as Nodes, each with its own ids and the ids it refers to. The
 * instances are then joined into components, through which the parts are gathered into groups.
 * Last, each group is matched with its seats and becomes one SprocketWeapon with fields, id, name
 * and operator. Nodes point into the document, so it must stay alive and unchanged until the
 * weapons are built; the weapons own their text.
 */
#include "sprocket/weapons.hpp"

#include <algorithm>
#include <array>
#include <set>
#include <unordered_map>

#include "core/text.hpp"

namespace kelvo::sprocket {

namespace {

using TextSet = std::set<std::string>;

// One recognised object of the document.
struct Node {
  std::string pointer;
  // Stays unset for cannon instances, which serve only to link texts.
  std::optional<std::string> name;
  const json::Json* object = nullptr;
  // Texts of the id and vuid members directly on the object. The set is sorted by bytes, so its
  // first element is the smallest text.
  TextSet ids;
  // Texts found below reference keys at any depth inside the object.
  TextSet refs;
};

// The caller must have checked is_object(): get_ptr gives null for any other type, and the result
// is dereferenced here.
const json::Json::object_t& members_of(const json::Json& object) { return *object.get_ptr<const json::Json::object_t*>(); }

// Takes every number and string at any depth below `value`, whatever its key, because the caller
// has already accepted the key above it.
void collect_scalar_ids(const json::Json& value, TextSet& out) {
  if (value.is_structured()) {
    if (value.is_object()) {
      for (const auto& member : members_of(value)) collect_scalar_ids(member.second, out);
    } else {
      for (const auto& element : value) collect_scalar_ids(element, out);
    }
    return;
  }
  auto text = blueprint_id_text(value);
  if (!text) return;
  const std::string lower = text::ascii_lower(*text);
  // Placeholders for "no reference" are dropped, since otherwise all objects holding 0 or "None"
  // would be linked with each other. The test ignores case, but kept texts keep theirs.
  if (lower == "0" || lower == "-1" || lower == "none" || lower == "null") return;
  out.insert(std::move(*text));
}

// Looks for reference keys at any depth. {"weaponIds": [4, 0], "mount": {"gunId": 7}} gives "4"
// and "7": both keys pass is_reference_key once normalised, and the 0 is dropped as a placeholder.
void collect_reference_ids(const json::Json& value, TextSet& out) {
  if (value.is_array()) {
    for (const auto& element : value) collect_reference_ids(element, out);
  } else if (value.is_object()) {
    for (const auto& [key, member] : members_of(value)) {
      if (is_reference_key(normalize_blueprint_key(key))) collect_scalar_ids(member, out);
      // The search goes on below a reference key too; texts met twice are merged by the set.
      collect_reference_ids(member, out);
    }
  }
}

TextSet reference_ids(const json::Json& value) {
  TextSet out;
  collect_reference_ids(value, out);
  return out;
}

// Searches depth first, testing an object's own keys before its members. `depth` counts levels
// including `value` itself, and an array uses one up: 2 reaches an object and its direct members,
// but not objects in an array below it.
std::optional<std::string> find_display_name(const json::Json& value, std::span<const std::string_view> wanted,
                                             int depth) {
  if (depth == 0) return std::nullopt;
  if (value.is_array()) {
    for (const auto& element : value)
      if (auto found = find_display_name(element, wanted, depth - 1)) return found;
    return std::nullopt;
  }
  if (!value.is_object()) return std::nullopt;
  const auto& members = members_of(value);
  // The order of `wanted` is the priority, not the order in the document. A blank or non-string
  // member passes the turn to the next key: {"label": "Main", "name": " "} gives "Main".
  for (auto want : wanted) {
    for (const auto& [key, member] : members) {
      if (!text::ascii_iequals(key, want)) continue;
      if (member.is_string()) {
        const auto trimmed = text::trim(member.get_ref<const std::string&>());
        if (!trimmed.empty()) return std::string(trimmed);
      }
      break;  // only the first member of that name counts
    }
  }
  for (const auto& member : members)
    if (auto found = find_display_name(member.second, wanted, depth - 1)) return found;
  return std::nullopt;
}

constexpr std::array<std::string_view, 4> kNameKeys = {"name", "label", "displayName", "description"};
// Without "description", so an enclosing object's description is not handed down as the name of a
// part or seat.
constexpr std::array<std::string_view, 3> kInheritedNameKeys = {"name", "label", "displayName"};
// Compared with normalised keys, so entries must be lower case without separators: "loadTime" and
// "load_time" both match "loadtime".
constexpr std::array<std::string_view, 9> kCannonKeys = {"caliber",    "loadtime",     "firerate",
                                                         "reloadtime", "rateoffire",   "reloadspeed",
                                                         "breechlength", "barrellength", "timebetweenshots"};

// Looks at direct members only, so the id of a nested object is not taken for this one's. `a` and
// `b` must be normalised; if both are present, both values are kept.
TextSet own_ids(const json::Json& object, std::string_view a, std::string_view b) {
  TextSet out;
  for (const auto& [key, member] : members_of(object)) {
    const std::string normalized = normalize_blueprint_key(key);
    if (normalized != a && normalized != b) continue;
    if (auto text = blueprint_id_text(member)) out.insert(std::move(*text));
  }
  return out;
}

struct Walk {
  std::vector<Node> parts;
  std::vector<Node> seats;
  std::vector<Node> instances;
  bool too_many = false;
};

// `pointer` is one buffer shared by the whole recursion: each level appends a token and cuts back
// to `base` after the call. in_cannon and in_seat say that an enclosing object was already
// recorded as that kind, so a breech inside a cannon is no second part, while a seat inside a
// cannon is still recorded.
void collect_cannons_and_seats(const json::Json& value, std::string& pointer, bool in_cannon, bool in_seat,
                               const std::optional<std::string>& inherited, Walk& walk) {
  if (walk.too_many) return;
  const std::size_t base = pointer.size();
  if (value.is_array()) {
    std::size_t i = 0;
    for (const auto& element : value) {
      pointer += '/';
      pointer += std::to_string(i++);
      collect_cannons_and_seats(element, pointer, in_cannon, in_seat, inherited, walk);
      pointer.resize(base);
    }
    return;
  }
  if (!value.is_object()) return;
  const auto& members = members_of(value);
  std::string type;
  for (const auto& [key, member] : members) {
    if (!text::ascii_iequals(key, "type")) continue;
    if (member.is_string()) type = normalize_blueprint_key(member.get_ref<const std::string&>());
    break;
  }
  bool cannon = false;
  if (!in_cannon) {
    // "gun" must be the whole type, so that a type such as "gunner" does not count as a cannon;
    // the other words may stand anywhere in it.
    cannon = type.find("cannon") != std::string::npos || type.find("breech") != std::string::npos || type == "gun" ||
             type.find("shellslot") != std::string::npos;
    for (const auto& member : members) {
      if (cannon) break;
      const std::string normalized = normalize_blueprint_key(member.first);
      cannon = std::find(kCannonKeys.begin(), kCannonKeys.end(), normalized) != kCannonKeys.end();
    }
  }
  bool seat = false;
  if (!in_seat) {
    seat = type.find("crewseat") != std::string::npos;
    if (!seat) {
      bool efficiency = false, operated = false;
      for (const auto& member : members) {
        efficiency = efficiency || text::ascii_iequals(member.first, "baseefficiency");
        operated = operated || text::ascii_iequals(member.first, "operatedBehaviours");
      }
      // One of the two keys alone is not enough to make a seat.
      seat = efficiency && operated;
    }
  }
  if (cannon || seat) {
    Node node;
    node.pointer = pointer;
    node.object = &value;
    node.ids = own_ids(value, "id", "vuid");
    node.refs = reference_ids(value);
    node.name = find_display_name(value, kNameKeys, 3);
    if (!node.name) node.name = inherited;
    // An object that is both kinds is copied here, because the node is still needed for the move
    // into the parts below.
    if (cannon && seat) walk.seats.push_back(node);
    else if (seat) walk.seats.push_back(std::move(node));
    if (cannon) walk.parts.push_back(std::move(node));
    // The part after the permitted 10,000 sets the flag, which makes every pending call of the
    // walk return early; the caller then refuses the whole blueprint.
    if (walk.parts.size() > kMaxCannonNodes) {
      walk.too_many = true;
      return;
    }
  }
  // Depth 2 lets a name held by a direct member reach its siblings: in {"gun": {"caliber": 75},
  // "info": {"name": "Main"}} the gun has no name of its own and inherits "Main". A name found
  // here replaces the one from further out.
  std::optional<std::string> passed = find_display_name(value, kInheritedNameKeys, 2);
  if (!passed) passed = inherited;
  for (const auto& [key, member] : members) {
    pointer += '/';
    pointer += escape_pointer_token(key);
    collect_cannons_and_seats(member, pointer, in_cannon || cannon, in_seat || seat, passed, walk);
    pointer.resize(base);
  }
}

// Records objects with one of two blueprint keys. Unlike the cannon walk it has no nesting flag,
// so an instance inside another is recorded as well. Both keys also pass is_reference_key, which
// puts the blueprint's id among the refs and ties it to the instance's own ids.
void collect_cannon_instances(const json::Json& value, std::string& pointer, Walk& walk) {
  if (walk.too_many) return;
  const std::size_t base = pointer.size();
  if (value.is_array()) {
    std::size_t i = 0;
    for (const auto& element : value) {
      pointer += '/';
      pointer += std::to_string(i++);
      collect_cannon_instances(element, pointer, walk);
      pointer.resize(base);
    }
    return;
  }
  if (!value.is_object()) return;
  const auto& members = members_of(value);
  for (const auto& member : members) {
    const std::string normalized = normalize_blueprint_key(member.first);
    if (normalized != "cannoninstanceblueprintvuid" && normalized != "cannonblueprintvuid") continue;
    Node node;
    node.pointer = pointer;
    node.object = &value;
    node.ids = own_ids(value, "vuid", "id");
    node.refs = reference_ids(value);
    walk.instances.push_back(std::move(node));
    if (walk.instances.size() > kMaxCannonNodes) {
      walk.too_many = true;
      return;
    }
    // One node per object, even when it has both keys.
    break;
  }
  for (const auto& [key, member] : members) {
    pointer += '/';
    pointer += escape_pointer_token(key);
    collect_cannon_instances(member, pointer, walk);
    pointer.resize(base);
  }
}

using TextIndex = std::unordered_map<std::string, std::vector<std::size_t>>;

// The instances joined into components (instances that share a text are
// linked), each with the union of its members' texts, and which component
// holds each text. Expanding a set of texts is then adding the texts of every
// component one of them belongs to: the fixpoint of passing over the
// instances again and again until nothing is added.
struct InstanceComponents {
  std::vector<TextSet> texts;                              // per component
  std::unordered_map<std::string, std::size_t> component;  // text -> component
};

// Union-find over the instances: a text seen again joins its instance to the first holder's tree.
// With instances {A, B}, {C} and {B, C}, the third joins the first through B and the second
// through C, leaving one component with the texts A, B and C.
InstanceComponents join_instances(const std::vector<Node>& instances) {
  std::vector<std::size_t> parent(instances.size());
  for (std::size_t i = 0; i < parent.size(); ++i) parent[i] = i;
  auto find = [&](std::size_t i) {
    while (parent[i] != i) i = parent[i] = parent[parent[i]];
    return i;
  };
  std::unordered_map<std::string, std::size_t> first_holder;
  for (std::size_t i = 0; i < instances.size(); ++i) {
    for (const TextSet* set : {&instances[i].ids, &instances[i].refs}) {
      for (const auto& t : *set) {
        auto [it, fresh] = first_holder.try_emplace(t, i);
        if (!fresh) parent[find(i)] = find(it->second);
      }
    }
  }
  InstanceComponents out;
  // Maps tree roots to dense component numbers. These follow the hash map's order, so nothing may
  // depend on which number a component gets. An instance without texts gets no component.
  std::unordered_map<std::size_t, std::size_t> numbered;
  for (const auto& [t, holder] : first_holder) {
    auto [it, fresh] = numbered.try_emplace(find(holder), out.texts.size());
    if (fresh) out.texts.emplace_back();
    out.component.emplace(t, it->second);
  }
  for (const auto& [t, c] : out.component) out.texts[c].insert(t);
  return out;
}

// A node with the same text in ids and refs is listed twice when both are indexed, so users of the
// index must tolerate repeats.
void index_texts(const std::vector<Node>& nodes, TextIndex& index, bool ids, bool refs) {
  for (std::size_t i = 0; i < nodes.size(); ++i) {
    if (ids)
      for (const auto& t : nodes[i].ids) index[t].push_back(i);
    if (refs)
      for (const auto& t : nodes[i].refs) index[t].push_back(i);
  }
}

// The texts of `seed` expanded through the instance components.
TextSet expand_linked_ids(const TextSet& seed, const InstanceComponents& components) {
  // Starts from the seed itself, so texts that no instance holds are kept. One pass is enough,
  // because a text belongs to exactly one component and adding it cannot lead into another.
  TextSet out = seed;
  std::vector<bool> added(components.texts.size(), false);
  for (const auto& t : seed) {
    auto it = components.component.find(t);
    if (it == components.component.end() || added[it->second]) continue;
    added[it->second] = true;
    out.insert(components.texts[it->second].begin(), components.texts[it->second].end());
  }
  return out;
}

// Groups the parts: each ungrouped part in list order starts a group, grown
// breadth first by every ungrouped part whose texts meet the expanded texts
// of a member, in list order per member. Each text and each component is
// expanded once, since every part holding it joins at that moment.
std::vector<std::vector<std::size_t>> group_parts(const std::vector<Node>& parts,
                                                  const InstanceComponents& components) {
  TextIndex by_text;
  index_texts(parts, by_text, true, true);
  std::vector<bool> grouped(parts.size(), false);
  // Kept across all groups, not reset for each: a text already taken has no ungrouped part left to
  // bring in.
  std::unordered_map<std::string, bool> text_done;
  std::vector<bool> component_done(components.texts.size(), false);
  std::vector<std::vector<std::size_t>> groups;
  for (std::size_t start = 0; start < parts.size(); ++start) {
    if (grouped[start]) continue;
    grouped[start] = true;
    std::vector<std::size_t> group{start};
    // Runs by index because the loop appends to `group`, which may reallocate; `z` refers into
    // `parts` and stays valid.
    for (std::size_t at = 0; at < group.size(); ++at) {
      const Node& z = parts[group[at]];
      std::vector<const std::string*> fresh;
      auto take = [&](const std::string& t) {
        auto [it, added] = text_done.try_emplace(t, true);
        // Pointers to unordered_map keys survive a rehash, so they can be held while more texts
        // are added.
        if (added) fresh.push_back(&it->first);
      };
      for (const TextSet* set : {&z.ids, &z.refs}) {
        for (const auto& t : *set) {
          take(t);
          auto c = components.component.find(t);
          if (c == components.component.end() || component_done[c->second]) continue;
          component_done[c->second] = true;
          for (const auto& u : components.texts[c->second]) take(u);
        }
      }
      std::vector<std::size_t> joining;
      for (const std::string* t : fresh) {
        auto it = by_text.find(*t);
        if (it == by_text.end()) continue;
        for (std::size_t c : it->second)
          if (!grouped[c]) {
            // Marked at once, so a part reached through several fresh texts joins once.
            grouped[c] = true;
            joining.push_back(c);
          }
      }
      // Fresh texts come in text and component order; sorting restores document order, on which
      // the fallback id and ties between names depend.
      std::sort(joining.begin(), joining.end());
      group.insert(group.end(), joining.begin(), joining.end());
    }
    groups.push_back(std::move(group));
  }
  return groups;
}

// A name of separators alone, such as "--", normalises to nothing and is generic. "Cannon 2" is
// not, since "cannon2" is no exact match.
bool is_generic_name(const std::string& name) {
  const std::string n = normalize_blueprint_key(name);
  return n.empty() || n.starts_with("unnamed") || n == "gun" || n == "cannon" || n == "breech";
}

std::optional<std::string> smallest_common(const TextSet& a, const TextSet& b) {
  for (const auto& t : a)
    if (b.count(t) != 0) return t;
  return std::nullopt;
}

}  // namespace

// Numbers and strings give the same kind of text, so an id written as 12 matches a reference
// written as " 12 ". Booleans, null, blank strings, arrays and objects give no id.
std::optional<std::string> blueprint_id_text(const json::Json& value) {
  if (value.is_number()) return json::to_compact(value);
  if (value.is_string()) {
    const auto trimmed = text::trim(value.get_ref<const std::string&>());
    if (trimmed.empty()) return std::nullopt;
    return std::string(trimmed);
  }
  return std::nullopt;
}

bool is_reference_key(std::string_view k) {
  static constexpr std::array<std::string_view, 8> exact = {"cannon",           "breech",
                                                            "shellid",          "sightvuid",
                                                            "barrelvuids",      "operatedbehavior",
                                                            "operatedbehaviours", "cannonbarrelsegment"};
  if (std::find(exact.begin(), exact.end(), k) != exact.end()) return true;
  // Beyond the exact names, a key needs both an id ending and one of the words: "gunid" passes,
  // "vuid" has no word and "gunsight" no id ending. A plain id or vuid is thus an object's own,
  // not a reference.
  if (!k.ends_with("id") && !k.ends_with("ids")) return false;
  static constexpr std::array<std::string_view, 8> words = {"weapon",    "gun",      "cannon",    "breech",
                                                            "behaviour", "behavior", "blueprint", "operator"};
  for (auto w : words)
    if (k.find(w) != std::string_view::npos) return true;
  return false;
}

json::Json to_json(const SprocketWeapon& w) {
  json::Json out = json::Json::object();
  out["id"] = w.id;
  out["name"] = w.name;
  out["operatorName"] = json::text_or_null(w.operatorName);
  out["linkageId"] = json::text_or_null(w.linkageId);
  json::Json fields = json::Json::array();
  for (const auto& f : w.fields) fields.push_back(to_json(f));
  out["fields"] = std::move(fields);
  return out;
}

Result<std::vector<SprocketWeapon>> inspect_blueprint_weapons(const json::Json& document) {
  Walk walk;
  std::string pointer;
  collect_cannons_and_seats(document, pointer, false, false, std::nullopt, walk);
  pointer.clear();
  if (!walk.too_many) collect_cannon_instances(document, pointer, walk);
  if (walk.too_many) return fail(std::string(kUnsupportedFormat));

  const InstanceComponents components = join_instances(walk.instances);
  // Two indexes, because seat references are looked up in the expanded texts but seat ids only in
  // the group's own.
  TextIndex seats_by_ref, seats_by_id;
  index_texts(walk.seats, seats_by_ref, false, true);
  index_texts(walk.seats, seats_by_id, true, false);

  std::vector<SprocketWeapon> weapons;
  const auto groups = group_parts(walk.parts, components);
  for (std::size_t g = 0; g < groups.size(); ++g) {
    const auto& group = groups[g];
    // `u` holds the group's own ids, `m` the ids it refers to; the weapon's id comes from `u`
    // alone.
    TextSet u, m;
    for (std::size_t p : group) {
      u.insert(walk.parts[p].ids.begin(), walk.parts[p].ids.end());
      m.insert(walk.parts[p].refs.begin(), walk.parts[p].refs.end());
    }
    TextSet um = u;
    um.insert(m.begin(), m.end());
    // If the group has "B1" and an instance holds "B1" and "I9", then `r` holds both, and a seat
    // that refers only to "I9" is linked.
    const TextSet r = expand_linked_ids(um, components);

    // A seat is linked when its references meet R, or when it touches a part
    // of the group: its texts meet the group's own (its references already
    // count through R, so its ids are what is left to look at).
    std::vector<std::size_t> linked;
    for (const auto& t : r)
      if (auto it = seats_by_ref.find(t); it != seats_by_ref.end()) linked.insert(linked.end(), it->second.begin(), it->second.end());
    for (const auto& t : um)
      if (auto it = seats_by_id.find(t); it != seats_by_id.end()) linked.insert(linked.end(), it->second.begin(), it->second.end());
    // A seat can be found through several texts. Sorting also restores document order, which
    // decides whose name and linkage come first.
    std::sort(linked.begin(), linked.end());
    linked.erase(std::unique(linked.begin(), linked.end()), linked.end());

    SprocketWeapon weapon;
    for (std::size_t p : group) {
      std::vector<SprocketBlueprintValue> values;
      // Passing the part's own pointer makes the field pointers absolute, as an edit needs them to
      // be.
      collect_blueprint_values(*walk.parts[p].object, walk.parts[p].pointer, values);
      for (auto& v : values)
        if (v.category == "Weapon" || v.category == "Optics") weapon.fields.push_back(std::move(v));
    }
    for (std::size_t s : linked) {
      std::vector<SprocketBlueprintValue> values;
      collect_blueprint_values(*walk.seats[s].object, walk.seats[s].pointer, values);
      for (auto& v : values) {
        // A slash inside a key is escaped as "~1", so the last slash starts the last key.
        const auto slash = v.pointer.rfind('/');
        if (normalize_blueprint_key(std::string_view(v.pointer).substr(slash + 1)) != "baseefficiency") continue;
        // Only the label and category shown change; the pointer still leads to the seat's own
        // number.
        v.label = "Reload / firing-speed multiplier";
        v.category = "Operator";
        weapon.fields.push_back(std::move(v));
        break;
      }
    }
    std::stable_sort(weapon.fields.begin(), weapon.fields.end(), [](const auto& a, const auto& b) {
      if (a.category != b.category) return a.category < b.category;
      return a.label < b.label;
    });
    auto last = std::unique(weapon.fields.begin(), weapon.fields.end(),
                            [](const auto& a, const auto& b) { return a.pointer == b.pointer; });
    weapon.fields.erase(last, weapon.fields.end());

    // Smallest by bytes, so "10" comes before "9". Parts sharing a text are in one group, so two
    // weapons cannot take the same id from their sets.
    weapon.id = u.empty() ? walk.parts[group.front()].pointer : *u.begin();
    std::optional<std::string> name;
    for (std::size_t p : group) {
      const auto& candidate = walk.parts[p].name;
      if (!candidate) continue;
      if (!name) {
        name = candidate;
        continue;
      }
      const bool generic = is_generic_name(*candidate), current_generic = is_generic_name(*name);
      // A specific name beats a generic one, then the shorter wins, and a tie keeps the earlier:
      // "Cannon", "Main 75mm", "Main 75mm breech" ends as "Main 75mm".
      if ((current_generic && !generic) || (generic == current_generic && candidate->size() < name->size()))
        name = candidate;
    }
    // The number is the group's place before the sort by name, counting named groups too.
    weapon.name = name ? *name : "Cannon " + std::to_string(g + 1);
    // A seat linked only by its id may share no reference with `r`, so later seats are tried;
    // linkageId can stay unset.
    for (std::size_t s : linked) {
      if (auto link = smallest_common(walk.seats[s].refs, r)) {
        weapon.linkageId = link;
        break;
      }
    }
    if (!linked.empty()) {
      // The first seat with a name wins, which need not be the seat that gave linkageId.
      for (std::size_t s : linked) {
        if (walk.seats[s].name) {
          weapon.operatorName = walk.seats[s].name;
          break;
        }
      }
      if (!weapon.operatorName) {
        const auto& ids = walk.seats[linked.front()].ids;
        weapon.operatorName = "Crew seat " + (ids.empty() ? std::string("unknown") : *ids.begin());
      }
    }
    weapons.push_back(std::move(weapon));
  }
  std::stable_sort(weapons.begin(), weapons.end(),
                   [](const SprocketWeapon& a, const SprocketWeapon& b) { return a.name < b.name; });
  return weapons;
}

Result<std::vector<SprocketWeapon>> inspect_sprocket_weapons(const AppHandle& app, std::string_view profile_id) {
  // A load error is returned as it is. `blueprint` outlives the inspection, whose nodes point into
  // its document.
  KELVO_ASSIGN_OR_RETURN(auto blueprint, load_blueprint(app, profile_id));
  return inspect_blueprint_weapons(blueprint.document);
}

}  // namespace kelvo::sprocket
