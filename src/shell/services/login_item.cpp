/*
 * Keeps launch at login as one file on disk, with no enabled flag in memory, so a file deleted by
 * hand reads as disabled at the next query. create_login_item picks the format and path for the
 * platform, and the object it returns writes, looks up or removes that file. Enabling renders the
 * whole text first, through one of two builders that share check_texts, and touches the disk only
 * once that has succeeded. Failures come back as results carrying a message.
 */
#include "shell/services/login_item.hpp"

#include <cstdlib>
#include <system_error>

#include "shell/services/xdg_autostart.hpp"
#include "support/encoding.hpp"
#include "support/fs.hpp"

namespace tovarindle::shell::services {

namespace {

// The loop variable must be unsigned: where char is signed, the bytes of a multi-byte UTF-8
// character are negative and would count as below 0x20, so a path with "é" (0xC3 0xA9) would be
// refused.
bool has_control_character(std::string_view text) {
  for (unsigned char c : text) {
    if (c < 0x20 || c == 0x7f) return true;
  }
  return false;
}

// Both builders call this before composing anything. The desktop entry is line based, so a name
// such as "A\nExec=x" would otherwise add a key of its own.
Status check_texts(const std::string& name, const std::filesystem::path& executable,
                          const std::vector<std::string>& args) {
  if (has_control_character(name)) return fail("the login item name contains a control character");
  if (has_control_character(executable.string())) {
    return fail("the executable path contains a control character or a line break");
  }
  // Both entry formats are UTF-8 text; a desktop session skips an entry that is not.
  if (!support::is_utf8(executable.string())) {
    return fail("the executable path is not valid UTF-8, so the desktop could not start it at login");
  }
  for (const auto& arg : args) {
    if (has_control_character(arg)) return fail("a launch argument contains a control character");
  }
  return {};
}

// Enough for text between tags, the one place it is used; quotes would need escaping only inside
// attributes. The single pass over the input keeps the ampersand of an inserted entity from being
// escaped again.
std::string xml_escaped(std::string_view text) {
  std::string out;
  for (char c : text) {
    switch (c) {
      case '&': out += "&amp;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      default: out += c;
    }
  }
  return out;
}

}  // namespace

LoginItemFormat native_login_item_format() {
#if defined(__APPLE__)
  return LoginItemFormat::LaunchAgent;
#else
  return LoginItemFormat::XdgAutostart;
#endif
}

Result<std::string> xdg_autostart_entry(const std::string& name, const std::filesystem::path& executable,
                                               const std::vector<std::string>& args) {
  if (auto checked = check_texts(name, executable, args); !checked) return tl::unexpected(checked.error());
  // The executable leads the vector, as argv[0] does, and desktop_exec_line turns all of it into
  // the one Exec value.
  std::vector<std::string> argv{executable.string()};
  argv.insert(argv.end(), args.begin(), args.end());
  return "[Desktop Entry]\nType=Application\nName=" + name + "\nExec=" + desktop_exec_line(argv) +
         "\nTerminal=false\nX-GNOME-Autostart-enabled=true\n";
}

Result<std::string> launch_agent_plist(const std::string& name, const std::filesystem::path& executable,
                                              const std::vector<std::string>& args) {
  if (auto checked = check_texts(name, executable, args); !checked) return tl::unexpected(checked.error());
  std::string text =
      "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
      "<!DOCTYPE plist PUBLIC \"-//Apple//DTD PLIST 1.0//EN\" \"http://www.apple.com/DTDs/PropertyList-1.0.dtd\">\n"
      "<plist version=\"1.0\">\n<dict>\n  <key>Label</key>\n  <string>" +
      xml_escaped(name) + "</string>\n  <key>ProgramArguments</key>\n  <array>\n    <string>" +
      xml_escaped(executable.string()) + "</string>\n";
  // Each argument gets its own array element, so one with a blank in it, such as "--title=a b",
  // stays one argument without shell quoting.
  for (const auto& arg : args) text += "    <string>" + xml_escaped(arg) + "</string>\n";
  // RunAtLoad has launchd start the program as soon as it loads the agent, which for a per-user
  // agent happens at login.
  text += "  </array>\n  <key>RunAtLoad</key>\n  <true/>\n</dict>\n</plist>\n";
  return text;
}

LoginItemFile::LoginItemFile(LoginItemFormat format, std::string name, const std::filesystem::path& executable,
                             std::vector<std::string> args, std::filesystem::path file)
    : format_(format), name_(std::move(name)), args_(std::move(args)), file_(std::move(file)) {
  // When the path cannot be resolved it is kept as given and construction still succeeds; enable()
  // is where a relative or missing path is reported.
  std::error_code ec;
  auto canonical = std::filesystem::canonical(executable, ec);
  executable_ = ec ? executable : canonical;
}

Result<bool> LoginItemFile::is_enabled() {
  std::error_code ec;
  const bool present = std::filesystem::exists(file_, ec);
  // A missing file leaves ec clear and yields false; ec is set when the lookup itself fails, for
  // example on a folder that may not be searched, and that must not pass for "disabled".
  if (ec) return fail("failed to read " + file_.string() + ": " + ec.message());
  return present;
}

Status LoginItemFile::enable() {
  std::error_code ec;
  // Checked on each call, as the executable may have gone since construction. The error code is
  // not read: a failed lookup makes exists() return false, so it is refused like a missing file.
  if (!executable_.is_absolute() || !std::filesystem::exists(executable_, ec)) {
    return fail("the executable path " + executable_.string() + " cannot be used to start at login");
  }
  auto text = format_ == LoginItemFormat::XdgAutostart ? xdg_autostart_entry(name_, executable_, args_)
                                                       : launch_agent_plist(name_, executable_, args_);
  if (!text) return tl::unexpected(text.error());
  if (auto made = support::create_directories(file_.parent_path()); !made) {
    return fail(made.error().detailed());
  }
  // Enabling again rewrites the file, which brings an entry with older arguments up to date.
  if (auto written = support::write_file_atomic(file_, *text, {.temp_suffix = ".tmp", .mode = 0644}); !written) {
    return fail(written.error().detailed());
  }
  return {};
}

Status LoginItemFile::disable() {
  std::error_code ec;
  // The return value, false when there was nothing to remove, is ignored so that disabling twice
  // succeeds.
  std::filesystem::remove(file_, ec);
  if (ec) return fail("failed to remove " + file_.string() + ": " + ec.message());
  return {};
}

Result<std::unique_ptr<LoginItemFile>> create_login_item(std::string name,
                                                                const std::filesystem::path& executable,
                                                                std::vector<std::string> args) {
  const LoginItemFormat format = native_login_item_format();
  std::filesystem::path file;
  if (format == LoginItemFormat::XdgAutostart) {
    auto dir = default_autostart_dir();
    if (!dir) return tl::unexpected(dir.error());
    file = *dir / (name + ".desktop");
  } else {
    const char* home = std::getenv("HOME");
    // A relative HOME is refused because the plist path would then depend on the working
    // directory.
    if (!home || *home != '/') return fail("no home folder is set");
    file = std::filesystem::path(home) / "Library" / "LaunchAgents" / (name + ".plist");
  }
  // The name can be moved only here, after the file name has been built from it.
  return std::make_unique<LoginItemFile>(format, std::move(name), executable, std::move(args), std::move(file));
}

}  // namespace tovarindle::shell::services
