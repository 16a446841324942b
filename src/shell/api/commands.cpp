/*
 * Copies a command's failure code and message, unchanged, into a new JSON object.
 */
#include "shell/api/commands.hpp"

namespace tovarindle::shell {

Json rejection_json(const Rejected& rejected) {
  Json out = Json::object();
  out["code"] = rejected.code;
  out["message"] = rejected.message;
  return out;
}

}  // namespace tovarindle::shell
