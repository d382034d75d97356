#include "gamefiles/version_metadata.hpp"

#include "gamefiles/record_reading.hpp"

namespace kelvo::gamefiles {

using detail::list_or_empty;
using detail::optional_record;
using detail::optional_text;
using detail::read_each;
using detail::record_of;
using detail::text_or_empty;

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
  return fail(value.pointer() + ": an argument value must be a text or a list of texts");
}

Result<RuledArgument> read_ruled_argument(const json::Record& record) {
  RuledArgument arg;
  KELVO_ASSIGN_OR_RETURN(auto rules, detail::required(record, "rules"));
  KELVO_ASSIGN_OR_RETURN(auto rule_values, rules.as_array());
  KELVO_ASSIGN_OR_RETURN(arg.rules, read_each<Rule>(rule_values, record_of<Rule>(read_rule)));
  KELVO_ASSIGN_OR_RETURN(auto value, detail::required(record, "value"));
  KELVO_ASSIGN_OR_RETURN(arg.value, read_argument_value(value));
  return arg;
}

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
  KELVO_ASSIGN_OR_RETURN(auto game, list_or_empty(record, "game"));
  KELVO_ASSIGN_OR_RETURN(args.game, read_each<ConditionalArgument>(game, read_conditional_argument));
  KELVO_ASSIGN_OR_RETURN(auto jvm, list_or_empty(record, "jvm"));
  KELVO_ASSIGN_OR_RETURN(args.jvm, read_each<ConditionalArgument>(jvm, read_conditional_argument));
  return args;
}

Result<VersionMetadata> read_version_metadata_record(const json::Record& record) {
  VersionMetadata m;
  KELVO_ASSIGN_OR_RETURN(m.id, text_or_empty(record, "id"));
  KELVO_ASSIGN_OR_RETURN(m.main_class, text_or_empty(record, "mainClass"));
  KELVO_ASSIGN_OR_RETURN(m.inherits_from, optional_text(record, "inheritsFrom"));
  KELVO_ASSIGN_OR_RETURN(auto libraries, list_or_empty(record, "libraries"));
  KELVO_ASSIGN_OR_RETURN(m.libraries, read_each<Library>(libraries, record_of<Library>(read_library)));

  KELVO_ASSIGN_OR_RETURN(auto arguments, optional_record(record, "arguments"));
  if (arguments) {
    KELVO_ASSIGN_OR_RETURN(auto a, read_launch_arguments(*arguments));
    m.arguments = std::move(a);
  }
  KELVO_ASSIGN_OR_RETURN(m.minecraft_arguments, optional_text(record, "minecraftArguments"));
  KELVO_ASSIGN_OR_RETURN(auto downloads, optional_record(record, "downloads"));
  if (downloads) {
    KELVO_ASSIGN_OR_RETURN(auto d, read_version_downloads(*downloads));
    m.downloads = std::move(d);
  }
  KELVO_ASSIGN_OR_RETURN(auto asset_index, optional_record(record, "assetIndex"));
  if (asset_index) {
    KELVO_ASSIGN_OR_RETURN(auto a, read_asset_index_reference(*asset_index));
    m.asset_index = std::move(a);
  }
  KELVO_ASSIGN_OR_RETURN(m.assets, optional_text(record, "assets"));
  KELVO_ASSIGN_OR_RETURN(auto java, optional_record(record, "javaVersion"));
  if (java) {
    KELVO_ASSIGN_OR_RETURN(auto j, read_java_version(*java));
    m.java_version = j;
  }
  KELVO_ASSIGN_OR_RETURN(auto logging, optional_record(record, "logging"));
  if (logging) {
    KELVO_ASSIGN_OR_RETURN(auto l, read_logging_configuration(*logging));
    m.logging = std::move(l);
  }
  return m;
}

Result<VersionMetadata> read_version_metadata(std::string_view bytes) {
  KELVO_ASSIGN_OR_RETURN(auto doc, detail::parse_document(bytes));
  KELVO_ASSIGN_OR_RETURN(auto root, doc.root().as_record());
  return read_version_metadata_record(root);
}

}  // namespace kelvo::gamefiles
