/*
 * Turns the page's JSON arguments for a file dialog into DialogOptions, and answers dialogs from a
 * prepared list in test builds. read_dialog_options() checks shape, member names and value types
 * in that order, and the first fault ends it with an error naming the problem. ScriptedDialogs is
 * filled from the environment by from_environment(); each answer() then logs the request and takes
 * the next prepared response, under one mutex.
 */
#include "shell/dialogs.hpp"

#include <cstdio>
#include <cstdlib>

#include <fmt/format.h>

#include "shell/protocol.hpp"

namespace kelvo::shell {

namespace {
Error option_error(std::string_view reason) {
  return Error(fmt::format("The file dialog options are invalid: {}", reason));
}

// One bad filter refuses the whole list; an empty list is valid and gives no filters.
Result<std::vector<DialogFilter>> read_filters(const json::Value& v) {
  auto items = v.as_array();
  if (!items.has_value()) return fail(option_error("`filters` must be a list"));
  std::vector<DialogFilter> out;
  for (const auto& item : *items) {
    auto rec = item.as_record();
    if (!rec.has_value()) return fail(option_error("each filter must be an object"));
    for (const auto& k : rec->member_names())
      if (k != "name" && k != "extensions")
        return fail(option_error(fmt::format("a filter has an unknown member `{}`", cut_for_message(k))));
    // Both members are required, so a missing one is refused here like one of the wrong type.
    auto name = rec->req_string("name");
    auto exts = rec->req_string_array("extensions");
    if (!name.has_value() || !exts.has_value())
      return fail(option_error("each filter needs a text `name` and a list of texts `extensions`"));
    out.push_back({std::move(*name), std::move(*exts)});
  }
  return out;
}
}  // namespace

Result<DialogOptions> read_dialog_options(DialogKind kind, const json::Value& args) {
  DialogOptions out;
  if (!args.is_object()) return fail(option_error("the arguments must be an object"));
  auto args_rec = args.as_record();
  if (!args_rec.has_value()) return fail(option_error(cut_for_message(args_rec.error().message, 200)));
  auto options = args_rec->opt("options");
  // Without `options` the dialog gets the defaults: no title, path or filters, and both flags
  // false.
  if (!options.has_value()) return out;
  if (!options->is_object()) return fail(option_error("`options` must be an object"));
  auto rec = options->as_record();
  if (!rec.has_value()) return fail(option_error(cut_for_message(rec.error().message, 200)));
  // Names are checked against the kind before any value is read. `multiple` is therefore an error
  // for a save dialog even when it is false, while `defaultPath` passes for both kinds.
  for (const auto& k : rec->member_names()) {
    bool known = k == "title" || k == "filters" ||
                 (kind == DialogKind::save && k == "defaultPath") ||
                 (kind == DialogKind::open && (k == "multiple" || k == "directory" || k == "defaultPath"));
    if (!known) return fail(option_error(fmt::format("unknown member `{}`", cut_for_message(k))));
  }
  auto title = rec->opt_string("title");
  if (!title.has_value()) return fail(option_error("`title` must be a text"));
  out.title = *title;
  auto path = rec->opt_string("defaultPath");
  if (!path.has_value()) return fail(option_error("`defaultPath` must be a text"));
  out.default_path = *path;
  if (auto f = rec->opt("filters"); f.has_value()) {
    KELVO_ASSIGN_OR_RETURN(out.filters, read_filters(*f));
  }
  // Each result has two layers: the outer one fails on a wrong type, the inner one is empty when
  // the member is absent, which counts as false below.
  auto multiple = rec->opt_bool("multiple");
  auto directory = rec->opt_bool("directory");
  if (!multiple.has_value() || !directory.has_value())
    return fail(option_error("`multiple` and `directory` must be true or false"));
  out.multiple = multiple->value_or(false);
  out.directory = directory->value_or(false);
  return out;
}

Result<std::unique_ptr<ScriptedDialogs>> ScriptedDialogs::from_environment() {
#ifdef KELVO_BUILD_TESTS
  const char* script = std::getenv("KELVO_TEST_DIALOG_RESPONSES");
  // A null pointer inside a successful result means that no script is set, so callers must test
  // the pointer as well as the result.
  if (script == nullptr) return std::unique_ptr<ScriptedDialogs>();
  auto doc = json::parse(script);
  if (!doc.has_value() || !doc->json().is_array())
    return fail("KELVO_TEST_DIALOG_RESPONSES must be a JSON array.");
  std::vector<json::Json> responses(doc->json().begin(), doc->json().end());
  const char* log = std::getenv("KELVO_TEST_DIALOG_LOG");
  // An unset log variable becomes an empty path, which turns logging off in answer().
  return std::make_unique<ScriptedDialogs>(std::move(responses), log ? log : "");
#else
  return std::unique_ptr<ScriptedDialogs>();
#endif
}

ScriptedDialogs::ScriptedDialogs(std::vector<json::Json> responses, std::string log_path)
    : responses_(responses.begin(), responses.end()), log_path_(std::move(log_path)) {}

// The lock covers both the log line and the taking of the response, so with concurrent dialogs the
// log order matches the order of the answers.
DialogAnswer ScriptedDialogs::answer(DialogKind kind, const DialogOptions& options) {
  std::lock_guard lock(mutex_);
  if (!log_path_.empty()) {
    json::Json line = json::Json::object();
    line["kind"] = kind == DialogKind::open ? "open" : "save";
    line["title"] = json::text_or_null(options.title);
    line["defaultPath"] = json::text_or_null(options.default_path);
    json::Json filters = json::Json::array();
    for (const auto& f : options.filters) filters.push_back({{"name", f.name}, {"extensions", f.extensions}});
    line["filters"] = filters;
    line["multiple"] = options.multiple;
    line["directory"] = options.directory;
    // Opened for append and closed for each request, so the line is on file before the answer is
    // returned. If the file cannot be opened, the dialog is still answered.
    if (FILE* f = std::fopen(log_path_.c_str(), "a")) {
      auto text = json::to_compact(line) + "\n";
      std::fwrite(text.data(), 1, text.size(), f);
      std::fclose(f);
    }
  }
  // With the script ["/a", null] the first dialog gets "/a", the second null, and later ones null
  // from here.
  if (responses_.empty()) return json::Json(nullptr);
  auto next = std::move(responses_.front());
  responses_.pop_front();
  return next;
}

}  // namespace kelvo::shell
