#pragma once

// One-line reports on standard error. Each report is written with a single
// write so that lines of concurrent reporters never interleave.

#include <functional>
#include <string>
#include <string_view>

#include "support/result.hpp"

namespace tovarindle::support {

// The text with every line break (CR LF, LF or CR) replaced by one blank.
std::string fold_lines(std::string_view text);

// Writes prefix + folded text + "\n" to standard error (or the installed sink).
void report(std::string_view prefix, std::string_view text);
inline void report(std::string_view text) { report({}, text); }
// prefix + the error's whole chain.
inline void report(std::string_view prefix, const Error& error) { report(prefix, error.chain()); }

// Test hook: receives each folded line (without "\n") instead of standard error.
// Pass an empty function to restore standard error. Returns the previous sink.
using ReportSink = std::function<void(std::string_view line)>;
ReportSink set_report_sink(ReportSink sink);

}  // namespace tovarindle::support
