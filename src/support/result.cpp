/*
 * Flattens cause chains, outermost message first, and shortens quoted text.
 */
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

std::string excerpt(std::string_view text) {
  if (text.size() <= kExcerptBytes) return std::string(text);
  // Index of the first byte dropped. If a two-byte character fills bytes 79 and 80, the cut moves
  // back to 79.
  std::size_t cut = kExcerptBytes;
  // Never split a character: back off over continuation bytes.
  while (cut > 0 && (static_cast<unsigned char>(text[cut]) & 0xC0) == 0x80) --cut;
  return std::string(text.substr(0, cut)) + "\u2026";
}

}  // namespace tovarindle::support
