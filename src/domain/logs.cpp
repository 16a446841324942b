/*
 * Names log sources for JSON and checks log records, stopping at the first broken rule.
 */
#include "domain/logs.hpp"

#include "support/time.hpp"

namespace tovarindle::domain {

// Any value other than Reminder is named "manual".
std::string_view squat_log_source_name(SquatLogSource source) {
  return source == SquatLogSource::Reminder ? "reminder" : "manual";
}

Validation SquatLog::validate(const SquatLog& entry) {
  if (entry.quantity != 10) {
    return tl::unexpected(std::string("quantity must be 10"));
  }
  if (entry.id.version() != 4) {
    return tl::unexpected(std::string("id must be a UUID v4"));
  }
  if (!support::parse_local_date(entry.local_date)) {
    return tl::unexpected(std::string("localDate must be a valid YYYY-MM-DD date"));
  }
  return {};
}

// The schema is checked before the entries, and one bad entry fails the whole store with that
// entry's message, which does not say which entry it was. An empty log is valid.
Validation LogsStore::validate(const LogsStore& store) {
  if (store.schema_version != 1) {
    return tl::unexpected(std::string("unsupported logs schema"));
  }
  for (const SquatLog& entry : store.logs) {
    if (auto v = SquatLog::validate(entry); !v) return v;
  }
  return {};
}

}  // namespace tovarindle::domain
