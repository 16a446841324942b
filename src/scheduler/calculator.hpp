#pragma once

#include <optional>

#include "domain/settings.hpp"
#include "support/time.hpp"
#include "support/zone.hpp"

namespace tovarindle::scheduler {

// The earliest slot of the weekly schedule strictly after `now`, resolved in
// `zone`, with the zone's offset at the slot; none when the schedule has none.
// Expects validated settings.
std::optional<support::LocalDateTime> next_slot_after(const support::LocalDateTime& now,
                                                      const domain::Settings& settings,
                                                      const support::TimeZone& zone);

// The same in the system's local zone.
std::optional<support::LocalDateTime> next_slot_after(const support::LocalDateTime& now,
                                                      const domain::Settings& settings);

}  // namespace tovarindle::scheduler
