#pragma once

// JSON forms of the settings, squat-log and scheduler records: the pretty form
// of the three files and the compact form used inside the dashboard snapshot.
// Readers skip keys they do not define and never validate.

#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "domain/logs.hpp"
#include "domain/settings.hpp"
#include "support/json.hpp"

namespace tovarindle::domain {

using support::json::ReadResult;
using support::json::Style;

ReadResult<Settings> read_settings(std::string_view bytes);
// The `settings` argument of a command: an already parsed value.
ReadResult<Settings> read_settings_argument(const nlohmann::json& value);
ReadResult<LogsStore> read_logs_store(std::string_view bytes);
ReadResult<SchedulerPersistence> read_scheduler_persistence(std::string_view bytes);

ReadResult<Settings> read_settings_value(const support::json::Value& value);
ReadResult<SquatLog> read_squat_log_value(const support::json::Value& value);
ReadResult<LogsStore> read_logs_store_value(const support::json::Value& value);
ReadResult<SchedulerPersistence> read_scheduler_persistence_value(const support::json::Value& value);

void write_json(support::json::Writer& out, const Settings& settings);
void write_json(support::json::Writer& out, const SquatLog& entry);
void write_json(support::json::Writer& out, const LogsStore& store);
void write_json(support::json::Writer& out, const SchedulerPersistence& persistence);

support::Result<std::string> to_json(const Settings& settings, Style style = Style::Pretty);
support::Result<std::string> to_json(const SquatLog& entry, Style style = Style::Compact);
support::Result<std::string> to_json(const LogsStore& store, Style style = Style::Pretty);
support::Result<std::string> to_json(const SchedulerPersistence& persistence, Style style = Style::Pretty);

}  // namespace tovarindle::domain
