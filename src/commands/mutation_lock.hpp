#pragma once

// The command service's mutation lock: a ticket lock (support/ticket_lock.hpp).

#include "support/ticket_lock.hpp"

namespace tovarindle::commands {

using MutationLock = support::TicketLock;
using MutationTicket = support::LockTicket;
using MutationGuard = support::TicketGuard;

}  // namespace tovarindle::commands
