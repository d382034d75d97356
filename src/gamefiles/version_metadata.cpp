/*
 * Turns a version metadata document, or a loader launch profile of the same shape, into a
 * VersionMetadata. Control runs from the raw bytes to the root record and then member by member;
 * launch arguments go down through their own readers to the single text or list of texts. The
 * first failing read ends the whole read with its error, so a caller gets a complete result or
 * none. Rules on arguments are only read here, not evaluated.
 */
#include "gamefiles/version_metadata.hpp"

namespace kelvo::gamefiles {

// `multiple` keeps the written form apart from the number of texts: "--demo" and ["--demo"] both
// give one text, but only the second sets it. An empty list is accepted.
Result<ArgumentValue> read_argument_value(const json::Value& value) {
  ArgumentValue out;
  if (value.is_string()) {
    KELVO_ASSIGN_OR_RETURN(auto text, value.as_string());
    out.texts.push_back(std::move(text));
    return out;
  }
  if (value.is_array()) {
    KELVO_ASSIGN_OR_RETURN(out.texts, value.as_string_array());
    out.multiple = true;
    return out;
  }
  // The pointer says where in the document the bad value sits; numbers, objects, booleans and null
  // end here.
  return fail(value.pointer() + ": an argument value must be a text or a list of texts");
}

// `rules` and `value` are both required, since an argument without rules is written as a plain
// text and takes the other branch of read_conditional_argument.
Result<RuledArgument> read_ruled_argument(const json::Record& record) {
  RuledArgument arg;
  KELVO_ASSIGN_OR_RETURN(auto rule_values, record.req_array("rules"));
  KELVO_ASSIGN_OR_RETURN(arg.rules, json::read_each<Rule>(rule_values, json::record_of<Rule>(read_rule)));
  // Taken as a raw value, because its form, text or list, is settled only in read_argument_value.
  KELVO_ASSIGN_OR_RETURN(auto value, record.req("value"));
  KELVO_ASSIGN_OR_RETURN(arg.value, read_argument_value(value));
  return arg;
}

// The JSON type alone picks the variant's alternative: a string becomes a plain text, an object a
// RuledArgument. A bare list is refused here, though it is allowed as the `value` inside an
// object.
Result<ConditionalArgument> read_conditional_argument(const json::Value& value) {
  if (value.is_string()) {
    KELVO_ASSIGN_OR_RETURN(auto text, value.as_string());
    return ConditionalArgument(std::move(text));
  }
  if (value.is_object()) {
    KELVO_ASSIGN_OR_RETURN(auto record, value.as_record());
    KELVO_ASSIGN_OR_RETURN(auto ruled, read_ruled_argument(record));
    return ConditionalArgument(std::move(ruled));
  }
  return fail(value.pointer() + ": an argument must be a text or a ruled argument");
}

Result<LaunchArguments> read_launch_arguments(const json::Record& record) {
  LaunchArguments args;
  // A missing `game` or `jvm` counts as an empty list, so a profile may add to just one of them.
  KELVO_ASSIGN_OR_RETURN(auto game, record.array_or("game", {}));
  KELVO_ASSIGN_OR_RETURN(args.game, json::read_each<ConditionalArgument>(game, read_conditional_argument));
  KELVO_ASSIGN_OR_RETURN(auto jvm, record.array_or("jvm", {}));
  KELVO_ASSIGN_OR_RETURN(args.jvm, json::read_each<ConditionalArgument>(jvm, read_conditional_argument));
  return args;
}

// Members a loader profile may leave out are not errors. Texts such as `id` become empty, while
// the optional members stay nullopt, which lets later code tell "not given" from "given but
// empty".
Result<VersionMetadata> read_version_metadata_record(const json::Record& record) {
  VersionMetadata m;
  KELVO_ASSIGN_OR_RETURN(m.id, record.string_or("id", ""));
  KELVO_ASSIGN_OR_RETURN(m.main_class, record.string_or("mainClass", ""));
  KELVO_ASSIGN_OR_RETURN(m.inherits_from, record.opt_string("inheritsFrom"));
  KELVO_ASSIGN_OR_RETURN(auto libraries, record.array_or("libraries", {}));
  KELVO_ASSIGN_OR_RETURN(m.libraries, json::read_each<Library>(libraries, json::record_of<Library>(read_library)));

  // The nested records follow one pattern: absent leaves the member nullopt, present but malformed
  // fails the whole document.
  KELVO_ASSIGN_OR_RETURN(auto arguments, record.opt_record("arguments"));
  if (arguments) {
    KELVO_ASSIGN_OR_RETURN(auto a, read_launch_arguments(*arguments));
    m.arguments = std::move(a);
  }
  // Read independently of `arguments`: a document may carry either form, both or neither, and no
  // choice between them is made here.
  KELVO_ASSIGN_OR_RETURN(m.minecraft_arguments, record.opt_string("minecraftArguments"));
  KELVO_ASSIGN_OR_RETURN(auto downloads, record.opt_record("downloads"));
  if (downloads) {
    KELVO_ASSIGN_OR_RETURN(auto d, read_version_downloads(*downloads));
    m.downloads = std::move(d);
  }
  KELVO_ASSIGN_OR_RETURN(auto asset_index, record.opt_record("assetIndex"));
  if (asset_index) {
    KELVO_ASSIGN_OR_RETURN(auto a, read_asset_index_reference(*asset_index));
    m.asset_index = std::move(a);
  }
  // A plain name, held apart from the `assetIndex` record above; either may be present without the
  // other.
  KELVO_ASSIGN_OR_RETURN(m.assets, record.opt_string("assets"));
  KELVO_ASSIGN_OR_RETURN(auto java, record.opt_record("javaVersion"));
  if (java) {
    KELVO_ASSIGN_OR_RETURN(auto j, read_java_version(*java));
    m.java_version = j;
  }
  KELVO_ASSIGN_OR_RETURN(auto logging, record.opt_record("logging"));
  if (logging) {
    KELVO_ASSIGN_OR_RETURN(auto l, read_logging_configuration(*logging));
    m.logging = std::move(l);
  }
  return m;
}

Result<VersionMetadata> read_version_metadata(std::string_view bytes) {
  KELVO_ASSIGN_OR_RETURN(auto doc, parse_metadata_document(bytes));
  KELVO_ASSIGN_OR_RETURN(auto root, doc.root().as_record());
  return read_version_metadata_record(root);
}

}  // namespace kelvo::gamefiles
