// A draft's inputs on their way in.
//
// BM_ValidateLargestJpeg: validate_input of a 4096 x 4096 JPEG (the largest
// accepted size), decoded, scaled to 1224 x 1224 and encoded as the PNG that
// is sent. Target: under 400 ms, peak heap under 256 MiB.
//
// BM_ReadInputArgument: a page's message carrying 8 MiB of referenceBytes
// (about 30 MB of text) read the way the application reads it: the bridge
// splits the message, the dispatcher streams the argument into the draft
// input the character service receives. Target: under 200 ms and under
// 32 MiB of memory beyond the message text and the bytes themselves.
//
// Memory is what the call takes beyond what was in use before it, at its
// highest (see memory_peak.hpp).

#include <benchmark/benchmark.h>

#include <future>
#include <memory>
#include <string>

#include "character_service/images.hpp"
#include "character_service/validation.hpp"
#include "commands/dispatch.hpp"
#include "memory_peak.hpp"
#include "shell/fake/fake_shell.hpp"
#include "testkit/refusing_character_service.hpp"
#if TOVARINDLE_HAS_DESKTOP
#include "shell/gtk/bridge_protocol.hpp"
#endif

namespace {

using namespace tovarindle;
constexpr double kMiB = 1024.0 * 1024.0;

void BM_ValidateLargestJpeg(benchmark::State& state) {
  // A photograph-like picture: smooth shading with fine detail on top.
  const auto file = character_service::testing::jpeg({.width = 4096, .height = 4096, .subsampling = TJSAMP_420,
                                                      .pixel = [](std::uint32_t x, std::uint32_t y, int c) {
                                                        const std::uint32_t detail = (x * 7919u + y * 104729u) >> 5;
                                                        return std::uint8_t((x / 16 + y / 24 + c * 60 + detail % 23) & 255);
                                                      }});
  state.counters["file_MiB"] = static_cast<double>(file.size()) / kMiB;
  std::size_t peak = 0, sent = 0;
  for (auto _ : state) {
    state.PauseTiming();
    character::model::CharacterGenerationInput input{std::nullopt, file, "image/jpeg", true};
    memory_peak::reset_peak();
    const std::size_t before = memory_peak::in_use();
    state.ResumeTiming();
    auto validated = character_service::validate_input(std::move(input));
    state.PauseTiming();
    if (!validated || !validated->reference_png()) {
      state.SkipWithError("the image was refused");
      break;
    }
    // The input's copy of the file is counted: the service receives it that way.
    peak = std::max(peak, memory_peak::peak() - before + file.size());
    sent = validated->reference_png()->size();
    state.ResumeTiming();
  }
  state.counters["peak_memory_MiB"] = static_cast<double>(peak) / kMiB;
  state.counters["png_MiB"] = static_cast<double>(sent) / kMiB;
}
BENCHMARK(BM_ValidateLargestJpeg)->Unit(benchmark::kMillisecond)->Repetitions(10)->ReportAggregatesOnly(true);

std::string message_with_reference(std::size_t bytes) {
  std::string list;
  list.reserve(bytes * 4);
  std::uint32_t seed = 12345;
  for (std::size_t i = 0; i < bytes; ++i) {
    seed = seed * 1103515245u + 12345u;
    if (i > 0) list += ',';
    list += std::to_string((seed >> 16) & 255);
  }
  return R"({"command":"submit_character_inputs","args":{"characterId":"0f8fad5b-d9cb-469f-a165-70867728950e",)"
         R"("input":{"prompt":"A hero in a red cape","referenceBytes":[)" +
         list + R"(],"referenceContentType":"image/jpeg","rightsConfirmed":true}}})";
}

void BM_ReadInputArgument(benchmark::State& state) {
  constexpr std::size_t kBytes = 8 * 1024 * 1024;
  const std::string message = message_with_reference(kBytes);
  state.counters["message_MiB"] = static_cast<double>(message.size()) / kMiB;
  shell::fake::FakeOptions options;
  options.windows = {"main"};
  shell::fake::FakeShellOwner shell = shell::fake::FakeShell::create({}, options);
  auto service = std::make_shared<testkit::RefusingCharacterService>();
  shell->state().manage<character_service::CharacterOperations>(service);
  std::size_t peak = 0;
  for (auto _ : state) {
    state.PauseTiming();
    std::string text = message;
    memory_peak::reset_peak();
    const std::size_t before = memory_peak::in_use();
    state.ResumeTiming();
#if TOVARINDLE_HAS_DESKTOP
    auto invocation = shell::gtk::parse_invocation(std::move(text));
    if (!invocation) {
      state.SkipWithError("the message was refused");
      break;
    }
    shell::Call call{invocation->command, "main", std::move(invocation->args), {}, std::move(invocation->args_text)};
#else
    // Without the desktop shell: the arguments' text as the bridge would keep it.
    const auto begin = text.find(R"({"characterId")");
    text.resize(text.size() - 1);
    text.erase(0, begin);
    shell::Call call{"submit_character_inputs", "main", shell::Json::object(), {},
                     std::make_shared<const std::string>(std::move(text))};
#endif
    auto answered = std::make_shared<std::promise<void>>();
    auto done = answered->get_future();
    shell::Reply reply([answered](shell::Answer) { answered->set_value(); });
    shell->on_main([&] { return commands::handle_command(shell.handle(), call, reply); });
    call = {};
    done.wait();
    state.PauseTiming();
    if (service->submitted.size() != 1 || service->submitted[0].reference_bytes->size() != kBytes) {
      state.SkipWithError("the bytes did not arrive");
      break;
    }
    service->submitted.clear();
    peak = std::max(peak, memory_peak::peak() - before);
    state.ResumeTiming();
  }
  // The message text is counted in `before`; the peak holds the 8 MiB of bytes.
  state.counters["peak_memory_MiB"] = static_cast<double>(peak) / kMiB;
  state.counters["beyond_bytes_MiB"] = static_cast<double>(peak - std::min(peak, kBytes)) / kMiB;
}
BENCHMARK(BM_ReadInputArgument)->Unit(benchmark::kMillisecond)->Repetitions(10)->ReportAggregatesOnly(true);

}  // namespace
