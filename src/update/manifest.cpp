/*
 * Reads an update manifest in two passes. A SAX reader builds the JSON tree itself, so it can
 * refuse repeated fields and excessive nesting as they occur; read_manifest then walks the
 * finished tree field by field. The reader keeps a stack of frames, one per open object or array
 * with the key it sits under, and duplicate_of uses that stack to tell the top level, the
 * platforms map and a platform entry apart. The first problem found by either pass is returned:
 * JSON syntax with kind http_client, everything else with kind manifest_shape.
 */
#include "update/manifest.h"

#include <nlohmann/json.hpp>

#include <array>
#include <vector>

namespace kl::update {
namespace {

using nlohmann::json;

// Objects and arrays count alike; opening the 65th container while 64 are still open stops the
// reader.
constexpr std::size_t max_depth = 64;

constexpr std::array<std::string_view, 7> top_level_fields = {
    "version", "name", "notes", "pub_date", "platforms", "url", "signature"};

bool is_top_level_field(std::string_view key) {
  for (auto field : top_level_fields) {
    if (field == key) return true;
  }
  return false;
}

// Builds the document while watching for fields given twice (nlohmann's own DOM parser keeps
// the last value silently).
class StrictReader : public nlohmann::json_sax<json> {
 public:
  // The document, once the JSON reader has finished (`complete`: whether it went to the end), or
  // why the text is not one: its syntax (kind http_client) or a field given twice or nesting too
  // deep (kind manifest_shape).
  UpdateResult<json> finish(bool complete) && {
    // A failure recorded by a callback takes precedence over the complete flag, since the parse
    // returns false both on a syntax error and when a callback refuses; finish works only on an
    // rvalue, so the tree is moved out once.
    if (stopped_) return std::move(*stopped_);
    if (!complete) return UpdateFailure{FailureKind::http_client, "the reply is not JSON"};
    return std::move(root_);
  }

  bool null() override { return add(json(nullptr)); }
  bool boolean(bool value) override { return add(json(value)); }
  bool number_integer(number_integer_t value) override { return add(json(value)); }
  bool number_unsigned(number_unsigned_t value) override { return add(json(value)); }
  bool number_float(number_float_t value, const string_t&) override { return add(json(value)); }
  bool string(string_t& value) override { return add(json(std::move(value))); }
  bool binary(binary_t& value) override { return add(json::binary(std::move(value))); }

  bool start_object(std::size_t) override { return open(json::object()); }
  bool start_array(std::size_t) override { return open(json::array()); }
  bool end_object() override { return close(); }
  bool end_array() override { return close(); }

  // Checked against the object as built so far, before the key is stored; key_ holds only the
  // latest key, which place uses for the next value.
  bool key(string_t& name) override {
    const json& object = *frames_.back().node;
    if (const auto duplicate = duplicate_of(name, object)) {
      return stop(FailureKind::manifest_shape, "duplicate field `" + *duplicate + "`");
    }
    key_ = std::move(name);
    return true;
  }

  bool parse_error(std::size_t, const std::string&,
                   const nlohmann::detail::exception& error) override {
    std::string text = error.what();
    // "[json.exception.parse_error.101] parse error at line 1, column 1: ..." without the tag.
    if (!text.empty() && text[0] == '[') {
      if (const auto end = text.find("] "); end != std::string::npos) text.erase(0, end + 2);
    }
    return stop(FailureKind::http_client, std::move(text));
  }

 private:
  bool stop(FailureKind kind, std::string text) {
    stopped_ = UpdateFailure{kind, std::move(text)};
    return false;
  }

  struct Frame {
    json* node;
    std::string key;  // the key under which this node sits in its parent object
    bool in_object;   // whether the parent is an object
  };

  // The name to report when `name` would give a field of this object a second time; nothing
  // when the repetition does not matter to the manifest.
  std::optional<std::string> duplicate_of(const std::string& name, const json& object) const {
    // Depth 0 is the root object; frames_[1] is the container opened directly under it, so its key
    // "platforms" means depth 1 is the platforms map and depth 2 one entry. An object inside a
    // platforms array has in_object false and is not watched.
    const std::size_t depth = frames_.size() - 1;
    bool watched = false;
    if (depth == 0) {
      watched = is_top_level_field(name);
      // version and name count as one field: whichever comes second is reported as `version`, so
      // {"name":"1.0.0","version":"1.0.0"} fails as a duplicate of version.
      if ((name == "version" && object.contains("name")) ||
          (name == "name" && object.contains("version"))) {
        return std::string("version");
      }
    } else if (frames_[1].in_object && frames_[1].key == "platforms") {
      if (depth == 1) watched = true;
      if (depth == 2 && frames_[2].in_object) watched = name == "url" || name == "signature";
    }
    // Unwatched keys may repeat; place then overwrites the slot, so the last value wins.
    if (watched && object.contains(name)) return name;
    return std::nullopt;
  }

  // Puts a value where the parse currently is: as the root when nothing is open, appended to an
  // open array, or under key_ in an open object. It returns where the value landed so open can
  // push a frame for it.
  json* place(json value) {
    if (frames_.empty()) {
      root_ = std::move(value);
      return &root_;
    }
    json& parent = *frames_.back().node;
    if (parent.is_array()) {
      parent.push_back(std::move(value));
      return &parent.back();
    }
    json& slot = parent[key_];
    slot = std::move(value);
    return &slot;
  }

  bool add(json value) {
    place(std::move(value));
    return true;
  }

  bool open(json container) {
    if (frames_.size() >= max_depth) {
      return stop(FailureKind::manifest_shape,
                  "the manifest nests deeper than " + std::to_string(max_depth) + " levels");
    }
    // A key is recorded only for a container that is an object member, so frames_[1].key is
    // "platforms" exactly when the container is the root's platforms field.
    const bool in_object = !frames_.empty() && frames_.back().node->is_object();
    std::string key = in_object ? key_ : std::string();
    json* node = place(std::move(container));
    frames_.push_back(Frame{node, std::move(key), in_object});
    return true;
  }

  bool close() {
    frames_.pop_back();
    return true;
  }

  json root_;
  std::optional<UpdateFailure> stopped_;  // why the reader was stopped
  std::vector<Frame> frames_;
  std::string key_;
};

UpdateFailure shape(std::string text) {
  return UpdateFailure{FailureKind::manifest_shape, std::move(text)};
}

const char* type_name(const json& value) {
  switch (value.type()) {
    case json::value_t::null:
      return "null";
    case json::value_t::boolean:
      return "a boolean";
    case json::value_t::string:
      return "a string";
    case json::value_t::array:
      return "an array";
    case json::value_t::object:
      return "an object";
    default:
      // Integer, unsigned and floating numbers all share this branch.
      return "a number";
  }
}

UpdateFailure wrong_type(std::string_view field, const json& found, std::string_view wanted) {
  return shape("invalid type for `" + std::string(field) + "`: " + type_name(found) +
               ", expected " + std::string(wanted));
}

// An optional text field: absent or null gives nothing.
UpdateResult<std::optional<std::string>> optional_text(const json& object, const char* field) {
  // A present null reads as absent, so {"notes":null} and no notes both give nothing; any other
  // type that is not a string fails and names the type found.
  const auto it = object.find(field);
  if (it == object.end() || it->is_null()) return std::optional<std::string>();
  if (!it->is_string()) return wrong_type(field, *it, "a string or null");
  return std::optional<std::string>(it->get<std::string>());
}

UpdateResult<Url> absolute_address(const std::string& text) {
  auto url = parse_url(text);
  if (!url) return shape("invalid value for `url`: " + url.error());
  return std::move(url).value();
}

// Checks run in a fixed order, so an entry that lacks both fields reports `url`. The address is
// parsed only after both fields prove to be strings; an entry that is not an object is named as
// platforms.{key}.
UpdateResult<PlatformEntry> read_entry(const std::string& key, const json& entry) {
  if (!entry.is_object()) return wrong_type("platforms." + key, entry, "an object");
  const auto url = entry.find("url");
  if (url == entry.end()) return shape("missing field `url`");
  if (!url->is_string()) return wrong_type("url", *url, "a string");
  const auto signature = entry.find("signature");
  if (signature == entry.end()) return shape("missing field `signature`");
  if (!signature->is_string()) return wrong_type("signature", *signature, "a string");
  auto address = absolute_address(url->get<std::string>());
  if (!address) return address.failure();
  return PlatformEntry{std::move(*address), signature->get<std::string>()};
}

}  // namespace

// An empty or whitespace-only body fails in the reader with kind http_client.
UpdateResult<Manifest> read_manifest(std::string_view body) {
  StrictReader reader;
  const bool complete = json::sax_parse(body, &reader);
  const auto document = std::move(reader).finish(complete);
  if (!document) return document.failure();

  const json& root = *document;
  if (!root.is_object()) {
    return shape("invalid type: " + std::string(type_name(root)) + ", expected a manifest object");
  }
  Manifest manifest;

  // `name` is looked up only when `version` is absent; the reader has already refused both
  // together, and failures name the field actually used.
  auto version_field = root.find("version");
  const char* version_name = "version";
  if (version_field == root.end()) {
    version_field = root.find("name");
    version_name = "name";
  }
  if (version_field == root.end()) return shape("missing field `version`");
  if (!version_field->is_string()) return wrong_type(version_name, *version_field, "a string");
  auto version = parse_version(version_field->get<std::string>());
  if (!version)
    return shape("invalid value for `" + std::string(version_name) + "`: " + version.error());
  manifest.version = std::move(*version);

  auto notes = optional_text(root, "notes");
  if (!notes) return notes.failure();
  manifest.notes = std::move(*notes);

  auto date_text = optional_text(root, "pub_date");
  if (!date_text) return date_text.failure();
  // pub_date is parsed only when it is present and not null; the RFC 3339 reason is appended to
  // the failure text.
  if (*date_text) {
    auto date = parse_rfc3339(**date_text);
    if (!date) return shape("invalid value for `pub_date`: " + date.error());
    manifest.pub_date = *date;
  }

  // A null platforms counts as absent, which makes the top-level url and signature required below.
  if (const auto platforms = root.find("platforms");
      platforms != root.end() && !platforms->is_null()) {
    if (!platforms->is_object()) return wrong_type("platforms", *platforms, "an object or null");
    std::map<std::string, PlatformEntry> entries;
    // Every entry must be valid, so one bad entry fails the whole manifest. Repeated keys were
    // refused by the reader, so emplace never meets an existing key.
    for (const auto& [key, value] : platforms->items()) {
      auto entry = read_entry(key, value);
      if (!entry) return entry.failure();
      entries.emplace(key, std::move(*entry));
    }
    manifest.platforms = std::move(entries);
  }

  // url and signature are type-checked even when platforms is given, although they are used only
  // without it.
  auto url = optional_text(root, "url");
  if (!url) return url.failure();
  auto signature = optional_text(root, "signature");
  if (!signature) return signature.failure();
  if (!manifest.platforms) {
    // When both are missing, url is reported first.
    if (!*url) return shape("the `url` field was not set on the updater response");
    if (!*signature) return shape("the `signature` field was not set on the updater response");
    auto address = absolute_address(**url);
    if (!address) return address.failure();
    manifest.everywhere = PlatformEntry{std::move(*address), std::move(**signature)};
  }
  return manifest;
}

}  // namespace kl::update
