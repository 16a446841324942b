// The package download: streamed straight into a private file of the
// staging folder, created next to nothing it could be tricked into reusing.

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <utility>

#include "character_service/http_api_client.hpp"
#include "support/fs.hpp"
#include "support/report.hpp"

namespace tovarindle::character_service {
namespace {

constexpr std::string_view kNameAlphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
// With 62 letters and digits in six places there are about 57 billion names, so one collision is
// already rare. Sixteen in a row end the attempt with an error instead of looping on.
constexpr int kNameAttempts = 16;

tl::unexpected<CharacterApiError> package_error() { return tl::unexpected(CharacterApiError::Package); }

// A download that the disk refuses (full, read-only) is no fault of the
// package: standard error says which step failed and why.
tl::unexpected<CharacterApiError> file_failed(std::string_view operation, const std::filesystem::path& path,
                                              std::error_code code) {
  support::report("failed to store the downloaded package: ",
                  support::IoError{std::string(operation), path, code}.detailed());
  return package_error();
}
// Call this straight after the failed system call: building a path or closing a descriptor may
// overwrite errno. That is why callers keep the result in a local before doing anything else.
std::error_code last_error() { return {errno, std::generic_category()}; }

// One attempt's file at a time; a failed attempt's file is closed and
// deleted before the next one starts.
class PackageReader final : public SuccessReader {
 public:
  // The random source is held by reference, so the function passed in must outlive the reader.
  PackageReader(std::filesystem::path folder, const std::function<std::uint32_t(std::uint32_t)>& random_below)
      : folder_(std::move(folder)), random_below_(random_below) {}
  ~PackageReader() override {
    // This must come before the directory is closed, because deleting the file goes through
    // directory_fd_. After take() both descriptors are -1 and the destructor does nothing.
    abandon();
    if (directory_fd_ >= 0) ::close(directory_fd_);
  }
  PackageReader(const PackageReader&) = delete;
  PackageReader& operator=(const PackageReader&) = delete;

  // The headers are judged before any file exists, so a refused response leaves nothing to delete.
  // An earlier attempt must have been abandoned by now, since create_file() overwrites fd_ without
  // closing it.
  ApiResult<void> begin(const HttpsResponseHead& head) override {
    if (!has_content_type(head, kPackageContentType)) return package_error();
    if (auto length = validate_content_length(head, kMaxPackageBytes, false); !length) return length;
    return create_file();
  }

  ApiResult<void> chunk(std::span<const std::uint8_t> bytes) override {
    // total_ never exceeds the limit, so the subtraction cannot wrap, whereas adding first could
    // overflow. With a limit of 100 and 90 bytes stored, a chunk of 10 passes and one of 11 is
    // refused.
    if (bytes.size() > kMaxPackageBytes - total_) return package_error();
    total_ += bytes.size();
    if (auto ec = support::write_all(fd_, {reinterpret_cast<const char*>(bytes.data()), bytes.size()}))
      return file_failed("write", folder_ / name_, ec);
    return {};
  }

  ApiResult<void> end() override {
    if (total_ == 0) return package_error();
    // Write errors that the system has put off can surface here, before the file is handed on as
    // complete.
    if (::fdatasync(fd_) != 0) {
      const std::error_code ec = last_error();
      return file_failed("sync", folder_ / name_, ec);
    }
    return {};
  }

  // Safe to repeat, since a negative fd_ means there is no file. The directory stays open for the
  // next attempt.
  void abandon() override {
    if (fd_ < 0) return;
    ::close(fd_);
    ::unlinkat(directory_fd_, name_.c_str(), 0);  // a leftover is swept at start-up
    fd_ = -1;
    name_.clear();
    total_ = 0;
  }

  DownloadedPackage take() {
    // The path is built first because the exchange below empties name_. Both descriptors pass to
    // the result, so the reader's destructor no longer deletes the file.
    std::filesystem::path path = folder_ / name_;
    DownloadedPackage package(std::exchange(directory_fd_, -1), std::exchange(name_, {}), std::exchange(fd_, -1),
                              std::move(path));
    return package;
  }

 private:
  ApiResult<void> create_file() {
    // The folder is opened on the first attempt and kept, so later attempts and deletions act on
    // the same directory even if its path is renamed meanwhile.
    if (directory_fd_ < 0) {
      directory_fd_ = ::open(folder_.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
      if (directory_fd_ < 0) {
        const std::error_code ec = last_error();
        return file_failed("open", folder_, ec);
      }
    }
    for (int tries = 0; tries < kNameAttempts; ++tries) {
      std::string name = "network-";
      for (int i = 0; i < 6; ++i)
        name += kNameAlphabet[random_below_(static_cast<std::uint32_t>(kNameAlphabet.size()))];
      // O_EXCL makes an existing name fail, symbolic links included, so the file is always a new
      // one.
      int fd = ::openat(directory_fd_, name.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
      if (fd < 0) {
        // Only a taken name is worth another draw; other errors are reported at once.
        if (errno == EEXIST) continue;
        const std::error_code ec = last_error();
        return file_failed("create", folder_ / name, ec);
      }
      // The members are set before the mode is changed, so that abandon() can find and delete the
      // file if that step fails.
      fd_ = fd;
      name_ = std::move(name);
      total_ = 0;
      // Exactly owner read and write, whatever the umask left.
      if (::fchmod(fd_, 0600) != 0) {
        const std::error_code ec = last_error();
        // abandon() clears name_, so the path for the report is put together beforehand.
        const std::filesystem::path path = folder_ / name_;
        abandon();
        return file_failed("chmod", path, ec);
      }
      return {};
    }
    return package_error();
  }

  std::filesystem::path folder_;
  const std::function<std::uint32_t(std::uint32_t)>& random_below_;
  int directory_fd_ = -1;
  int fd_ = -1;
  std::string name_;
  std::uint64_t total_ = 0;
};

}  // namespace

DownloadedPackage::DownloadedPackage(int directory_fd, std::string name, int fd, std::filesystem::path path) noexcept
    : directory_fd_(directory_fd), name_(std::move(name)), fd_(fd), path_(std::move(path)) {}

DownloadedPackage::DownloadedPackage(DownloadedPackage&& other) noexcept
    : directory_fd_(std::exchange(other.directory_fd_, -1)),
      name_(std::move(other.name_)),
      fd_(std::exchange(other.fd_, -1)),
      path_(std::move(other.path_)) {}

DownloadedPackage& DownloadedPackage::operator=(DownloadedPackage&& other) noexcept {
  // Without this test, moving an object onto itself would delete its own file.
  if (this != &other) {
    release();
    directory_fd_ = std::exchange(other.directory_fd_, -1);
    name_ = std::move(other.name_);
    fd_ = std::exchange(other.fd_, -1);
    path_ = std::move(other.path_);
  }
  return *this;
}

DownloadedPackage::~DownloadedPackage() { release(); }

// Owning the object means owning the file: it is deleted here unless the name is empty. The unlink
// has to precede closing the directory it is relative to, and the reset fields make a second call
// harmless.
void DownloadedPackage::release() noexcept {
  if (fd_ >= 0) ::close(fd_);
  if (directory_fd_ >= 0) {
    if (!name_.empty()) ::unlinkat(directory_fd_, name_.c_str(), 0);
    ::close(directory_fd_);
  }
  fd_ = -1;
  directory_fd_ = -1;
  name_.clear();
}

ApiResult<DownloadedPackage> HttpCharacterApiClient::download_package(const DownloadAuthorization& authorization,
                                                                      const std::filesystem::path& destination) {
  if (auto made = support::create_directories(destination); !made)
    return file_failed(made.error().operation, made.error().path, made.error().code);
  auto auth = authorization_header("Download", authorization.download_token);
  if (!auth) return tl::unexpected(auth.error());
  auto url = join("v1/packages/download");
  if (!url) return tl::unexpected(url.error());
  // One reader serves every attempt. On failure its destructor removes whatever file is left when
  // this function returns.
  PackageReader reader(destination, options_.random_below);
  if (auto got = retrying_get(*download_client_, *url, *auth, reader, true); !got)
    return tl::unexpected(got.error());
  return reader.take();
}

}  // namespace tovarindle::character_service
