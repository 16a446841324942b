#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "shell/api/types.hpp"

namespace tovarindle::shell {

// A menu item whose text may change. set_text is callable from any thread and
// does not wait for the main thread.
class TrayMenuItem {
 public:
  virtual ~TrayMenuItem() = default;
  virtual const std::string& id() const = 0;
  virtual std::string text() const = 0;
  virtual bool enabled() const = 0;
  virtual Status set_text(std::string text) = 0;
};

// One entry of a status-bar menu: an item or a separator (item null).
struct TrayMenuEntry {
  std::shared_ptr<TrayMenuItem> item{};
  bool is_separator() const { return item == nullptr; }
};

class TrayMenu {
 public:
  virtual ~TrayMenu() = default;
  virtual const std::vector<TrayMenuEntry>& entries() const = 0;
};

// A menu that is just its entries, as every shell builds it.
class EntryListMenu final : public TrayMenu {
 public:
  explicit EntryListMenu(std::vector<TrayMenuEntry> entries) : entries_(std::move(entries)) {}
  const std::vector<TrayMenuEntry>& entries() const override { return entries_; }

 private:
  std::vector<TrayMenuEntry> entries_;
};

struct TrayIcon {
  int width = 0;
  int height = 0;
  std::vector<std::uint8_t> rgba{};  // width * height * 4 bytes
  std::vector<std::uint8_t> png{};   // the encoded image it came from
};

struct TrayIconEvent {
  enum class Button { Left, Right, Middle };
  enum class State { Up, Down };
  enum class Kind { Click, DoubleClick, Enter, Move, Leave };
  Kind kind = Kind::Click;
  Button button = Button::Left;
  State state = State::Up;
};

struct TraySpec {
  std::string id{};  // "tovarindle-tray"
  TrayIcon icon{};
  bool icon_as_template = true;
  std::shared_ptr<TrayMenu> menu{};
  bool menu_on_left_click = false;
  std::function<void(const std::string& item_id)> on_menu{};  // main thread
  std::function<void(const TrayIconEvent&)> on_icon{};        // main thread
  // Called (main thread) when the desktop has no status-bar area to show the item in: at
  // start, and again whenever the area goes away after the item was shown there. The shell
  // shows the item by itself once an area appears, and then calls on_status_area.
  std::function<void()> on_no_status_area{};
  // Called (main thread) each time the item has registered with a status-bar area.
  std::function<void()> on_status_area{};
};

class TrayHandle {
 public:
  virtual ~TrayHandle() = default;
  virtual const std::string& id() const = 0;
};

class IdTrayHandle final : public TrayHandle {
 public:
  explicit IdTrayHandle(std::string id) : id_(std::move(id)) {}
  const std::string& id() const override { return id_; }

 private:
  std::string id_;
};

// Builds the status-bar item step by step, so each step can fail on its own.
class Tray {
 public:
  virtual ~Tray() = default;
  virtual Result<std::shared_ptr<TrayMenuItem>> create_item(std::string id, std::string text, bool enabled) = 0;
  virtual Result<TrayMenuEntry> create_separator() = 0;
  virtual Result<std::shared_ptr<TrayMenu>> create_menu(std::vector<TrayMenuEntry> entries) = 0;
  virtual Result<TrayIcon> decode_icon(const std::vector<std::uint8_t>& png) = 0;
  virtual Result<std::shared_ptr<TrayHandle>> create_tray_icon(TraySpec spec) = 0;
};

}  // namespace tovarindle::shell
