/*
 * Converts settings, squat logs and scheduler state between JSON and their structs. Reading parses
 * the bytes under a shape that names the wanted keys, then a record reader copies each key into
 * its member; writing sends the members through a JSON writer under the same key names. A key is
 * therefore spelled in three places, the shape, the reader and the writer, which must agree. Value
 * ranges are left to the validate functions of the structs.
 */
#include "domain/json_forms.hpp"

namespace tovarindle::domain {

namespace json = support::json;

namespace {

// Four accepted spellings collapse into two sizes. The writer knows just "small" and "big", so a
// file that says "medium" is read as Small and saved again as "small".
ReadResult<CharacterSize> read_character_size(const json::Value& v) {
  return json::read_variant<CharacterSize>(v,
                                           {{"medium", CharacterSize::Small},
                                            {"small", CharacterSize::Small},
                                            {"big", CharacterSize::Big},
                                            {"large", CharacterSize::Big}},
                                           "expected one of `medium`, `small`, `big`, `large`");
}

// These names must match what squat_log_source_name() writes, or saved logs could not be read
// back.
ReadResult<SquatLogSource> read_source(const json::Value& v) {
  return json::read_variant<SquatLogSource>(
      v, {{"reminder", SquatLogSource::Reminder}, {"manual", SquatLogSource::Manual}}, "expected `reminder` or `manual`");
}

// A value that is no string is reported as a wrong type, and a string that does not parse as a
// wrong value. The UUID's version is not looked at here; SquatLog::validate requires version 4.
ReadResult<support::Uuid> read_uuid(const json::Value& v) {
  if (!v.is_string()) return json::invalid_type(v, "a UUID string");
  auto id = support::Uuid::parse(v.text);
  if (!id) return json::invalid_value(v, "a UUID string");
  return *id;
}

// Shared body of the to_json overloads: the record's type selects the write_json overload. The
// writer is used up by finish(), whose result carries either the text or the error.
template <class T>
support::Result<std::string> finish(const T& record, Style style) {
  json::Writer out(style);
  write_json(out, record);
  return std::move(out).finish();
}

}  // namespace

// The fields refer to members of the local record, which is returned only if the whole read
// succeeded, so a caller never sees half-filled settings. A startMinutes of 5000 is not rejected
// for its range here; Settings::validate does that.
ReadResult<Settings> read_settings_value(const json::Value& v) {
  Settings s;
  auto r = json::read_record(v, {"struct Settings", json::UnknownKeys::Skip},
                             {
                                 json::field("schemaVersion", s.schema_version),
                                 json::field("activeDays", s.active_days),
                                 json::field("startMinutes", s.start_minutes),
                                 json::field("endMinutes", s.end_minutes),
                                 json::field("intervalMinutes", s.interval_minutes),
                                 json::field("characterSize", s.character_size, read_character_size),
                                 json::field("launchAtLogin", s.launch_at_login),
                                 json::field("onboardingCompleted", s.onboarding_completed),
                             });
  if (!r) return tl::unexpected(r.error());
  return s;
}

ReadResult<SquatLog> read_squat_log_value(const json::Value& v) {
  SquatLog e;
  auto r = json::read_record(v, {"struct SquatLog", json::UnknownKeys::Skip},
                             {
                                 json::field("id", e.id, read_uuid),
                                 json::field("timestampMs", e.timestamp_ms),
                                 json::field("localDate", e.local_date),
                                 json::field("quantity", e.quantity),
                                 json::field("source", e.source, read_source),
                             });
  if (!r) return tl::unexpected(r.error());
  return e;
}

// Reads nest here: the lambda hands each array element to read_squat_log_value, so log entries in
// a store follow the same rules as a single entry.
ReadResult<LogsStore> read_logs_store_value(const json::Value& v) {
  LogsStore store;
  auto r = json::read_record(
      v, {"struct LogsStore", json::UnknownKeys::Skip},
      {
          json::field("schemaVersion", store.schema_version),
          json::field("logs", store.logs, [](const json::Value& a) { return json::read_array(a, read_squat_log_value); }),
      });
  if (!r) return tl::unexpected(r.error());
  return store;
}

// pausedUntilMs is the one key in these readers declared with optional_field; the others use
// field.
ReadResult<SchedulerPersistence> read_scheduler_persistence_value(const json::Value& v) {
  SchedulerPersistence p;
  auto r = json::read_record(v, {"struct SchedulerPersistence", json::UnknownKeys::Skip},
                             {
                                 json::field("schemaVersion", p.schema_version),
                                 json::optional_field("pausedUntilMs", p.paused_until_ms),
                             });
  if (!r) return tl::unexpected(r.error());
  return p;
}

// The keys each reader takes; values under other keys are never built.
const json::Shape kSettingsShape = json::Shape::record({{"schemaVersion"},
                                                         {"activeDays"},
                                                         {"startMinutes"},
                                                         {"endMinutes"},
                                                         {"intervalMinutes"},
                                                         {"characterSize"},
                                                         {"launchAtLogin"},
                                                         {"onboardingCompleted"}});
// Must list every key read_squat_log_value takes. A key added to the reader alone would be dropped
// during parsing and never reach it.
const json::Shape kSquatLogShape =
    json::Shape::record({{"id"}, {"timestampMs"}, {"localDate"}, {"quantity"}, {"source"}});
// Holds a pointer to the entry shape above, as the store shape below does to this one. They are
// namespace-scope constants, defined innermost first, so the pointers stay valid for the whole
// run.
const json::Shape kSquatLogsShape = json::Shape::sequence(&kSquatLogShape);
const json::Shape kLogsStoreShape = json::Shape::record({{"schemaVersion"}, {"logs", &kSquatLogsShape}});
const json::Shape kSchedulerShape = json::Shape::record({{"schemaVersion"}, {"pausedUntilMs"}});

// The shape spares the parser from building values the reader would skip anyway.
ReadResult<Settings> read_settings(std::string_view bytes) {
  return json::parse_and_read(bytes, read_settings_value, {.shape = &kSettingsShape});
}
// The value is already parsed, so no shape applies. It goes through the same reader as the file,
// and so accepts the same spellings, such as "large" for Big.
ReadResult<Settings> read_settings_argument(const nlohmann::json& value) { return read_settings_value(json::from_nlohmann(value)); }
ReadResult<LogsStore> read_logs_store(std::string_view bytes) {
  return json::parse_and_read(bytes, read_logs_store_value, {.shape = &kLogsStoreShape});
}
ReadResult<SchedulerPersistence> read_scheduler_persistence(std::string_view bytes) {
  return json::parse_and_read(bytes, read_scheduler_persistence_value, {.shape = &kSchedulerShape});
}

void write_json(json::Writer& out, const Settings& s) {
  out.begin_object().member("schemaVersion", s.schema_version).key("activeDays").begin_array();
  // Days are written as numbers one by one, in stored order and with duplicates kept: {1, 3, 3}
  // gives [1,3,3].
  for (std::uint8_t d : s.active_days) out.unsigned_integer(d);
  out.end_array()
      .member("startMinutes", s.start_minutes)
      .member("endMinutes", s.end_minutes)
      .member("intervalMinutes", s.interval_minutes)
      .member("characterSize", character_size_name(s.character_size))
      .member("launchAtLogin", s.launch_at_login)
      .member("onboardingCompleted", s.onboarding_completed)
      .end_object();
}

// The date is passed on unchanged. The dashboard form cleans it beforehand; a caller that does not
// must be ready for the error result of to_json.
void write_json(json::Writer& out, const SquatLog& e) {
  out.begin_object()
      .member("id", e.id.to_string())
      .member("timestampMs", e.timestamp_ms)
      .member("localDate", e.local_date)
      .member("quantity", e.quantity)
      .member("source", squat_log_source_name(e.source))
      .end_object();
}

void write_json(json::Writer& out, const LogsStore& store) {
  out.begin_object().member("schemaVersion", store.schema_version).key("logs").begin_array();
  // Entries keep their order in the vector, and an empty log gives an empty array.
  for (const SquatLog& e : store.logs) write_json(out, e);
  out.end_array().end_object();
}

// Writes the same two keys that kSchedulerShape lists.
void write_json(json::Writer& out, const SchedulerPersistence& p) {
  out.begin_object().member("schemaVersion", p.schema_version).member("pausedUntilMs", p.paused_until_ms).end_object();
}

// The default style, set in the header, is pretty for the whole-file records and compact for a
// single log entry.
support::Result<std::string> to_json(const Settings& s, Style style) { return finish(s, style); }
support::Result<std::string> to_json(const SquatLog& e, Style style) { return finish(e, style); }
support::Result<std::string> to_json(const LogsStore& s, Style style) { return finish(s, style); }
support::Result<std::string> to_json(const SchedulerPersistence& p, Style style) { return finish(p, style); }

}  // namespace tovarindle::domain
