#include "platform/linux/pulse_audio.hpp"

#include <pulse/pulseaudio.h>
#include <sys/inotify.h>
#include <unistd.h>

#include <fmt/core.h>

#include <algorithm>
#include <array>
#include <cstdlib>
#include <utility>

#include "base/logging.hpp"
#include "rt/mutex.hpp"

namespace platform::pulse {

namespace {

constexpr std::uint32_t kRecordingRate = 48000;

// Completion of one request to the server, signalled from the main loop's thread.
struct Waiter {
  rt::Mutex mutex;
  rt::CondVar cv;
  bool done GUARDED_BY(mutex) = false;
  std::string error GUARDED_BY(mutex);

  void finish(std::string err = {}) {
    {
      rt::MutexLock lock(mutex);
      if (done) return;
      done = true;
      error = std::move(err);
    }
    cv.notify_all();
  }
  bool wait(std::chrono::milliseconds limit) {
    rt::UniqueLock lock(mutex);
    return cv.wait_for(lock, limit, [&]() REQUIRES(mutex) { return done; });
  }
};

struct SourceInfo {
  std::string name;  // the server's stable identifier
  std::string description;  // what users see
  std::uint32_t rate = 48000;
  std::uint8_t channels = 1;
  bool monitor = false;
  bool hardware = false;
  std::string bus;
  std::string form_factor;
};

std::string prop(const pa_proplist* list, const char* key) {
  const char* v = list ? pa_proplist_gets(list, key) : nullptr;
  return v ? v : "";
}

SourceInfo convert(const pa_source_info* i) {
  SourceInfo s;
  s.name = i->name ? i->name : "";
  s.description = i->description ? i->description : s.name;
  s.rate = i->sample_spec.rate;
  s.channels = i->sample_spec.channels;
  s.monitor = i->monitor_of_sink != PA_INVALID_INDEX;
  s.hardware = (i->flags & PA_SOURCE_HARDWARE) != 0;
  s.bus = prop(i->proplist, PA_PROP_DEVICE_BUS);
  s.form_factor = prop(i->proplist, PA_PROP_DEVICE_FORM_FACTOR);
  return s;
}

std::optional<InterfaceKind> interface_of(const SourceInfo& s) {
  if (s.bus == "usb") return InterfaceKind::Usb;
  if (s.bus == "bluetooth") return InterfaceKind::Bluetooth;
  if (s.bus == "firewire" || s.bus == "ieee1394") return InterfaceKind::FireWire;
  if (s.bus == "thunderbolt") return InterfaceKind::Thunderbolt;
  // The machine's own sound chip sits on the PCI bus.
  if (s.form_factor == "internal" || s.bus == "pci") return InterfaceKind::BuiltIn;
  if (s.bus == "network") return InterfaceKind::Network;
  return std::nullopt;
}

}  // namespace

struct PulseAudioHost::Impl {
  Options options;
  pa_threaded_mainloop* loop = nullptr;
  pa_context* ctx = nullptr;  // replaced, under the loop lock, when the server comes back
  bool subscribed = false;    // ctx reports source and server changes; under the loop lock
  std::shared_ptr<Waiter> connected;
  rt::Mutex reconnect_mutex;  // one reconnection at a time
  rt::Mutex listener_mutex;
  std::function<void()> listener GUARDED_BY(listener_mutex);
  // While no server answers: a watch on the folders of its socket, so that
  // its coming back is told rather than asked for on a timer. Under the loop lock.
  std::optional<std::filesystem::path> socket;
  int watch_fd = -1;
  pa_io_event* watch_event = nullptr;
  bool awaiting_socket = false;  // watched, and the socket was not there at the last look
  // Watched, and the socket was still there at the last look: a stopping
  // server drops its clients before it unlinks its socket.
  bool socket_lingering = false;

  ~Impl() {
    if (!loop) return;
    pa_threaded_mainloop_lock(loop);
    stop_watch();
    if (ctx) {
      pa_context_set_state_callback(ctx, nullptr, nullptr);
      pa_context_set_subscribe_callback(ctx, nullptr, nullptr);
      pa_context_disconnect(ctx);
      pa_context_unref(ctx);
    }
    pa_threaded_mainloop_unlock(loop);
    pa_threaded_mainloop_stop(loop);
    pa_threaded_mainloop_free(loop);
  }

  struct Lock {
    pa_threaded_mainloop* loop;
    bool held;
    explicit Lock(pa_threaded_mainloop* l) : loop(l), held(!pa_threaded_mainloop_in_thread(l)) {
      if (held) pa_threaded_mainloop_lock(loop);
    }
    ~Lock() {
      if (held) pa_threaded_mainloop_unlock(loop);
    }
  };

  std::string context_error() { return pa_strerror(pa_context_errno(ctx)); }

  // Issues a request under the loop lock and waits for its completion without it.
  bool ready() {
    Lock lock(loop);
    return ctx && pa_context_get_state(ctx) == PA_CONTEXT_READY;
  }

  // Opens a new connection; the old one, if any, is dropped. Streams of the old
  // connection have failed and are rebuilt by their owners.
  Status establish() {
    rt::MutexLock serial(reconnect_mutex);
    Status opened = connect_once();
    Lock lock(loop);
    if (opened) {
      stop_watch();
    } else {
      await_socket();
    }
    return opened;
  }

  Status connect_once() {
    if (ready()) return {};
    auto waiter = std::make_shared<Waiter>();
    {
      Lock lock(loop);
      if (ctx) {
        pa_context_set_state_callback(ctx, nullptr, nullptr);
        pa_context_set_subscribe_callback(ctx, nullptr, nullptr);
        pa_context_disconnect(ctx);
        pa_context_unref(ctx);
        ctx = nullptr;
      }
      subscribed = false;
      connected = waiter;
      pa_proplist* props = pa_proplist_new();
      pa_proplist_sets(props, PA_PROP_APPLICATION_NAME, options.application_name.c_str());
      pa_proplist_sets(props, PA_PROP_MEDIA_ROLE, "production");
      ctx = pa_context_new_with_proplist(pa_threaded_mainloop_get_api(loop), options.application_name.c_str(), props);
      pa_proplist_free(props);
      if (!ctx) return fail("Failed to create the PulseAudio context");
      pa_context_set_state_callback(ctx, &Impl::on_context_state, this);
      pa_context_set_subscribe_callback(ctx, &Impl::on_subscription, this);
      if (pa_context_connect(ctx, options.server ? options.server->c_str() : nullptr, PA_CONTEXT_NOAUTOSPAWN,
                             nullptr) < 0) {
        return fail(fmt::format("Failed to connect to PulseAudio: {}", context_error()));
      }
    }
    if (!waiter->wait(options.timeout)) return fail("Timed out connecting to PulseAudio");
    {
      rt::MutexLock lock(waiter->mutex);
      if (!waiter->error.empty()) return fail(fmt::format("Failed to connect to PulseAudio: {}", waiter->error));
    }
    {
      Lock lock(loop);
      auto mask = static_cast<pa_subscription_mask_t>(PA_SUBSCRIPTION_MASK_SOURCE | PA_SUBSCRIPTION_MASK_SERVER);
      if (pa_operation* op = pa_context_subscribe(ctx, mask, nullptr, nullptr)) {
        pa_operation_unref(op);
        subscribed = true;
      }
    }
    // A server that came back may have other sources: watchers look again.
    notify_change();
    return {};
  }

  bool notifies() {
    Lock lock(loop);
    return subscribed && ctx && pa_context_get_state(ctx) == PA_CONTEXT_READY;
  }

  bool awaits_socket() {
    Lock lock(loop);
    settle_lingering();
    return awaiting_socket;
  }

  // Under the loop lock. A socket left by a server that has since gone is
  // what its return will be told by, as if it had been gone at the look.
  void settle_lingering() {
    if (!socket_lingering || !socket || socket_present(*socket)) return;
    socket_lingering = false;
    awaiting_socket = true;
  }

  // The socket's folder and the one above it (the folder itself may come
  // later, with the server); adding a watch again changes nothing.
  bool add_watches() {
    constexpr std::uint32_t kMask = IN_CREATE | IN_MOVED_TO | IN_DELETE | IN_MOVED_FROM | IN_ONLYDIR;
    const std::filesystem::path folder = socket->parent_path();
    bool any = inotify_add_watch(watch_fd, folder.c_str(), kMask) >= 0;
    any = inotify_add_watch(watch_fd, folder.parent_path().c_str(), kMask) >= 0 || any;
    return any;
  }

  static bool socket_present(const std::filesystem::path& path) {
    std::error_code ec;
    return std::filesystem::exists(path, ec);
  }

  // Under the loop lock. A socket that is already there (one left behind, a
  // server not listening yet, or one still stopping) is asked for on the
  // watcher's timer until it goes.
  void await_socket() {
    awaiting_socket = false;
    socket_lingering = false;
    if (!socket) return;
    if (watch_fd < 0) {
      watch_fd = inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
      if (watch_fd < 0) return;
      pa_mainloop_api* api = pa_threaded_mainloop_get_api(loop);
      watch_event = api->io_new(api, watch_fd, PA_IO_EVENT_INPUT, &Impl::on_watch, this);
      if (watch_event == nullptr) {
        stop_watch();
        return;
      }
    }
    if (!add_watches()) return;
    const bool present = socket_present(*socket);
    awaiting_socket = !present;
    socket_lingering = present;
  }

  // Under the loop lock.
  void stop_watch() {
    awaiting_socket = false;
    socket_lingering = false;
    if (watch_event != nullptr) {
      pa_mainloop_api* api = pa_threaded_mainloop_get_api(loop);
      api->io_free(watch_event);
      watch_event = nullptr;
    }
    if (watch_fd >= 0) {
      ::close(watch_fd);
      watch_fd = -1;
    }
  }

  // On the loop's thread, under its lock.
  static void on_watch(pa_mainloop_api*, pa_io_event*, int fd, pa_io_event_flags_t, void* ud) {
    auto* self = static_cast<Impl*>(ud);
    alignas(inotify_event) std::array<char, 4096> events{};
    while (::read(fd, events.data(), events.size()) > 0) {
    }
    if (!self->socket) return;
    self->settle_lingering();
    if (!self->awaiting_socket) return;
    (void)self->add_watches();
    if (!socket_present(*self->socket)) return;
    self->awaiting_socket = false;
    // Watchers ask now, which is what connects again.
    self->notify_change();
  }

  static void on_context_state(pa_context* c, void* ud) {
    auto* self = static_cast<Impl*>(ud);
    if (c != self->ctx || !self->connected) return;
    switch (pa_context_get_state(c)) {
      case PA_CONTEXT_READY:
        self->connected->finish();
        break;
      case PA_CONTEXT_FAILED:
      case PA_CONTEXT_TERMINATED:
        self->connected->finish(pa_strerror(pa_context_errno(c)));
        // Sources are gone with the server: let watchers look again. A
        // connection attempt that fails is no change (a watcher asking again
        // would otherwise be woken by its own ask).
        if (std::exchange(self->subscribed, false)) {
          self->await_socket();
          self->notify_change();
        }
        break;
      default:
        break;
    }
  }

  static void on_subscription(pa_context*, pa_subscription_event_type_t type, std::uint32_t, void* ud) {
    auto facility = type & PA_SUBSCRIPTION_EVENT_FACILITY_MASK;
    auto kind = type & PA_SUBSCRIPTION_EVENT_TYPE_MASK;
    bool sources_changed = facility == PA_SUBSCRIPTION_EVENT_SOURCE && kind != PA_SUBSCRIPTION_EVENT_CHANGE;
    if (sources_changed || facility == PA_SUBSCRIPTION_EVENT_SERVER) static_cast<Impl*>(ud)->notify_change();
  }

  Status perform(const std::function<pa_operation*()>& issue, Waiter& waiter) {
    if (!ready()) {
      if (auto back = establish(); !back) return fail(back.error());
    }
    pa_operation* op = nullptr;
    {
      Lock lock(loop);
      if (pa_context_get_state(ctx) != PA_CONTEXT_READY) return fail("PulseAudio connection lost");
      op = issue();
      if (!op) return fail(context_error());
    }
    const bool finished = waiter.wait(options.timeout);
    {
      Lock lock(loop);
      if (!finished) pa_operation_cancel(op);  // its callback will not run any more
      pa_operation_unref(op);
    }
    if (!finished) return fail("PulseAudio request timed out");
    rt::MutexLock lock(waiter.mutex);
    if (!waiter.error.empty()) return fail(waiter.error);
    return {};
  }

  struct ServerState : Waiter {
    std::string default_source;
    std::string default_sink;
  };
  Result<std::pair<std::string, std::string>> server_defaults() {
    ServerState st;
    auto done = perform(
        [&] {
          return pa_context_get_server_info(
              ctx,
              [](pa_context*, const pa_server_info* i, void* ud) {
                auto* s = static_cast<ServerState*>(ud);
                if (i) {
                  s->default_source = i->default_source_name ? i->default_source_name : "";
                  s->default_sink = i->default_sink_name ? i->default_sink_name : "";
                }
                s->finish(i ? "" : "no server information");
              },
              &st);
        },
        st);
    if (!done) return fail(done.error());
    return std::pair{st.default_source, st.default_sink};
  }

  struct SourcesState : Waiter {
    std::vector<SourceInfo> sources;
    pa_context* ctx = nullptr;
  };
  static void on_source(pa_context* c, const pa_source_info* i, int eol, void* ud) {
    auto* s = static_cast<SourcesState*>(ud);
    if (eol < 0) {
      s->finish(pa_strerror(pa_context_errno(c)));
    } else if (eol > 0) {
      s->finish();
    } else if (i) {
      s->sources.push_back(convert(i));
    }
  }
  Result<std::vector<SourceInfo>> sources() {
    SourcesState st;
    auto done = perform([&] { return pa_context_get_source_info_list(ctx, &Impl::on_source, &st); }, st);
    if (!done) return fail(done.error());
    return std::move(st.sources);
  }
  Result<SourceInfo> source(const std::string& name) {
    SourcesState st;
    auto done =
        perform([&] { return pa_context_get_source_info_by_name(ctx, name.c_str(), &Impl::on_source, &st); }, st);
    if (!done) return fail(done.error());
    if (st.sources.empty()) return fail(fmt::format("No such source: {}", name));
    return st.sources.front();
  }

  struct SinkState : Waiter {
    bool muted = false;
    bool found = false;
  };
  Result<bool> sink_muted(const std::string& name) {
    SinkState st;
    auto done = perform(
        [&] {
          return pa_context_get_sink_info_by_name(
              ctx, name.c_str(),
              [](pa_context* c, const pa_sink_info* i, int eol, void* ud) {
                auto* s = static_cast<SinkState*>(ud);
                if (eol < 0) {
                  s->finish(pa_strerror(pa_context_errno(c)));
                } else if (eol > 0) {
                  s->finish();
                } else if (i) {
                  s->muted = i->mute != 0;
                  s->found = true;
                }
              },
              &st);
        },
        st);
    if (!done) return fail(done.error());
    if (!st.found) return fail(fmt::format("No such sink: {}", name));
    return st.muted;
  }

  static void on_success(pa_context* c, int ok, void* ud) {
    static_cast<Waiter*>(ud)->finish(ok ? "" : pa_strerror(pa_context_errno(c)));
  }

  // Called under the listener's lock, so that replacing the listener waits for
  // a call in progress.
  void notify_change() {
    rt::MutexLock lock(listener_mutex);
    if (listener) listener();
  }
};

namespace {

class PulseStream final : public InputStream {
 public:
  PulseStream(std::shared_ptr<PulseAudioHost::Impl> impl, DataCallback on_data, ErrorCallback on_error,
              std::size_t frame_bytes)
      : impl_(std::move(impl)), on_data_(std::move(on_data)), on_error_(std::move(on_error)), frame_bytes_(frame_bytes) {}

  ~PulseStream() override {
    PulseAudioHost::Impl::Lock lock(impl_->loop);
    if (!stream_) return;
    closing_ = true;
    pa_stream_set_read_callback(stream_, nullptr, nullptr);
    pa_stream_set_state_callback(stream_, nullptr, nullptr);
    pa_stream_set_overflow_callback(stream_, nullptr, nullptr);
    pa_stream_disconnect(stream_);
    pa_stream_unref(stream_);
    stream_ = nullptr;
  }

  Status open(const std::string& source, const pa_sample_spec& spec) {
    {
      PulseAudioHost::Impl::Lock lock(impl_->loop);
      stream_ = pa_stream_new(impl_->ctx, "Recording", &spec, nullptr);
      if (!stream_) return fail(impl_->context_error());
      pa_stream_set_read_callback(stream_, &PulseStream::on_read, this);
      pa_stream_set_state_callback(stream_, &PulseStream::on_state, this);
      pa_stream_set_overflow_callback(stream_, &PulseStream::on_overflow, this);
      pa_buffer_attr attr{};
      attr.maxlength = static_cast<std::uint32_t>(-1);
      const auto fragment = static_cast<pa_usec_t>(std::max<std::int64_t>(impl_->options.capture_fragment.count(), 1));
      attr.fragsize = static_cast<std::uint32_t>(pa_usec_to_bytes(fragment * PA_USEC_PER_MSEC, &spec));
      // A stream whose source vanishes must fail rather than be moved silently
      // to another microphone.
      auto flags = static_cast<pa_stream_flags_t>(PA_STREAM_ADJUST_LATENCY | PA_STREAM_DONT_MOVE);
      if (pa_stream_connect_record(stream_, source.c_str(), &attr, flags) < 0) return fail(impl_->context_error());
    }
    if (!ready_.wait(impl_->options.timeout)) return fail("PulseAudio stream did not become ready in time");
    rt::MutexLock lock(ready_.mutex);
    if (!ready_.error.empty()) return fail(ready_.error);
    return {};
  }

  Status play() override {
    const std::uint64_t before = deliveries();
    if (auto started = cork(false); !started) return started;
    // A server retimes its graph for a stream it has just been given and may
    // deliver nothing for a second or two meanwhile (the first recording after
    // the program started lost its first two seconds so): the recording
    // begins once samples arrive.
    rt::UniqueLock lock(delivered_mutex_);
    const auto arrived = [&]() REQUIRES(delivered_mutex_) { return deliveries_ > before; };
    if (!delivered_.wait_for(lock, kFirstDataBound, arrived)) {
      logging::warn("[Audio] The microphone delivered nothing within {}ms of its start", kFirstDataBound.count());
    }
    return {};
  }
  Status pause() override { return cork(true); }

  void deliver_pending(std::chrono::milliseconds bound) override {
    // What the server has written for this stream, against what has been read.
    Waiter updated;
    auto asked = impl_->perform(
        [&] {
          return pa_stream_update_timing_info(
              stream_, [](pa_stream*, int ok, void* ud) { static_cast<Waiter*>(ud)->finish(ok ? "" : "no timing"); },
              &updated);
        },
        updated);
    if (!asked) return;
    std::int64_t written = 0;
    {
      PulseAudioHost::Impl::Lock lock(impl_->loop);
      const pa_timing_info* timing = pa_stream_get_timing_info(stream_);
      if (timing == nullptr || timing->write_index_corrupt || timing->read_index_corrupt) return;
      written = timing->write_index;
      rt::MutexLock read(delivered_mutex_);
      read_index_ = timing->read_index;
    }
    rt::UniqueLock lock(delivered_mutex_);
    if (!delivered_.wait_for(lock, bound, [&]() REQUIRES(delivered_mutex_) { return read_index_ >= written; })) {
      logging::warn("[Audio] {} bytes of the recording's end did not arrive within {}ms", written - read_index_,
                    bound.count());
    }
  }

 private:
  static constexpr auto kFirstDataBound = std::chrono::milliseconds(3000);

  std::uint64_t deliveries() {
    rt::MutexLock lock(delivered_mutex_);
    return deliveries_;
  }

  // On the main loop's thread, after each piece is read.
  void note_read(const void* data, pa_stream* s) {
    const pa_timing_info* timing = pa_stream_get_timing_info(s);
    {
      rt::MutexLock lock(delivered_mutex_);
      if (data) ++deliveries_;
      if (timing != nullptr && !timing->read_index_corrupt) read_index_ = timing->read_index;
    }
    delivered_.notify_all();
  }

  Status cork(bool paused) {
    Waiter w;
    return impl_->perform(
        [&] {
          return pa_stream_cork(
              stream_, paused ? 1 : 0,
              [](pa_stream* s, int ok, void* ud) {
                static_cast<Waiter*>(ud)->finish(ok ? "" : pa_strerror(pa_context_errno(pa_stream_get_context(s))));
              },
              &w);
        },
        w);
  }

  static void on_read(pa_stream* s, std::size_t, void* ud) {
    auto* self = static_cast<PulseStream*>(ud);
    while (pa_stream_readable_size(s) > 0) {
      const void* data = nullptr;
      std::size_t bytes = 0;
      if (pa_stream_peek(s, &data, &bytes) < 0 || bytes == 0) return;
      if (data) {  // null data is a hole in the stream: nothing to deliver
        std::size_t whole = bytes - bytes % self->frame_bytes_;
        if (self->is_i16_) {
          self->on_data_(std::span<const std::int16_t>(static_cast<const std::int16_t*>(data), whole / 2));
        } else {
          self->on_data_(std::span<const float>(static_cast<const float*>(data), whole / 4));
        }
      }
      pa_stream_drop(s);
      self->note_read(data, s);
    }
  }

  static void on_state(pa_stream* s, void* ud) {
    auto* self = static_cast<PulseStream*>(ud);
    switch (pa_stream_get_state(s)) {
      case PA_STREAM_READY:
        self->opened_ = true;
        self->ready_.finish();
        break;
      case PA_STREAM_FAILED:
      case PA_STREAM_TERMINATED: {
        int err = pa_context_errno(pa_stream_get_context(s));
        std::string text = pa_strerror(err);
        if (!self->opened_) {
          self->ready_.finish(text.empty() ? "stream failed" : text);
          return;
        }
        if (self->closing_) return;
        bool gone = err == PA_ERR_NOENTITY || err == PA_ERR_KILLED || err == PA_ERR_CONNECTIONTERMINATED ||
                    pa_stream_get_state(s) == PA_STREAM_TERMINATED;
        self->on_error_(StreamError{gone ? StreamError::Kind::DeviceNotAvailable : StreamError::Kind::Backend, text});
        break;
      }
      default:
        break;
    }
  }

  static void on_overflow(pa_stream*, void* ud) {
    static_cast<PulseStream*>(ud)->on_error_(StreamError{StreamError::Kind::BufferUnderrun, {}});
  }

 public:
  bool is_i16_ = false;

 private:
  std::shared_ptr<PulseAudioHost::Impl> impl_;
  DataCallback on_data_;
  ErrorCallback on_error_;
  std::size_t frame_bytes_;
  pa_stream* stream_ = nullptr;
  Waiter ready_;
  bool opened_ = false;   // main loop thread only
  bool closing_ = false;  // written under the loop lock
  // What has reached the data callback: pieces with samples, and the
  // stream's read index once timing is known.
  rt::Mutex delivered_mutex_;
  rt::CondVar delivered_;
  std::uint64_t deliveries_ GUARDED_BY(delivered_mutex_) = 0;
  std::int64_t read_index_ GUARDED_BY(delivered_mutex_) = 0;
};

}  // namespace

std::optional<std::filesystem::path> server_socket_path(const std::optional<std::string>& server,
                                                        const char* pulse_server, const char* pulse_runtime_path,
                                                        const char* xdg_runtime_dir) {
  auto given = [](const char* v) { return v != nullptr && *v != '\0'; };
  std::optional<std::string> named = server;
  if (!named && given(pulse_server)) named = std::string(pulse_server);
  if (named) {
    std::string_view address = *named;
    // "{machine id}unix:/path" names the machine the socket is on.
    if (address.starts_with('{')) {
      const auto close = address.find('}');
      if (close == std::string_view::npos) return std::nullopt;
      address.remove_prefix(close + 1);
    }
    if (address.starts_with("unix:")) address.remove_prefix(5);
    if (!address.starts_with('/') || address.find(' ') != std::string_view::npos) return std::nullopt;
    return std::filesystem::path(address);
  }
  if (given(pulse_runtime_path)) return std::filesystem::path(pulse_runtime_path) / "native";
  if (given(xdg_runtime_dir)) return std::filesystem::path(xdg_runtime_dir) / "pulse" / "native";
  return std::nullopt;
}

Result<std::shared_ptr<PulseAudioHost>> connect(const Options& options) {
  auto impl = std::make_unique<PulseAudioHost::Impl>();
  impl->options = options;
  impl->socket = server_socket_path(options.server, std::getenv("PULSE_SERVER"), std::getenv("PULSE_RUNTIME_PATH"),
                                    std::getenv("XDG_RUNTIME_DIR"));
  impl->loop = pa_threaded_mainloop_new();
  if (!impl->loop) return fail("Failed to create the PulseAudio main loop");
  if (pa_threaded_mainloop_start(impl->loop) < 0) return fail("Failed to start the PulseAudio main loop");
  if (auto opened = impl->establish(); !opened) {
    if (!options.connect_later) return fail(opened.error());
    logging::warn("[Audio] The sound server cannot be reached yet: {}", opened.error());
  }
  return std::make_shared<PulseAudioHost>(std::move(impl));
}

bool PulseAudioHost::server_reachable() {
  if (impl_->ready()) return true;
  return static_cast<bool>(impl_->establish());
}

bool PulseAudioHost::notifies_changes() { return impl_->notifies(); }

bool PulseAudioHost::tells_server_return() { return impl_->awaits_socket(); }

PulseAudioHost::PulseAudioHost(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

PulseAudioHost::~PulseAudioHost() {
  rt::MutexLock lock(impl_->listener_mutex);
  impl_->listener = nullptr;
}

std::optional<DeviceHandle> PulseAudioHost::default_input_device() {
  auto defaults = impl_->server_defaults();
  if (!defaults || defaults->first.empty()) return std::nullopt;
  auto s = impl_->source(defaults->first);
  if (!s || s->monitor) return std::nullopt;
  return DeviceHandle{s->name};
}

Result<std::vector<DeviceHandle>> PulseAudioHost::input_devices() {
  auto all = impl_->sources();
  if (!all) return fail(all.error());
  std::vector<DeviceHandle> out;
  for (const auto& s : *all)
    if (!s.monitor) out.push_back(DeviceHandle{s.name});
  return out;
}

Result<std::string> PulseAudioHost::device_name(const DeviceHandle& device) {
  auto s = impl_->source(device.backend_id);
  if (!s) return fail(s.error());
  return s->description;
}

Result<std::string> PulseAudioHost::device_id(const DeviceHandle& device) { return device.backend_id; }

Result<DeviceDescription> PulseAudioHost::description(const DeviceHandle& device) {
  auto s = impl_->source(device.backend_id);
  if (!s) return fail(s.error());
  DeviceDescription d;
  d.name = s->description;
  d.interface_kind = interface_of(*s);
  d.is_virtual = !s->hardware;
  return d;
}

std::optional<Result<TransportType>> PulseAudioHost::transport_for_name(std::string_view) { return std::nullopt; }

Result<InputConfig> PulseAudioHost::default_input_config(const DeviceHandle& device) {
  auto s = impl_->source(device.backend_id);
  if (!s) return fail(s.error());
  // The server converts to any format and rate with its own filtering
  // resampler, so capture asks for floats at the recording rate.
  return InputConfig{static_cast<std::uint16_t>(s->channels), kRecordingRate, SampleFormat::F32};
}

Result<std::unique_ptr<InputStream>> PulseAudioHost::build_input_stream(const DeviceHandle& device,
                                                                       const InputConfig& config, DataCallback on_data,
                                                                       ErrorCallback on_error) {
  pa_sample_spec spec{};
  switch (config.format) {
    case SampleFormat::F32:
      spec.format = PA_SAMPLE_FLOAT32LE;
      break;
    case SampleFormat::I16:
      spec.format = PA_SAMPLE_S16LE;
      break;
    default:
      return fail(fmt::format("PulseAudio cannot deliver {} samples", sample_format_name(config.format)));
  }
  spec.rate = config.sample_rate;
  spec.channels = static_cast<std::uint8_t>(config.channels);
  if (!impl_->ready()) {
    if (auto back = impl_->establish(); !back) return fail(back.error());
  }
  if (!pa_sample_spec_valid(&spec)) return fail("Invalid sample specification");
  auto stream = std::make_unique<PulseStream>(impl_, std::move(on_data), std::move(on_error), pa_frame_size(&spec));
  stream->is_i16_ = config.format == SampleFormat::I16;
  if (auto opened = stream->open(device.backend_id, spec); !opened) return fail(opened.error());
  return std::unique_ptr<InputStream>(std::move(stream));
}

void PulseAudioHost::set_device_change_listener(std::function<void()> listener) {
  rt::MutexLock lock(impl_->listener_mutex);
  impl_->listener = std::move(listener);
}

Result<std::string> PulseAudioHost::default_output_device() {
  auto defaults = impl_->server_defaults();
  if (!defaults) return fail(defaults.error());
  if (defaults->second.empty()) return fail("PulseAudio returned no default output device");
  return defaults->second;
}

Result<bool> PulseAudioHost::is_muted(const std::string& device) { return impl_->sink_muted(device); }

Status PulseAudioHost::set_muted(const std::string& device, bool muted) {
  Waiter w;
  return impl_->perform(
      [&] {
        return pa_context_set_sink_mute_by_name(impl_->ctx, device.c_str(), muted ? 1 : 0,
                                                &PulseAudioHost::Impl::on_success, &w);
      },
      w);
}

}  // namespace platform::pulse
