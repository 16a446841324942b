#include "asset_pack/packer.hpp"

#include <algorithm>
#include <cctype>
#include <fstream>
#include <map>
#include <set>
#include <sstream>

#include <brotli/encode.h>

#include "support/digest.hpp"
#include "support/encoding.hpp"

namespace tovarindle::asset_pack {

namespace {

std::string lower(std::string_view text) {
  std::string out(text);
  std::transform(out.begin(), out.end(), out.begin(), [](unsigned char c) { return std::tolower(c); });
  return out;
}

bool is_page(std::string_view path) { return path.ends_with(".html"); }
bool is_script(std::string_view path) { return path.ends_with(".js") || path.ends_with(".mjs"); }

// A page's reference as a table key: pages sit at the root, so relative names resolve there.
std::string as_key(const std::string& reference) {
  if (reference.starts_with("/") || reference.find(':') != std::string::npos) return reference;
  std::string_view rest = reference;
  if (rest.starts_with("./")) rest.remove_prefix(2);
  return "/" + std::string(rest);
}

}  // namespace

std::string brotli_compress(std::string_view bytes) {
  std::string out(BrotliEncoderMaxCompressedSize(bytes.size()) + 16, '\0');
  std::size_t out_size = out.size();
  if (!BrotliEncoderCompress(BROTLI_MAX_QUALITY, BROTLI_DEFAULT_WINDOW, BROTLI_MODE_GENERIC, bytes.size(),
                             reinterpret_cast<const std::uint8_t*>(bytes.data()), &out_size,
                             reinterpret_cast<std::uint8_t*>(out.data()))) {
    return {};
  }
  out.resize(out_size);
  return out;
}

std::string csp_hash_source(std::string_view bytes) {
  const support::Sha256 digest = support::sha256(bytes);
  return "'sha256-" + support::base64_encode(std::span<const std::uint8_t>(digest)) + "'";
}

PageReferences scan_page(std::string_view html) {
  PageReferences refs;
  std::size_t at = 0;
  while ((at = html.find('<', at)) != std::string_view::npos) {
    if (html.substr(at, 4) == "<!--") {
      std::size_t end = html.find("-->", at + 4);
      at = end == std::string_view::npos ? html.size() : end + 3;
      continue;
    }
    std::size_t pos = at + 1;
    std::size_t name_end = pos;
    while (name_end < html.size() && std::isalnum(static_cast<unsigned char>(html[name_end]))) ++name_end;
    const std::string tag = lower(html.substr(pos, name_end - pos));
    pos = name_end;
    std::map<std::string, std::string> attributes;
    while (pos < html.size() && html[pos] != '>') {
      if (std::isspace(static_cast<unsigned char>(html[pos])) || html[pos] == '/') {
        ++pos;
        continue;
      }
      std::size_t key_end = pos;
      while (key_end < html.size() && !std::isspace(static_cast<unsigned char>(html[key_end])) &&
             html[key_end] != '=' && html[key_end] != '>') {
        ++key_end;
      }
      std::string key = lower(html.substr(pos, key_end - pos));
      pos = key_end;
      std::string value;
      if (pos < html.size() && html[pos] == '=') {
        ++pos;
        if (pos < html.size() && (html[pos] == '"' || html[pos] == '\'')) {
          const char quote = html[pos++];
          std::size_t close = html.find(quote, pos);
          if (close == std::string_view::npos) close = html.size();
          value = std::string(html.substr(pos, close - pos));
          pos = std::min(close + 1, html.size());
        } else {
          std::size_t value_end = pos;
          while (value_end < html.size() && !std::isspace(static_cast<unsigned char>(html[value_end])) &&
                 html[value_end] != '>') {
            ++value_end;
          }
          value = std::string(html.substr(pos, value_end - pos));
          pos = value_end;
        }
      }
      attributes.emplace(std::move(key), std::move(value));
    }
    const std::size_t tag_end = std::min(pos + 1, html.size());
    for (const char* name : {"src", "href"}) {
      if (auto it = attributes.find(name); it != attributes.end() && !tag.empty()) refs.all.push_back(it->second);
    }
    if (tag == "script") {
      if (auto src = attributes.find("src"); src != attributes.end()) {
        refs.module_scripts.push_back(src->second);
      } else {
        const std::string rest = lower(html.substr(tag_end));
        std::size_t close = rest.find("</script");
        if (close == std::string::npos) close = rest.size();
        refs.inline_scripts.emplace_back(html.substr(tag_end, close));
      }
    } else if (tag == "link") {
      auto rel = attributes.find("rel");
      auto href = attributes.find("href");
      if (rel != attributes.end() && href != attributes.end() && lower(rel->second) == "modulepreload") {
        refs.preloads.push_back(href->second);
      }
    }
    at = tag_end;
  }
  return refs;
}

Pack pack_files(std::vector<std::pair<std::string, std::string>> files) {
  std::sort(files.begin(), files.end());
  Pack pack;
  std::set<std::string> scripts;
  for (const auto& [path, bytes] : files) {
    pack.assets.push_back({path, brotli_compress(bytes), bytes.size()});
    if (is_script(path)) scripts.insert(path);
  }
  auto bytes_of = [&](const std::string& path) -> const std::string* {
    auto it = std::lower_bound(files.begin(), files.end(), path,
                               [](const auto& file, const std::string& key) { return file.first < key; });
    return it != files.end() && it->first == path ? &it->second : nullptr;
  };

  // The main page first, then the others by path.
  std::vector<std::string> pages;
  for (const auto& [path, bytes] : files) {
    if (is_page(path)) pages.push_back(path);
  }
  std::stable_partition(pages.begin(), pages.end(), [](const std::string& p) { return p == "/index.html"; });

  std::vector<std::string> ordered;
  auto take = [&](const std::string& reference) {
    const std::string key = as_key(reference);
    if (scripts.erase(key) > 0) ordered.push_back(key);
  };
  for (const std::string& page : pages) {
    const PageReferences refs = scan_page(*bytes_of(page));
    // Document order of the script and the preload links.
    for (const std::string& reference : refs.all) {
      const bool listed =
          std::find(refs.module_scripts.begin(), refs.module_scripts.end(), reference) != refs.module_scripts.end() ||
          std::find(refs.preloads.begin(), refs.preloads.end(), reference) != refs.preloads.end();
      if (listed) take(reference);
    }
    std::vector<std::string> inline_sources;
    for (const std::string& body : refs.inline_scripts) inline_sources.push_back(csp_hash_source(body));
    pack.page_sources.emplace_back(page, std::move(inline_sources));
  }
  ordered.insert(ordered.end(), scripts.begin(), scripts.end());
  for (const std::string& path : ordered) pack.script_sources.push_back(csp_hash_source(*bytes_of(path)));
  return pack;
}

support::Result<Pack> pack_directory(const std::filesystem::path& dir) {
  std::error_code ec;
  if (!std::filesystem::exists(dir, ec)) return Pack{};
  std::vector<std::pair<std::string, std::string>> files;
  std::filesystem::recursive_directory_iterator it(dir, ec), end;
  if (ec) return support::fail("cannot read " + dir.string() + ": " + ec.message());
  for (; it != end; it.increment(ec)) {
    if (ec) return support::fail("cannot read " + dir.string() + ": " + ec.message());
    const std::filesystem::path relative = std::filesystem::relative(it->path(), dir);
    if (relative.filename().string().starts_with(".")) {
      if (it->is_directory()) it.disable_recursion_pending();
      continue;
    }
    if (!it->is_regular_file()) continue;
    std::ifstream in(it->path(), std::ios::binary);
    std::ostringstream bytes;
    bytes << in.rdbuf();
    if (!in) return support::fail("cannot read " + it->path().string());
    files.emplace_back("/" + relative.generic_string(), std::move(bytes).str());
  }
  return pack_files(std::move(files));
}

namespace {

void write_literal(std::ostream& out, std::string_view bytes) {
  static constexpr std::size_t kPerLine = 40;
  if (bytes.empty()) {
    out << " \"\"";
    return;
  }
  for (std::size_t i = 0; i < bytes.size(); ++i) {
    if (i % kPerLine == 0) out << (i == 0 ? "\n    \"" : "\"\n    \"");
    const auto c = static_cast<unsigned char>(bytes[i]);
    const char octal[5] = {'\\', static_cast<char>('0' + (c >> 6)), static_cast<char>('0' + ((c >> 3) & 7)),
                           static_cast<char>('0' + (c & 7)), '\0'};
    out << octal;
  }
  out << '"';
}

// A C++ string literal for text without control characters.
std::string cpp_literal(std::string_view text) {
  std::string out = "\"";
  for (char c : text) {
    if (c == '"' || c == '\\') out += '\\';
    out += c;
  }
  return out + "\"";
}

}  // namespace

std::string generate_source(const Pack& pack) {
  std::ostringstream out;
  out << "// Generated by tv_asset_pack from the front end's build output. Do not edit.\n"
         "#include <array>\n\n#include \"config/embedded_assets.hpp\"\n\n"
         "namespace tovarindle::config {\nnamespace {\n\n";
  for (std::size_t i = 0; i < pack.assets.size(); ++i) {
    out << "// " << pack.assets[i].path << "\nconst char kAsset" << i << "[] =";
    write_literal(out, pack.assets[i].brotli);
    out << ";\n\n";
  }
  out << "const std::array<EmbeddedAsset, " << pack.assets.size() << "> kAssets{{\n";
  for (std::size_t i = 0; i < pack.assets.size(); ++i) {
    out << "    {" << cpp_literal(pack.assets[i].path) << ", std::string_view(kAsset" << i << ", sizeof(kAsset" << i
        << ") - 1), " << pack.assets[i].size << "},\n";
  }
  out << "}};\n\n";
  out << "const std::array<std::string_view, " << pack.script_sources.size() << "> kScriptSources{{\n";
  for (const std::string& source : pack.script_sources) out << "    " << cpp_literal(source) << ",\n";
  out << "}};\n\n";
  for (std::size_t i = 0; i < pack.page_sources.size(); ++i) {
    const auto& sources = pack.page_sources[i].second;
    out << "const std::array<std::string_view, " << sources.size() << "> kPage" << i << "Sources{{\n";
    for (const std::string& source : sources) out << "    " << cpp_literal(source) << ",\n";
    out << "}};\n";
  }
  out << "\nconst std::array<PageScriptSources, " << pack.page_sources.size() << "> kPages{{\n";
  for (std::size_t i = 0; i < pack.page_sources.size(); ++i) {
    out << "    {" << cpp_literal(pack.page_sources[i].first) << ", kPage" << i << "Sources},\n";
  }
  out << "}};\n\n}  // namespace\n\n"
         "EmbeddedAssetData embedded_asset_data() { return {kAssets, kScriptSources, kPages}; }\n\n"
         "}  // namespace tovarindle::config\n";
  return out.str();
}

}  // namespace tovarindle::asset_pack
