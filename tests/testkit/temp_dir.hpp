#pragma once

#include <filesystem>
#include <string>
#include <string_view>

namespace tovarindle::testkit {

// A fresh directory below the system temporary directory, removed on drop.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  const std::filesystem::path& path() const { return path_; }
  std::filesystem::path operator/(std::string_view name) const { return path_ / name; }

  // Writes a file below the directory (creating parents) and returns its path.
  std::filesystem::path write(std::string_view name, std::string_view bytes) const;
  // The file's bytes; empty when it cannot be read.
  std::string read(std::string_view name) const;

 private:
  std::filesystem::path path_;
};

}  // namespace tovarindle::testkit
