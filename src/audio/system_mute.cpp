#include "audio/system_mute.hpp"

#include <fmt/core.h>

#include "base/logging.hpp"

namespace system_mute {

namespace {

constexpr const char* kCommand = "pactl";
constexpr const char* kDefaultSink = "@DEFAULT_SINK@";

Backend with_runner(Backend b) {
  if (!b.runner) b.runner = std::make_shared<process_runner::SystemRunner>();
  return b;
}

std::string trim(std::string_view s) {
  auto b = s.find_first_not_of(" \t\r\n");
  if (b == std::string_view::npos) return {};
  auto e = s.find_last_not_of(" \t\r\n");
  return std::string(s.substr(b, e - b + 1));
}

Result<process_runner::Output> run_command(const Backend& b, const char* operation, std::vector<std::string> args) {
  auto out = b.runner->run(kCommand, args, b.command_limit);
  if (!out) return fail(out.error());
  if (out->exit_code != 0) return fail(fmt::format("{} failed: {}", operation, trim(out->stderr_text)));
  return out;
}

Result<bool> command_read_muted(const Backend& b) {
  auto out = run_command(b, "read mute state with pactl", {"get-sink-mute", kDefaultSink});
  if (!out) return fail(out.error());
  return trim(out->stdout_text) == "Mute: yes";
}

Status command_write_muted(const Backend& b, bool muted) {
  auto out = run_command(b, "write mute state with pactl", {"set-sink-mute", kDefaultSink, muted ? "1" : "0"});
  if (!out) return fail(out.error());
  return {};
}

}  // namespace

SystemMute::SystemMute(Backend backend) : backend_(with_runner(std::move(backend))) {}

Status SystemMute::mute_through_device() {
  const Backend& b = backend_;
  if (!b.output) return fail("no output device layer");
  auto device = b.output->default_output_device();
  if (!device) return fail(device.error());
  auto was = b.output->is_muted(*device);
  if (!was) return fail(fmt::format("read mute state failed: {}", was.error()));
  if (auto wrote = b.output->set_muted(*device, true); !wrote) {
    return fail(fmt::format("write mute state failed: {}", wrote.error()));
  }
  saved_ = DeviceSaved{*device, *was};
  logging::debug("[SystemMute/Linux] Saved original mute state via output device: {}", *was);
  return {};
}

Status SystemMute::mute() {
  auto direct = mute_through_device();
  if (direct) return {};
  logging::warn("[SystemMute/Linux] Output device mute failed, falling back to pactl: {}", direct.error());
  auto was = command_read_muted(backend_);
  if (!was) return fail(was.error());
  if (auto wrote = command_write_muted(backend_, true); !wrote) return wrote;
  saved_ = CommandSaved{*was};
  logging::debug("[SystemMute/Linux] Saved original mute state via pactl: {}", *was);
  return {};
}

Status SystemMute::restore() {
  const Backend& b = backend_;
  bool was_muted = false;
  if (saved_) {
    if (auto* device = std::get_if<DeviceSaved>(&*saved_)) {
      was_muted = device->was_muted;
      // The device that was muted gets its state back, even if the default
      // output changed meanwhile.
      Status wrote = b.output ? b.output->set_muted(device->device, was_muted) : fail("no output device layer");
      if (wrote) {
        logging::debug("[SystemMute/Linux] Restored original mute state: {}", was_muted);
        return {};
      }
      logging::warn("[SystemMute/Linux] Output device unmute failed, falling back to pactl: {}", wrote.error());
    } else {
      was_muted = std::get<CommandSaved>(*saved_).was_muted;
    }
  }
  if (auto wrote = command_write_muted(b, was_muted); !wrote) return wrote;
  logging::debug("[SystemMute/Linux] Restored original mute state: {}", was_muted);
  return {};
}

Status SystemMute::set_mute(bool muted) { return muted ? mute() : restore(); }

bool SystemMute::apply_mute() {
  rt::MutexLock lock(mutex_);
  if (applied_) {
    logging::debug("[SystemMute] Mute already applied, skipping");
    return false;
  }
  if (auto done = set_mute(true); !done) {
    logging::warn("[SystemMute] Failed to mute system: {}", done.error());
    return false;
  }
  applied_ = true;
  logging::info("[SystemMute] System muted successfully");
  return true;
}

bool SystemMute::remove_mute() {
  rt::MutexLock lock(mutex_);
  if (!applied_) {
    logging::debug("[SystemMute] Mute not applied, skipping unmute");
    return false;
  }
  auto done = set_mute(false);
  // Cleared either way: the next recording tries afresh rather than believing
  // the output is still muted by us.
  applied_ = false;
  if (!done) {
    logging::warn("[SystemMute] Failed to unmute system: {}", done.error());
    return false;
  }
  logging::info("[SystemMute] System unmuted successfully");
  return true;
}

}  // namespace system_mute
