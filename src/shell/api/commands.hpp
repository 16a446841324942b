#pragma once

#include <atomic>
#include <cstddef>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "shell/api/grants.hpp"
#include "shell/api/types.hpp"

namespace tovarindle::shell {

// The three ways a command call ends.
struct Resolved {  // success with a JSON value (null for nothing)
  Json value{};
};
struct Rejected {  // a command's own failure, sent as {"code", "message"}
  std::string code{};
  std::string message{};
};
struct RejectedText {  // refused before the command ran (grant, unknown name, arguments)
  std::string text{};
};
using Answer = std::variant<Resolved, Rejected, RejectedText>;

// {"code": ..., "message": ...} in that order.
Json rejection_json(const Rejected& rejected);

// One invocation from a page. window_label comes from the web view that sent it.
struct Call {
  std::string name{};
  std::string window_label{};
  Json args = Json::object();
  std::vector<GrantEntry> grants{};  // the grant entries that admitted the call
  // The arguments object as the page's message held it, already checked to be
  // JSON, when the call came from a page. `args` is built from it only when it
  // is small (kArgsTreeLimit) and is otherwise left empty: a command that can
  // receive large arguments reads them from this text with a streaming reader.
  std::shared_ptr<const std::string> args_text{};
};

// The largest arguments text for which a shell also builds the `args` tree:
// at most half a million values, where a reference image can bring millions.
inline constexpr std::size_t kArgsTreeLimit = 1024u * 1024;

// The answer slot of one call: the first answer wins, later ones are dropped.
// Copyable; may be answered from any thread.
class Reply {
 public:
  using Sink = std::function<void(Answer)>;
  explicit Reply(Sink sink) : state_(std::make_shared<State>(std::move(sink))) {}

  // False when the call was already answered.
  bool answer(Answer answer) const {
    if (state_->answered.exchange(true)) return false;
    state_->sink(std::move(answer));
    return true;
  }
  bool resolve(Json value) const { return answer(Resolved{std::move(value)}); }
  bool reject(std::string code, std::string message) const {
    return answer(Rejected{std::move(code), std::move(message)});
  }
  bool reject_text(std::string text) const { return answer(RejectedText{std::move(text)}); }
  bool answered() const { return state_->answered.load(); }

 private:
  struct State {
    explicit State(Sink s) : sink(std::move(s)) {}
    Sink sink;
    std::atomic<bool> answered{false};
  };
  std::shared_ptr<State> state_;
};

// Returns false when it does not know the command; the shell then answers
// "Command <name> not found". When it returns true it answers the reply exactly
// once, now or later from another thread.
using CommandHandler = std::function<bool(const Call&, Reply)>;

}  // namespace tovarindle::shell
