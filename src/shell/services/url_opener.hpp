#pragma once

#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "shell/api/services.hpp"

namespace tovarindle::shell::services {

// Opens only the exact addresses of its allow list (no prefix, query or fragment
// matching), and only over HTTPS; the launch itself is the desktop's.
class AllowListUrlOpener final : public UrlOpener {
 public:
  using Launch = std::function<Status(const std::string& url)>;
  AllowListUrlOpener(std::vector<std::string> allow, Launch launch)
      : allow_(std::move(allow)), launch_(std::move(launch)) {}
  Status open_url(std::string_view url) override;

 private:
  std::vector<std::string> allow_;
  Launch launch_;
};

}  // namespace tovarindle::shell::services
