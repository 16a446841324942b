/*
 * Turns manifest JSON into a CharacterManifest and a CharacterManifest into canonical JSON. For
 * reading, the bytes are parsed to a value tree, and a small reader per record fills a local
 * struct through json::read_record; the first error ends the read and comes out as a
 * ManifestReadError. For writing, nested ObjectWriter scopes append to one shared string, so the
 * order of the calls is the order of the keys. The two directions keep separate field lists, so a
 * new field has to be added to both.
 */
#include "character/manifest.hpp"

#include <algorithm>

#include "character/jcs.hpp"
#include "support/json.hpp"

namespace tovarindle::character::model {

namespace {

// Members are written in the order the caller gives them; every caller below
// lists its constant ASCII keys already in canonical order.
class ObjectWriter {
 public:
  // The braces follow the object's lifetime. A nested writer must be destroyed before its parent
  // writes another key, or that key would land inside the nested object.
  explicit ObjectWriter(std::string& out) : out_(out) { out_.push_back('{'); }
  ~ObjectWriter() { out_.push_back('}'); }
  // Returns the output so that the caller can append exactly one value after the colon.
  std::string& key(std::string_view name) {
    if (!first_) out_.push_back(',');
    first_ = false;
    jcs::append_string(out_, name);
    out_.push_back(':');
    return out_;
  }
  void text(std::string_view name, std::string_view value) { jcs::append_string(key(name), value); }
  void number(std::string_view name, std::uint64_t value) { jcs::append_unsigned(key(name), value); }

 private:
  std::string& out_;
  bool first_ = true;
};

// Canonical key order differs from the struct's order: path sits between frameDurationMs and rows.
void write_sheet(std::string& out, const AnimationMetadata& sheet) {
  ObjectWriter o(out);
  o.number("columns", sheet.columns);
  o.number("frameCount", sheet.frame_count);
  o.number("frameDurationMs", sheet.frame_duration_ms);
  o.text("path", sheet.path);
  o.number("rows", sheet.rows);
}

void write_asset(std::string& out, const ManifestAsset& asset) {
  ObjectWriter o(out);
  o.number("bytes", asset.bytes);
  o.text("path", asset.path);
  o.text("sha256", asset.sha256);
}


namespace json = support::json;

json::ReadResult<FrameMetadata> read_frame(const json::Value& v) {
  FrameMetadata f;
  auto r = json::read_record(v, {"struct FrameMetadata"},
                             {json::field("width", f.width), json::field("height", f.height)});
  if (!r) return tl::unexpected(r.error());
  return f;
}

json::ReadResult<AnimationMetadata> read_sheet(const json::Value& v) {
  AnimationMetadata a;
  // The array form carries no names, so this order decides which element fills which field; it
  // follows the struct's declaration.
  auto r = json::read_record(v, {"struct AnimationMetadata"},
                             {json::field("path", a.path), json::field("columns", a.columns),
                              json::field("rows", a.rows), json::field("frameCount", a.frame_count),
                              json::field("frameDurationMs", a.frame_duration_ms)});
  if (!r) return tl::unexpected(r.error());
  return a;
}

json::ReadResult<CharacterAnimations> read_animations(const json::Value& v) {
  CharacterAnimations a;
  auto r = json::read_record(v, {"struct CharacterAnimations"},
                             {json::field("walk", a.walk, read_sheet), json::field("idle", a.idle, read_sheet),
                              json::field("squat", a.squat, read_sheet)});
  if (!r) return tl::unexpected(r.error());
  return a;
}

json::ReadResult<ManifestAsset> read_asset(const json::Value& v) {
  ManifestAsset a;
  auto r = json::read_record(v, {"struct ManifestAsset"},
                             {json::field("path", a.path), json::field("sha256", a.sha256),
                              json::field("bytes", a.bytes)});
  if (!r) return tl::unexpected(r.error());
  return a;
}

// A map with free keys: a repeated key keeps its last value.
json::ReadResult<std::map<std::string, ManifestAsset>> read_assets(const json::Value& v) {
  // Unlike the records, a map has no array form; null is refused as well.
  if (!v.is_object()) return json::invalid_type(v, "a map");
  std::map<std::string, ManifestAsset> out;
  for (const auto& member : v.members) {
    auto asset = read_asset(member.value);
    if (!asset) return tl::unexpected(asset.error());
    // A value that is replaced later must still be a valid asset, since it was read first.
    out.insert_or_assign(member.key, std::move(*asset));
  }
  return out;
}

json::ReadResult<CharacterManifest> read_manifest_value(const json::Value& v) {
  CharacterManifest m;
  auto r = json::read_record(v, {"struct CharacterManifest"},
                             {json::field("schemaVersion", m.schema_version),
                              json::field("characterId", m.character_id),
                              json::field("displayName", m.display_name),
                              json::field("createdAt", m.created_at),
                              json::field("signingKeyId", m.signing_key_id),
                              json::field("frame", m.frame, read_frame),
                              json::field("animations", m.animations, read_animations),
                              json::field("assets", m.assets, read_assets)});
  if (!r) return tl::unexpected(r.error());
  return m;
}

}  // namespace

tl::expected<CharacterManifest, ManifestReadError> read_manifest(std::string_view bytes) {
  auto m = json::parse_and_read(bytes, read_manifest_value);
  if (!m) return tl::unexpected(ManifestReadError{m.error().text()});
  return std::move(*m);
}

tl::expected<CharacterManifest, ManifestReadError> read_manifest(std::span<const std::uint8_t> bytes) {
  // The length comes from the span, so the bytes need no terminating zero and are not copied.
  return read_manifest(std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
}

std::string canonical_manifest(const CharacterManifest& m) {
  std::string out;
  out.reserve(1024);
  {
    // The inner block makes the destructor write the last brace before the return statement;
    // otherwise the returned text could lack it.
    ObjectWriter o(out);
    {
      ObjectWriter a(o.key("animations"));
      write_sheet(a.key("idle"), m.animations.idle);
      write_sheet(a.key("squat"), m.animations.squat);
      write_sheet(a.key("walk"), m.animations.walk);
    }
    {
      // Asset names are free texts: order them by UTF-16 code units.
      std::vector<const std::pair<const std::string, ManifestAsset>*> entries;
      entries.reserve(m.assets.size());
      // Pointers avoid copying the assets and stay valid because the map does not change here.
      for (const auto& entry : m.assets) entries.push_back(&entry);
      // The map's byte order is not enough: U+FF61 (bytes EF BD A1) sorts before U+1F600 (F0 9F 98
      // 80), but in UTF-16 the latter starts with D83D, below FF61, and must come first.
      std::sort(entries.begin(), entries.end(),
                [](auto* x, auto* y) { return jcs::key_less(x->first, y->first); });
      ObjectWriter a(o.key("assets"));
      for (auto* entry : entries) write_asset(a.key(entry->first), entry->second);
    }
    o.text("characterId", m.character_id);
    o.text("createdAt", m.created_at);
    o.text("displayName", m.display_name);
    {
      ObjectWriter f(o.key("frame"));
      f.number("height", m.frame.height);
      f.number("width", m.frame.width);
    }
    o.number("schemaVersion", m.schema_version);
    o.text("signingKeyId", m.signing_key_id);
  }
  return out;
}

}  // namespace tovarindle::character::model
