/*
 * Parses minisign public keys and checks signatures over data held whole in memory, with libsodium
 * doing the Ed25519 work. Keys and signatures alike go through unwrap and lines_of, then are read
 * by fixed line position and byte offset. The trusted comment is handed back only after the data
 * signature and the comment's own signature have both held.
 */
#include "shell/services/minisign.hpp"

#include <sodium.h>

#include <cstring>
#include <vector>

#include "support/encoding.hpp"

namespace tovarindle::shell::services {
namespace {

// The views point into the caller's text, so that string must outlive them. A final line break
// adds no empty line: "a\n" gives one line, "a\n\n" two.
std::vector<std::string_view> lines_of(std::string_view text) {
  std::vector<std::string_view> out;
  while (!text.empty()) {
    auto end = text.find('\n');
    std::string_view line = text.substr(0, end);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    out.push_back(line);
    if (end == std::string_view::npos) break;
    text.remove_prefix(end + 1);
  }
  return out;
}

// The file itself, or the file as base64 text.
std::string unwrap(std::string_view text) {
  // Base64 has neither blanks nor colons, so this prefix cannot open the wrapped form. Text that
  // fails to decode is returned unchanged and left for the caller's line checks to refuse.
  if (text.rfind("untrusted comment:", 0) == 0) return std::string(text);
  std::string compact;
  for (char c : text)
    if (c != '\n' && c != '\r' && c != ' ') compact += c;
  auto decoded = support::base64_decode(compact);
  return decoded ? *decoded : std::string(text);
}

}  // namespace

Result<MinisignKey> parse_minisign_key(std::string_view text) {
  const std::string file = unwrap(text);
  auto lines = lines_of(file);
  if (lines.size() < 2 || lines[0].rfind("untrusted comment:", 0) != 0) return fail("malformed minisign public key");
  auto raw = support::base64_decode(lines[1]);
  // 42 bytes are the 2-byte algorithm, the 8-byte key id at offset 2 and the 32-byte key at offset
  // 10.
  if (!raw || raw->size() != 42 || raw->compare(0, 2, "Ed") != 0) return fail("malformed minisign public key");
  MinisignKey key;
  std::memcpy(key.key_id.data(), raw->data() + 2, 8);
  std::memcpy(key.public_key.data(), raw->data() + 10, 32);
  return key;
}

Result<std::string> verify_minisign(const MinisignKey& key, std::string_view signature_file, std::string_view data) {
  // sodium_init returns 1 when the library is already set up, so repeated calls are fine and only
  // a negative value is a failure.
  if (sodium_init() < 0) return fail("the signature library is unavailable");
  const std::string file = unwrap(signature_file);
  auto lines = lines_of(file);
  if (lines.size() < 4 || lines[0].rfind("untrusted comment:", 0) != 0 || lines[2].rfind("trusted comment: ", 0) != 0)
    return fail("malformed minisign signature");
  auto sig = support::base64_decode(lines[1]);
  auto global = support::base64_decode(lines[3]);
  // 74 bytes are 2 for the algorithm, 8 for the key id and 64 for the signature; the global
  // signature is a bare 64.
  if (!sig || sig->size() != 74 || !global || global->size() != crypto_sign_BYTES) return fail("malformed minisign signature");
  const bool prehashed = sig->compare(0, 2, "ED") == 0;
  if (!prehashed && sig->compare(0, 2, "Ed") != 0) return fail("unsupported minisign signature algorithm");
  // A matching id proves nothing by itself; this gives a wrong key its own message before the
  // signature is checked.
  if (std::memcmp(sig->data() + 2, key.key_id.data(), 8) != 0) return fail("the signature was made with another key");

  const auto* signature = reinterpret_cast<const unsigned char*>(sig->data() + 10);
  int bad;
  if (prehashed) {
    // The digest must have the full 64 bytes and no key, or it would differ from the one that was
    // signed.
    unsigned char digest[crypto_generichash_BYTES_MAX];
    crypto_generichash(digest, sizeof digest, reinterpret_cast<const unsigned char*>(data.data()), data.size(), nullptr, 0);
    // Returns 0 for a valid signature, hence the name `bad`.
    bad = crypto_sign_verify_detached(signature, digest, sizeof digest, key.public_key.data());
  } else {
    bad = crypto_sign_verify_detached(signature, reinterpret_cast<const unsigned char*>(data.data()), data.size(),
                                      key.public_key.data());
  }
  if (bad) return fail("the signature does not match the download");

  const std::string trusted(lines[2].substr(std::strlen("trusted comment: ")));
  // The global signature covers the 64 raw signature bytes followed by the comment without its
  // prefix, so a comment taken from another signature fails here.
  std::string signed_comment(sig->data() + 10, 64);
  signed_comment += trusted;
  if (crypto_sign_verify_detached(reinterpret_cast<const unsigned char*>(global->data()),
                                  reinterpret_cast<const unsigned char*>(signed_comment.data()), signed_comment.size(),
                                  key.public_key.data()))
    return fail("the signature's trusted comment was altered");
  return trusted;
}

}  // namespace tovarindle::shell::services
