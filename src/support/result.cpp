#include "support/result.hpp"

namespace tovarindle::support {

std::vector<std::string> Error::messages() const {
  std::vector<std::string> out;
  for (const Error* e = this; e != nullptr; e = e->cause()) out.push_back(e->message_);
  return out;
}

std::string Error::chain() const {
  std::string out = message_;
  for (const Error* e = cause(); e != nullptr; e = e->cause()) {
    out += ": ";
    out += e->message_;
  }
  return out;
}

}  // namespace tovarindle::support
