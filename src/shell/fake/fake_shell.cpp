/*
 * Plays the shell in memory: windows, tray, login item, updater and URL opener are plain objects
 * whose changes are recorded for a caller to read back. An operation that can be made to fail asks
 * failure() first and changes its state only when no injected failure matches; many then add a
 * line to the journal. Page commands enter through invoke, which checks the grants and then either
 * answers a shell command itself or passes the call to the application's handler on the main
 * thread. The shell's mutex_ guards windows, listeners, emits, failures and journal, while tray,
 * login item, updater and opener each have their own mutex. Application callbacks are copied out
 * under a lock and run after it is released, so they can call back into the shell.
 */
#include "shell/fake/fake_shell.hpp"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <future>

namespace tovarindle::shell::fake {

namespace {

// An empty field of `where` matches anything, but a filled one must equal what the operation
// passes. A failure with only the label "main" hits that window for any name, while one that sets
// a name never hits an operation that passes none, such as a window's show.
bool matches(const FailWhere& where, std::string_view label, std::string_view name) {
  return (where.label.empty() || where.label == label) && (where.name.empty() || where.name == name);
}

// Returns a Status, so callers with another result type take its error text and wrap it again.
Status off_main(std::string_view what) { return fail(std::string(what) + " must run on the main thread"); }

// Width and height from a PNG's header chunk.
Result<TrayIcon> read_png_header(const std::vector<std::uint8_t>& png) {
  static constexpr std::uint8_t kSignature[8] = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1a, '\n'};
  // The size test must come first: the checks and reads below reach byte 23. The 24 bytes are the
  // 8-byte signature, the chunk's length and type of 4 bytes each, then width and height of 4
  // bytes each.
  if (png.size() < 24 || !std::equal(std::begin(kSignature), std::end(kSignature), png.begin()) ||
      std::string(png.begin() + 12, png.begin() + 16) != "IHDR") {
    return fail("not a PNG image");
  }
  // PNG integers are big-endian: the bytes 0, 0, 1, 0 give 1 << 8, which is 256. Each byte is
  // widened to 32 bits unsigned before the shift so the top one does not shift into a sign bit.
  auto be32 = [&](std::size_t at) {
    return static_cast<int>((std::uint32_t{png[at]} << 24) | (std::uint32_t{png[at + 1]} << 16) |
                            (std::uint32_t{png[at + 2]} << 8) | std::uint32_t{png[at + 3]});
  };
  TrayIcon icon;
  icon.width = be32(16);
  icon.height = be32(20);
  // Only the encoded bytes are kept; no pixels are decoded, so rgba stays empty.
  icon.png = png;
  return icon;
}

}  // namespace

// ---------------------------------------------------------------- window

FakeWindow::FakeWindow(FakeShell& shell, std::string label, Rect frame)
    : shell_(shell), label_(std::move(label)), frame_(frame) {}

// The common first half of the window operations. A call from the wrong thread is refused before
// injected failures are looked at, and either refusal leaves no trace in calls_ or the journal.
// The caller changes the window's own state only if this succeeds.
Status FakeWindow::record(FakeOp op, const char* name, bool main_thread_only) {
  if (main_thread_only && !shell_.is_main_thread()) return off_main(name);
  if (auto text = shell_.failure(op, label_)) return fail(*text);
  {
    // Held only for this append. note() takes the shell's mutex, and keeping the two apart means
    // the window's lock is never held while waiting for the shell's.
    std::lock_guard lock(mutex_);
    calls_.emplace_back(name);
  }
  shell_.note("window " + label_ + " " + name);
  return {};
}

// The call is recorded before visible_ changes, under two separate locks, so another thread can
// see "show" in calls() just before is_visible() turns true.
Status FakeWindow::show() {
  auto status = record(FakeOp::WindowShow, "show", false);
  if (status) {
    std::lock_guard lock(mutex_);
    visible_ = true;
  }
  return status;
}

// Focus does not depend on visibility: a hidden window can be focused and stays hidden.
Status FakeWindow::focus() {
  auto status = record(FakeOp::WindowFocus, "focus", false);
  if (status) {
    std::lock_guard lock(mutex_);
    focused_ = true;
  }
  return status;
}

Status FakeWindow::hide() {
  auto status = record(FakeOp::WindowHide, "hide", false);
  if (status) {
    std::lock_guard lock(mutex_);
    visible_ = false;
    // Hiding also gives up the focus, so showing the window again does not bring it back; that
    // takes another focus().
    focused_ = false;
  }
  return status;
}

// Leaves focused_ as it was, which lets a caller tell this apart from show() followed by focus().
Status FakeWindow::show_without_activation() {
  auto status = record(FakeOp::WindowShowWithoutActivation, "show_without_activation", true);
  if (status) {
    std::lock_guard lock(mutex_);
    visible_ = true;
  }
  return status;
}

Status FakeWindow::set_frame(Rect frame) {
  auto status = record(FakeOp::WindowSetFrame, "set_frame", true);
  if (status) {
    std::lock_guard lock(mutex_);
    // The frame is stored as given, with no fitting to the work area.
    frame_ = frame;
  }
  return status;
}

bool FakeWindow::is_visible() const {
  std::lock_guard lock(mutex_);
  return visible_;
}

Rect FakeWindow::frame() const {
  std::lock_guard lock(mutex_);
  return frame_;
}

bool FakeWindow::is_focused() const {
  std::lock_guard lock(mutex_);
  return focused_;
}

std::vector<std::string> FakeWindow::calls() const {
  std::lock_guard lock(mutex_);
  return calls_;
}

// ---------------------------------------------------------------- tray

FakeTrayItem::FakeTrayItem(FakeShell& shell, std::string id, std::string text, bool enabled)
    : shell_(shell), id_(std::move(id)), enabled_(enabled), text_(std::move(text)) {}

std::string FakeTrayItem::text() const {
  std::lock_guard lock(mutex_);
  return text_;
}

Status FakeTrayItem::set_text(std::string text) {
  // Tray operations pass the item's id as the name and no label, so a failure aimed at one item
  // must set the name and leave the label empty.
  if (auto failure = shell_.failure(FakeOp::TraySetText, {}, id_)) return fail(*failure);
  std::lock_guard lock(mutex_);
  text_ = std::move(text);
  return {};
}

// The tray's state is public to the enclosing shell, which reads and changes it directly and must
// hold `mutex` while doing so.
class FakeShell::TrayImpl final : public Tray {
 public:
  explicit TrayImpl(FakeShell& shell) : shell_(shell) {}

  Result<std::shared_ptr<TrayMenuItem>> create_item(std::string id, std::string text, bool enabled) override {
    if (auto failure = shell_.failure(FakeOp::TrayCreateItem, {}, id)) return fail(*failure);
    auto item = std::make_shared<FakeTrayItem>(shell_, id, std::move(text), enabled);
    std::lock_guard lock(mutex);
    // A second item with the same id replaces the first in this lookup, though a menu already
    // built keeps the item it was given.
    items[id] = item;
    return item;
  }
  Result<TrayMenuEntry> create_separator() override {
    if (auto failure = shell_.failure(FakeOp::TrayCreateSeparator)) return fail(*failure);
    // An entry with a null item is what marks a separator.
    return TrayMenuEntry{};
  }
  Result<std::shared_ptr<TrayMenu>> create_menu(std::vector<TrayMenuEntry> entries) override {
    if (auto failure = shell_.failure(FakeOp::TrayCreateMenu)) return fail(*failure);
    return std::make_shared<EntryListMenu>(std::move(entries));
  }
  Result<TrayIcon> decode_icon(const std::vector<std::uint8_t>& png) override {
    if (auto failure = shell_.failure(FakeOp::TrayDecodeIcon)) return fail(*failure);
    return read_png_header(png);
  }
  Result<std::shared_ptr<TrayHandle>> create_tray_icon(TraySpec spec) override {
    if (auto failure = shell_.failure(FakeOp::TrayCreateIcon, {}, spec.id)) return fail(*failure);
    auto handle = std::make_shared<IdTrayHandle>(spec.id);
    shell_.note("tray icon " + spec.id);
    // The callback is picked and copied before the spec is moved into the member of the same name,
    // because the parameter is empty of its callbacks afterwards.
    std::function<void()> report;
    {
      std::lock_guard lock(mutex);
      report = status_area ? spec.on_status_area : spec.on_no_status_area;
      this->spec = std::move(spec);
    }
    // Runs on the calling thread once the mutex is free, since the callback may well use the tray,
    // and after the spec is stored, so it finds the icon in place.
    if (report) report();
    return handle;
  }

  FakeShell& shell_;
  mutable std::mutex mutex;
  std::map<std::string, std::shared_ptr<FakeTrayItem>, std::less<>> items;
  std::optional<TraySpec> spec;
  bool status_area = true;
};

// ---------------------------------------------------------------- services

class FakeShell::LaunchImpl final : public LaunchAtLogin {
 public:
  explicit LaunchImpl(FakeShell& shell) : shell_(shell) {}
  Result<bool> is_enabled() override {
    if (auto failure = shell_.failure(FakeOp::LaunchAtLoginIsEnabled)) return fail(*failure);
    std::lock_guard lock(mutex);
    return enabled;
  }
  Status enable() override { return set(FakeOp::LaunchAtLoginEnable, true); }
  Status disable() override { return set(FakeOp::LaunchAtLoginDisable, false); }

  // Shared by enable and disable. The journal gets a line even when the value was already set, so
  // repeated requests can be counted; a failed one changes and notes nothing.
  Status set(FakeOp op, bool value) {
    if (auto failure = shell_.failure(op)) return fail(*failure);
    {
      std::lock_guard lock(mutex);
      enabled = value;
    }
    shell_.note(value ? "launch at login enable" : "launch at login disable");
    return {};
  }

  FakeShell& shell_;
  mutable std::mutex mutex;
  bool enabled = false;
};

// Hands out scripted results in the order they were queued, one for each check. With two queued,
// the third check reports that there is no newer release.
class FakeShell::UpdaterImpl final : public Updater {
 public:
  explicit UpdaterImpl(FakeShell& shell) : shell_(shell) {}
  Result<std::shared_ptr<InstallableRelease>> check() override {
    std::unique_lock lock(mutex);
    // Counted before the failure test, so update_checks() includes checks that fail.
    ++checks;
    // This takes the shell's mutex while the updater's is held. Code that holds the shell's mutex
    // must therefore not go on to lock the updater's, or the two could deadlock. An injected
    // failure also leaves the queue as it was, so the next scripted result is still there once the
    // failure is cleared.
    if (auto failure = shell_.failure(FakeOp::UpdaterCheck)) return fail(*failure);
    if (scripted.empty()) return std::shared_ptr<InstallableRelease>();
    auto result = std::move(scripted.front());
    scripted.pop_front();
    return result;
  }

  FakeShell& shell_;
  mutable std::mutex mutex;
  std::deque<Result<std::shared_ptr<InstallableRelease>>> scripted;
  int checks = 0;
};

class FakeShell::OpenerImpl final : public UrlOpener {
 public:
  explicit OpenerImpl(FakeShell& shell) : shell_(shell) {}
  // Only remembers the address. The grant's scope is checked in run_shell_command, so application
  // code that calls the opener directly is not subject to it.
  Status open_url(std::string_view url) override {
    if (auto failure = shell_.failure(FakeOp::OpenUrl)) return fail(*failure);
    std::lock_guard lock(mutex);
    opened.emplace_back(url);
    return {};
  }

  FakeShell& shell_;
  mutable std::mutex mutex;
  std::vector<std::string> opened;
};

Status FakeRelease::download_and_install() {
  std::unique_lock lock(mutex_);
  // Counted before waiting, so a caller can watch installs() to learn that a held installation has
  // begun.
  ++installs_;
  // The wait gives up the mutex, which is what lets release() and set_install_result() in
  // meanwhile. The result is read afterwards, so one set during the hold is the one returned.
  released_.wait(lock, [&] { return !held_; });
  return result_;
}

int FakeRelease::installs() const {
  std::lock_guard lock(mutex_);
  return installs_;
}

void FakeRelease::set_install_result(Status result) {
  std::lock_guard lock(mutex_);
  result_ = std::move(result);
}

void FakeRelease::hold() {
  std::lock_guard lock(mutex_);
  held_ = true;
}

void FakeRelease::release() {
  {
    std::lock_guard lock(mutex_);
    held_ = false;
  }
  // Wakes every blocked installation, not just one, as held_ applies to them all.
  released_.notify_all();
}

// ---------------------------------------------------------------- shell

FakeShellOwner FakeShell::create(AppContext context, FakeOptions options) {
  // A shared_ptr has to own the shell from the start, because start, close_request and others call
  // shared_from_this().
  return FakeShellOwner(std::shared_ptr<FakeShell>(new FakeShell(std::move(context), std::move(options))));
}

FakeShell::FakeShell(AppContext context, FakeOptions options)
    : context_(std::move(context)),
      options_(std::move(options)),
      main_(std::make_unique<support::HeadlessMainLoop>()),
      runtime_(Runtime::create()),
      tray_(std::make_unique<TrayImpl>(*this)),
      launch_(std::make_unique<LaunchImpl>(*this)),
      updater_(std::make_unique<UpdaterImpl>(*this)),
      opener_(std::make_unique<OpenerImpl>(*this)),
      work_area_(options_.work_area),
      page_zoom_(options_.page_zoom) {
  // Configured windows start at the origin with their inner size from the configuration.
  for (const WindowConfig& config : context_.windows) {
    windows_.emplace(config.label, std::make_shared<FakeWindow>(
                                       *this, config.label,
                                       Rect{0, 0, config.inner_size.width, config.inner_size.height}));
  }
  for (const std::string& label : options_.windows) {
    // emplace keeps an existing entry, so an extra label that repeats a configured one leaves that
    // window and its size untouched. A new one gets an empty frame.
    windows_.emplace(label, std::make_shared<FakeWindow>(*this, label, Rect{}));
  }
}

FakeShell::~FakeShell() { shutdown(); }

// Background work and the main loop are told to stop before the shared objects and callbacks they
// may use are dropped. The destructor calls this too, so it can run a second time; the state
// emptied here is then simply empty.
void FakeShell::shutdown() {
  runtime_->shutdown();
  main_->stop();
  registry_.clear();
  // The callbacks are moved into these locals and destroyed on return, after the locks are
  // released. Destroying what they captured may run code that calls the shell, which would
  // deadlock under its mutex.
  ShellOptions options;
  std::map<ListenerId, Listener> listeners;
  std::optional<TraySpec> spec;
  {
    std::lock_guard lock(mutex_);
    options = std::exchange(shell_options_, {});
    listeners.swap(listeners_);
  }
  {
    std::lock_guard lock(tray_->mutex);
    spec.swap(tray_->spec);
  }
}

Result<std::filesystem::path> FakeShell::app_data_dir() const {
  if (auto failure = this->failure(FakeOp::AppDataDir)) return fail(*failure);
  return options_.data_dir;
}

MainThread& FakeShell::main_thread() { return *main_; }
Runtime& FakeShell::runtime() { return *runtime_; }
Tray& FakeShell::tray() { return *tray_; }
LaunchAtLogin& FakeShell::launch_at_login() { return *launch_; }
Updater& FakeShell::updater() { return *updater_; }
UrlOpener& FakeShell::url_opener() { return *opener_; }

// The caller must hold mutex_. That is why the failures are walked here directly: failure() would
// lock the same mutex again. The event's name is matched as the failure's name.
Status FakeShell::emit_locked_check(std::string_view label, std::string_view event) const {
  if (!windows_.contains(label)) return fail("no window with the label " + std::string(label));
  for (const auto& [op, entry] : failures_) {
    if (op == FakeOp::EmitTo && matches(entry.first, label, event)) return fail(entry.second);
  }
  return {};
}

Status FakeShell::emit_to(std::string_view label, std::string_view event, const Json& payload) {
  {
    std::lock_guard lock(mutex_);
    if (auto status = emit_locked_check(label, event); !status) return status;
    // The last field tells an emit to one window (false) from one made by emit_all (true).
    emits_[std::string(label)].push_back({std::string(event), payload, false});
  }
  emitted_.notify_all();
  return {};
}

Status FakeShell::emit_all(std::string_view event, const Json& payload) {
  std::lock_guard lock(mutex_);
  // The first pass checks each window and only the second records, so the emit is all or nothing:
  // a failure set for "reminder" alone keeps the event from "main" as well. With no windows it
  // succeeds and records nothing.
  for (const auto& [label, window] : windows_) {
    if (auto status = emit_locked_check(label, event); !status) return status;
  }
  for (const auto& [label, window] : windows_) emits_[label].push_back({std::string(event), payload, true});
  emitted_.notify_all();
  return {};
}

ListenerId FakeShell::listen(std::string_view label, std::string_view event, PageEventHandler handler) {
  std::lock_guard lock(mutex_);
  // Ids come from the same counter that answers a page's listen command, so the two kinds never
  // share a number.
  ListenerId id = next_listener_++;
  listeners_.emplace(id, Listener{std::string(label), std::string(event), std::move(handler)});
  return id;
}

// An unknown id is ignored. A delivery already under way works on its own copies, so a handler may
// still run once after this returns.
void FakeShell::unlisten(ListenerId id) {
  std::lock_guard lock(mutex_);
  listeners_.erase(id);
}

std::shared_ptr<Window> FakeShell::get_window(std::string_view label) { return window(label); }

std::shared_ptr<FakeWindow> FakeShell::window(std::string_view label) {
  std::lock_guard lock(mutex_);
  auto it = windows_.find(label);
  return it == windows_.end() ? nullptr : it->second;
}

Result<std::shared_ptr<Window>> FakeShell::create_panel(const PanelSpec& spec) {
  // The checks run in a fixed order: thread, injected failure, then a label already in use. Only a
  // panel that passes all three is stored and noted.
  if (!is_main_thread()) return tl::unexpected(off_main("create_panel").error());
  if (auto failure = this->failure(FakeOp::CreatePanel, spec.label)) return fail(*failure);
  std::shared_ptr<FakeWindow> panel;
  {
    std::lock_guard lock(mutex_);
    if (windows_.contains(spec.label)) return fail("a window with the label " + spec.label + " already exists");
    panel = std::make_shared<FakeWindow>(*this, spec.label, spec.frame);
    windows_.emplace(spec.label, panel);
    // The window takes just the label and frame; the rest of the spec can be read back through
    // panel_spec(), which shows the latest panel created.
    panel_spec_ = spec;
  }
  note("create_panel " + spec.label);
  return std::shared_ptr<Window>(panel);
}

Result<Rect> FakeShell::primary_work_area() {
  if (!is_main_thread()) return tl::unexpected(off_main("primary_work_area").error());
  if (auto failure = this->failure(FakeOp::PrimaryWorkArea)) return fail(*failure);
  std::lock_guard lock(mutex_);
  return work_area_;
}

double FakeShell::page_zoom() {
  std::lock_guard lock(mutex_);
  return page_zoom_;
}

Status FakeShell::set_accessory_policy() {
  if (auto failure = this->failure(FakeOp::SetAccessoryPolicy)) return fail(*failure);
  {
    std::lock_guard lock(mutex_);
    // Counts successful calls only, since an injected failure returns before this.
    ++accessory_calls_;
  }
  note("set_accessory_policy");
  return {};
}

// Records the request and returns; neither the process nor the main loop ends. A later call
// overwrites the status, while the journal keeps both.
void FakeShell::exit(int status) {
  {
    std::lock_guard lock(mutex_);
    exit_status_ = status;
  }
  note("exit " + std::to_string(status));
}

void FakeShell::request_restart() {
  {
    std::lock_guard lock(mutex_);
    ++restarts_;
  }
  note("request_restart");
}

// ---------------------------------------------------------------- driving

Status FakeShell::start(ShellOptions options) {
  std::function<Status(AppHandle)> setup;
  {
    std::lock_guard lock(mutex_);
    shell_options_ = std::move(options);
    // Copied out because setup normally calls back into the shell, whose methods take mutex_.
    setup = shell_options_.setup;
  }
  if (!setup) return {};
  AppHandle self = shared_from_this();
  // The lambda may refer to locals because on_main hands back setup's result, so it has run by the
  // time this returns.
  return on_main([&] { return setup(self); });
}

// Takes effect with the next invoke; a call already dispatched carries its own copy of the old
// handler.
void FakeShell::set_command_handler(CommandHandler handler) {
  std::lock_guard lock(mutex_);
  shell_options_.command_handler = std::move(handler);
}

void FakeShell::set_window_event_handler(std::function<void(AppHandle, WindowEvent&)> handler) {
  std::lock_guard lock(mutex_);
  shell_options_.on_window_event = std::move(handler);
}

Answer FakeShell::invoke(std::string_view label, std::string_view command, Json args, PageOrigin origin) {
  // Grants come before any lookup, so a command that is both unknown and ungranted is answered as
  // not allowed, not as not found.
  auto grants = context_.grants.check(command, label, origin);
  if (!grants) return RejectedText{grants.error()};
  Call call{std::string(command), std::string(label), std::move(args), std::move(*grants)};
  // Shell commands are answered on the calling thread and work with no command handler installed.
  if (call.name.starts_with("plugin:")) return run_shell_command(call);

  CommandHandler handler;
  {
    std::lock_guard lock(mutex_);
    handler = shell_options_.command_handler;
  }
  if (!handler) return RejectedText{not_found_text(call.name)};

  // Shared with the Reply, which may outlive this call: a handler that answers after the timeout
  // still finds a live promise, and its answer is dropped.
  auto answer = std::make_shared<std::promise<Answer>>();
  std::future<Answer> answered = answer->get_future();
  Reply reply([answer](Answer a) { answer->set_value(std::move(a)); });
  // Captures by value because the posted copy may run after invoke has timed out and its locals
  // are gone.
  auto dispatch = [handler, call, reply] {
    // A handler returns false for a command it does not know and must then leave the reply alone,
    // as it is answered here.
    if (!handler(call, reply)) reply.reject_text(not_found_text(call.name));
  };
  // On the main thread the handler has to run at once: a posted task could not start while this
  // thread waits below. For the same reason, a handler that answers from a later main-thread task
  // runs into the timeout when invoked from here.
  if (is_main_thread()) {
    dispatch();
  } else {
    main_->post(dispatch);
  }
  if (answered.wait_for(options_.answer_timeout) != std::future_status::ready) {
    return RejectedText{"no answer to " + call.name + " within the fake's timeout"};
  }
  return answered.get();
}

Answer FakeShell::run_shell_command(const Call& call) {
  // Gives a pointer into call.args, valid as long as the call is, or null when the key is missing
  // or its value is not text.
  auto text_arg = [&](const char* key) -> const std::string* {
    auto it = call.args.find(key);
    return it != call.args.end() && it->is_string() ? &it->get_ref<const std::string&>() : nullptr;
  };
  if (call.name == kEventListenCommand) {
    if (!text_arg("event")) return RejectedText{"invalid args `event` for command `" + call.name + "`"};
    std::lock_guard lock(mutex_);
    // Hands out an id but stores no listener: what a page listens to is not tracked, and emits are
    // recorded for the window either way. Hence unlisten resolves without looking at its
    // arguments.
    return Resolved{Json(next_listener_++)};
  }
  if (call.name == kEventUnlistenCommand) return Resolved{Json(nullptr)};
  if (call.name == kEventEmitCommand) {
    const std::string* event = text_arg("event");
    if (!event) return RejectedText{"invalid args `event` for command `" + call.name + "`"};
    // A page may leave the payload out; listeners then receive null.
    Json payload = call.args.contains("payload") ? call.args["payload"] : Json(nullptr);
    if (auto status = check_page_emit(call.window_label, *event, payload); !status) {
      return RejectedText{status.error()};
    }
    note("page emit " + call.window_label + " " + *event);
    // From the main thread, delivery moves to the runtime, so listeners do not run inside the
    // caller's main-thread task and the command may resolve before they have finished. From
    // another thread they run here and are done before it resolves. The task holds the shell and
    // copies of its data, as this frame may be gone by then.
    if (is_main_thread()) {
      runtime_->spawn([self = shared_from_this(), call, event = *event, payload] {
        self->deliver_page_event(call.window_label, event, payload);
      });
    } else {
      deliver_page_event(call.window_label, *event, payload);
    }
    return Resolved{Json(nullptr)};
  }
  if (call.name == kOpenUrlCommand) {
    // Must precede the next step, which dereferences the url argument and relies on this check
    // having refused a missing or non-text one.
    if (auto status = check_open_url(call.grants, call.args); !status) return RejectedText{status.error()};
    if (auto status = opener_->open_url(*text_arg("url")); !status) return RejectedText{status.error()};
    return Resolved{Json(nullptr)};
  }
  // Reached by a "plugin:" command that was granted but is none of the four handled above.
  return RejectedText{not_found_text(call.name)};
}

// Calls the handlers whose label and event both match exactly, in order of registration since ids
// only grow, and returns how many there were. They run on the calling thread.
std::size_t FakeShell::deliver_page_event(std::string_view label, std::string_view event, const Json& payload) {
  std::vector<PageEventHandler> handlers;
  {
    std::lock_guard lock(mutex_);
    for (const auto& [id, listener] : listeners_) {
      if (listener.label == label && listener.event == event) handlers.push_back(listener.handler);
    }
  }
  PageEvent page_event{std::string(event), payload, std::string(label)};
  for (const auto& handler : handlers) handler(page_event);
  return handlers.size();
}

// Returns true if the window was kept open. False means it was closed, or that no window has this
// label, in which case the handler is not asked. Without a handler the window closes.
bool FakeShell::close_request(std::string_view label) {
  std::function<void(AppHandle, WindowEvent&)> handler;
  {
    std::lock_guard lock(mutex_);
    if (!windows_.contains(label)) return false;
    handler = shell_options_.on_window_event;
  }
  WindowEvent event{WindowEvent::Kind::CloseRequested, std::string(label)};
  if (handler) {
    AppHandle self = shared_from_this();
    on_main([&] { handler(self, event); });
  }
  if (!event.close_prevented) {
    remove_window(label);
    note("window " + std::string(label) + " closed");
  }
  return event.close_prevented;
}

void FakeShell::second_launch(std::vector<std::string> args, std::string cwd) {
  std::function<void(AppHandle, std::vector<std::string>, std::string)> callback;
  {
    std::lock_guard lock(mutex_);
    callback = shell_options_.on_second_launch;
  }
  // Called directly on the caller's thread, unlike the window and tray callbacks below and above,
  // which go through on_main.
  if (callback) callback(shared_from_this(), std::move(args), std::move(cwd));
}

// The id is passed on as given, without looking it up in the menu or asking whether the item is
// enabled. Before a tray icon exists nothing happens.
void FakeShell::tray_menu_click(const std::string& item_id) {
  std::function<void(const std::string&)> on_menu;
  {
    std::lock_guard lock(tray_->mutex);
    if (tray_->spec) on_menu = tray_->spec->on_menu;
  }
  if (on_menu) on_main([&] { on_menu(item_id); });
}

void FakeShell::tray_icon_event(const TrayIconEvent& event) {
  std::function<void(const TrayIconEvent&)> on_icon;
  {
    std::lock_guard lock(tray_->mutex);
    if (tray_->spec) on_icon = tray_->spec->on_icon;
  }
  if (on_icon) on_main([&] { on_icon(event); });
}

void FakeShell::drain_main() { main_->drain(); }

void FakeShell::main_loop_gone() {
  std::fputs("fake shell: on_main called after the main loop stopped\n", stderr);
  std::abort();
}

// ---------------------------------------------------------------- windows, failures, records

std::shared_ptr<FakeWindow> FakeShell::add_window(std::string label, Rect frame) {
  auto window = std::make_shared<FakeWindow>(*this, label, frame);
  std::lock_guard lock(mutex_);
  // Replaces a window that already has this label, where the constructor would keep it; those
  // holding the old window go on using an object the shell no longer finds.
  windows_[std::move(label)] = window;
  return window;
}

void FakeShell::remove_window(std::string_view label) {
  // Declared before the lock so that it is destroyed after it: if this was the last reference, the
  // window goes away with mutex_ already released. Emits recorded for the label stay.
  std::shared_ptr<FakeWindow> removed;
  std::lock_guard lock(mutex_);
  if (auto it = windows_.find(label); it != windows_.end()) {
    removed = it->second;
    windows_.erase(it);
  }
}

std::optional<PanelSpec> FakeShell::panel_spec() const {
  std::lock_guard lock(mutex_);
  return panel_spec_;
}

void FakeShell::set_work_area(Rect area) {
  std::lock_guard lock(mutex_);
  work_area_ = area;
}

void FakeShell::set_page_zoom(double zoom) {
  std::lock_guard lock(mutex_);
  page_zoom_ = zoom;
}

// The failure stays in force for each matching operation until it is cleared; it is not used up by
// the first one.
void FakeShell::inject_failure(FakeOp op, std::string text, FailWhere where) {
  std::lock_guard lock(mutex_);
  failures_.emplace(op, std::make_pair(std::move(where), std::move(text)));
}

void FakeShell::clear_failure(FakeOp op) {
  std::lock_guard lock(mutex_);
  failures_.erase(op);
}

void FakeShell::clear_failures() {
  std::lock_guard lock(mutex_);
  failures_.clear();
}

// Callers must not hold mutex_. The text is returned as a copy, so it stays valid if the failure
// is cleared meanwhile. With several failures for one operation, the first that matches decides.
std::optional<std::string> FakeShell::failure(FakeOp op, std::string_view label, std::string_view name) const {
  std::lock_guard lock(mutex_);
  auto [begin, end] = failures_.equal_range(op);
  for (auto it = begin; it != end; ++it) {
    if (matches(it->second.first, label, name)) return it->second.second;
  }
  return std::nullopt;
}

std::vector<EmitRecord> FakeShell::emitted(std::string_view label) const {
  std::lock_guard lock(mutex_);
  auto it = emits_.find(label);
  return it == emits_.end() ? std::vector<EmitRecord>{} : it->second;
}

std::vector<std::string> FakeShell::emitted_events(std::string_view label) const {
  std::vector<std::string> names;
  for (const EmitRecord& record : emitted(label)) names.push_back(record.event);
  return names;
}

// Counts what is already recorded since the last clear_emits, not just new arrivals: with one such
// event on record, a count of 2 waits for one more, and a count of 0 succeeds at once. Returns
// false if the timeout passes first.
bool FakeShell::wait_for_emit(std::string_view label, std::string_view event, std::size_t count,
                              std::chrono::milliseconds timeout) const {
  std::unique_lock lock(mutex_);
  return emitted_.wait_for(lock, timeout, [&] {
    auto it = emits_.find(label);
    if (it == emits_.end()) return count == 0;
    return static_cast<std::size_t>(std::count_if(it->second.begin(), it->second.end(),
                                                  [&](const EmitRecord& r) { return r.event == event; })) >= count;
  });
}

void FakeShell::clear_emits() {
  std::lock_guard lock(mutex_);
  emits_.clear();
}

// Takes mutex_, so callers close their own locked block before noting a line.
void FakeShell::note(std::string line) {
  std::lock_guard lock(mutex_);
  journal_.push_back(std::move(line));
}

std::vector<std::string> FakeShell::journal() const {
  std::lock_guard lock(mutex_);
  return journal_;
}

std::optional<int> FakeShell::exit_status() const {
  std::lock_guard lock(mutex_);
  return exit_status_;
}

int FakeShell::restart_requests() const {
  std::lock_guard lock(mutex_);
  return restarts_;
}

int FakeShell::accessory_policy_calls() const {
  std::lock_guard lock(mutex_);
  return accessory_calls_;
}

std::vector<std::string> FakeShell::opened_urls() const {
  std::lock_guard lock(opener_->mutex);
  return opener_->opened;
}

std::optional<TraySpec> FakeShell::tray_spec() const {
  std::lock_guard lock(tray_->mutex);
  return tray_->spec;
}

// Reports changes only; setting the present state again calls nothing. Before an icon exists the
// state is just remembered, and create_tray_icon picks its first callback from it.
void FakeShell::set_status_area(bool present) {
  std::function<void()> report;
  {
    std::lock_guard lock(tray_->mutex);
    if (tray_->status_area == present) return;
    tray_->status_area = present;
    if (tray_->spec) report = present ? tray_->spec->on_status_area : tray_->spec->on_no_status_area;
  }
  // Called without the mutex so that the callback can use the tray.
  if (report) report();
}

std::shared_ptr<FakeTrayItem> FakeShell::tray_item(std::string_view id) const {
  std::lock_guard lock(tray_->mutex);
  auto it = tray_->items.find(id);
  return it == tray_->items.end() ? nullptr : it->second;
}

std::vector<std::string> FakeShell::tray_menu_texts() const {
  std::vector<std::string> lines;
  std::lock_guard lock(tray_->mutex);
  if (!tray_->spec || !tray_->spec->menu) return lines;
  for (const TrayMenuEntry& entry : tray_->spec->menu->entries()) {
    // An item with the id "quit" and the text "Quit" gives "quit=Quit". Reading the text locks the
    // item's mutex inside the tray's, so code holding an item's lock must not reach for the
    // tray's.
    lines.push_back(entry.is_separator() ? "-" : entry.item->id() + "=" + entry.item->text());
  }
  return lines;
}

// Sets the state as if changed from outside: no injected failure applies and the journal gets no
// line.
void FakeShell::set_launch_at_login_enabled(bool enabled) {
  std::lock_guard lock(launch_->mutex);
  launch_->enabled = enabled;
}

bool FakeShell::launch_at_login_enabled() const {
  std::lock_guard lock(launch_->mutex);
  return launch_->enabled;
}

// The result may also be an error, which makes that one check fail, whereas an injected
// UpdaterCheck failure lasts until cleared.
void FakeShell::script_update_check(Result<std::shared_ptr<InstallableRelease>> result) {
  std::lock_guard lock(updater_->mutex);
  updater_->scripted.push_back(std::move(result));
}

int FakeShell::update_checks() const {
  std::lock_guard lock(updater_->mutex);
  return updater_->checks;
}

}  // namespace tovarindle::shell::fake
