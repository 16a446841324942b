#pragma once

// The body of the draft's input update: its JSON form belongs to the client.

#include <optional>
#include <string>

namespace tovarindle::character_service {

struct InputUpdateRequest {
  std::optional<std::string> prompt;  // written only when present, and then first
  bool expects_reference = false;     // a reference image goes up in the same operation
  bool rights_confirmed = true;
  bool operator==(const InputUpdateRequest&) const = default;
};

}  // namespace tovarindle::character_service
