// tv_asset_pack <input dir> <output .cpp>: writes the embedded asset table's source.
// A missing input directory gives an empty table, so the build works before the
// front end has been built.

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>

#include "asset_pack/packer.hpp"

int main(int argc, char** argv) {
  if (argc != 3) {
    std::fputs("usage: tv_asset_pack <input dir> <output .cpp>\n", stderr);
    return 2;
  }
  auto pack = tovarindle::asset_pack::pack_directory(argv[1]);
  if (!pack) {
    std::fprintf(stderr, "tv_asset_pack: %s\n", pack.error().chain().c_str());
    return 1;
  }
  for (const auto& asset : pack->assets) {
    if (asset.brotli.empty()) {
      std::fprintf(stderr, "tv_asset_pack: cannot compress %s\n", asset.path.c_str());
      return 1;
    }
  }
  const std::filesystem::path out_path = argv[2];
  const std::string source = tovarindle::asset_pack::generate_source(*pack);
  {
    // The same table again leaves the file (and its time) alone, so nothing recompiles.
    std::ifstream existing(out_path, std::ios::binary);
    const std::string old{std::istreambuf_iterator<char>(existing), std::istreambuf_iterator<char>()};
    if (existing && old == source) return 0;
  }
  const std::filesystem::path temp = out_path.string() + ".tmp";
  {
    std::ofstream out(temp, std::ios::binary | std::ios::trunc);
    out << source;
    if (!out.flush()) {
      std::fprintf(stderr, "tv_asset_pack: cannot write %s\n", temp.c_str());
      return 1;
    }
  }
  std::error_code ec;
  std::filesystem::rename(temp, out_path, ec);
  if (ec) {
    std::fprintf(stderr, "tv_asset_pack: cannot write %s: %s\n", out_path.c_str(), ec.message().c_str());
    return 1;
  }
  if (pack->assets.empty()) std::fprintf(stderr, "tv_asset_pack: no front-end build in %s; the table is empty\n", argv[1]);
  return 0;
}
