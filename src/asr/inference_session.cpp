#include "asr/inference_session.hpp"

#include <cpu_provider_factory.h>
#include <dlfcn.h>
#include <fmt/format.h>
// The runtime is opened at run time: its API table is installed by hand
// once the library is there, instead of at static initialisation.
#define ORT_API_MANUAL_INIT
#include <onnxruntime_cxx_api.h>
#undef ORT_API_MANUAL_INIT
#include <onnxruntime_session_options_config_keys.h>

#include <atomic>
#include <optional>
#include <string_view>
#include <numeric>
#include <type_traits>

#include "base/fs_util.hpp"
#include "base/logging.hpp"
#include "rt/mutex.hpp"

namespace asr {

namespace {

constexpr std::string_view kRuntimeUnavailable =
    "The speech recognition runtime (ONNX Runtime) is missing or unusable: {}";

// What the program takes from the library beyond the C++ API's table.
using AppendCpu = OrtStatus* (*)(OrtSessionOptions*, int);

struct Runtime {
  void* handle = nullptr;
  const OrtApi* api = nullptr;
  AppendCpu append_cpu = nullptr;
  std::string version;
};

Result<Runtime> open_runtime(const std::string& library) {
  void* handle = ::dlopen(library.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (handle == nullptr) {
    const char* why = ::dlerror();
    return fail(fmt::format("{}", why ? why : library));
  }
  auto close = [&](std::string why) {
    ::dlclose(handle);
    return fail(fmt::format("{}: {}", library, why));
  };
  auto base = reinterpret_cast<const OrtApiBase* (*)()>(::dlsym(handle, "OrtGetApiBase"));
  auto append_cpu = reinterpret_cast<AppendCpu>(::dlsym(handle, "OrtSessionOptionsAppendExecutionProvider_CPU"));
  if (base == nullptr || append_cpu == nullptr) return close("not an ONNX Runtime library");
  const OrtApi* api = base()->GetApi(ORT_API_VERSION);
  if (api == nullptr) {
    return close(fmt::format("version {} does not offer API {}", base()->GetVersionString(), ORT_API_VERSION));
  }
  return Runtime{handle, api, append_cpu, base()->GetVersionString()};
}

Result<Runtime> runtime() {
  // Loaded once for the process: the C++ API's table is one per process, and
  // sessions made from it may be used on any thread until the process ends.
  struct Loaded {
    rt::Mutex mutex;
    std::optional<Runtime> runtime GUARDED_BY(mutex);
  };
  static Loaded loaded;
  rt::MutexLock lock(loaded.mutex);
  if (loaded.runtime) return *loaded.runtime;
  auto opened = open_runtime(kRuntimeLibrary);
#ifdef PLINVA_ONNXRUNTIME_LIBRARY
  if (!opened) {
    if (auto built = open_runtime(PLINVA_ONNXRUNTIME_LIBRARY)) opened = std::move(built);
  }
#endif
  if (!opened) {
    return fail(fmt::format(fmt::runtime(kRuntimeUnavailable), opened.error()));
  }
  Ort::InitApi(opened->api);
  loaded.runtime = *opened;
  logging::info("[ASR] Loaded the recognition runtime (ONNX Runtime {})", opened->version);
  return *loaded.runtime;
}

// The runtime's own messages go to our log instead of standard error.
void log_from_runtime(void*, OrtLoggingLevel severity, const char*, const char*, const char*, const char* message) {
  if (severity >= ORT_LOGGING_LEVEL_ERROR) {
    logging::error("[ASR] onnxruntime: {}", message);
  } else if (severity == ORT_LOGGING_LEVEL_WARNING) {
    logging::warn("[ASR] onnxruntime: {}", message);
  } else {
    logging::debug("[ASR] onnxruntime: {}", message);
  }
}

Ort::Env& ort_env() {
  static Ort::Env env(ORT_LOGGING_LEVEL_WARNING, "plinva", &log_from_runtime, nullptr);
  return env;
}

std::int64_t shape_product(const std::vector<std::int64_t>& shape) {
  std::int64_t n = 1;
  for (auto d : shape) {
    if (d < 0) return -1;
    n *= d;
  }
  return n;
}

std::size_t value_count(const FloatView& v) { return v.size; }
template <class V>
std::size_t value_count(const V& v) {
  return v.size();
}

template <class V>
Result<Tensor> make_tensor(std::vector<std::int64_t> shape, V values) {
  auto expected = shape_product(shape);
  if (expected < 0 || static_cast<std::size_t>(expected) != value_count(values)) {
    return fail(fmt::format("shape {} needs {} values, got {}", shape_text(shape), expected, value_count(values)));
  }
  Tensor t;
  t.shape = std::move(shape);
  t.data = std::move(values);
  return t;
}

// A runtime value over the tensor's buffer, not a copy. The runtime reads
// inputs only; it writes only into a plan's outputs, whose buffers the plan
// owns, so the const_cast never writes into a caller's values.
Ort::Value value_over(const Ort::MemoryInfo& memory, const Tensor& t) {
  const auto& shape = t.shape;
  return std::visit(
      [&](const auto& v) {
        if constexpr (std::is_same_v<std::decay_t<decltype(v)>, FloatView>) {
          return Ort::Value::CreateTensor<float>(memory, const_cast<float*>(v.values), v.size, shape.data(),
                                                 shape.size());
        } else {
          using T = typename std::decay_t<decltype(v)>::value_type;
          return Ort::Value::CreateTensor<T>(memory, const_cast<T*>(v.data()), v.size(), shape.data(), shape.size());
        }
      },
      t.data);
}

// The tensor with values of its own (a view's values copied out).
Tensor owned_copy(const Tensor& t) {
  Tensor out;
  out.shape = t.shape;
  std::visit(
      [&](const auto& v) {
        if constexpr (std::is_same_v<std::decay_t<decltype(v)>, FloatView>) {
          out.data = std::vector<float>(v.values, v.values + v.size);
        } else {
          out.data = v;
        }
      },
      t.data);
  return out;
}

const char* element_type_name(ONNXTensorElementDataType type) {
  switch (type) {
    case ONNX_TENSOR_ELEMENT_DATA_TYPE_FLOAT: return "tensor(float)";
    case ONNX_TENSOR_ELEMENT_DATA_TYPE_INT32: return "tensor(int32)";
    case ONNX_TENSOR_ELEMENT_DATA_TYPE_INT64: return "tensor(int64)";
    case ONNX_TENSOR_ELEMENT_DATA_TYPE_DOUBLE: return "tensor(double)";
    case ONNX_TENSOR_ELEMENT_DATA_TYPE_FLOAT16: return "tensor(float16)";
    case ONNX_TENSOR_ELEMENT_DATA_TYPE_INT8: return "tensor(int8)";
    case ONNX_TENSOR_ELEMENT_DATA_TYPE_UINT8: return "tensor(uint8)";
    case ONNX_TENSOR_ELEMENT_DATA_TYPE_BOOL: return "tensor(bool)";
    default: return "tensor(other)";
  }
}

// Steps 1 to 4 of every session's options; the failing step names itself.
Result<Ort::SessionOptions> base_options(const SessionOptions& options) {
  Ort::SessionOptions so{nullptr};
  try {
    so = Ort::SessionOptions();
  } catch (const std::exception& e) {
    return fail(fmt::format("Failed to create session builder: {}", e.what()));
  }
  try {
    so.SetGraphOptimizationLevel(GraphOptimizationLevel::ORT_ENABLE_ALL);
  } catch (const std::exception& e) {
    return fail(fmt::format("Failed to set optimization level: {}", e.what()));
  }
  try {
    so.SetInterOpNumThreads(1);
  } catch (const std::exception& e) {
    return fail(fmt::format("Failed to set inter_threads: {}", e.what()));
  }
  try {
    so.SetIntraOpNumThreads(options.intra_threads);
    // Workers sleep between runs instead of spinning: a spinning pool takes
    // the cores from the features and decoding around the run, and from the
    // rest of the desktop.
    so.AddConfigEntry(kOrtSessionOptionsConfigAllowIntraOpSpinning, "0");
  } catch (const std::exception& e) {
    return fail(fmt::format("Failed to set intra_threads: {}", e.what()));
  }
  return so;
}

}  // namespace

Status load_runtime() {
  auto loaded = runtime();
  if (!loaded) return fail(loaded.error());
  return {};
}

Status check_runtime_library(const std::string& library) {
  auto opened = open_runtime(library);
  if (!opened) return fail(fmt::format(fmt::runtime(kRuntimeUnavailable), opened.error()));
  // Opening a library already loaded only counted one reference more.
  ::dlclose(opened->handle);
  return {};
}

std::string shape_text(const std::vector<std::int64_t>& shape) {
  return fmt::format("[{}]", fmt::join(shape, ", "));
}

Result<Tensor> Tensor::f32(std::vector<std::int64_t> shape, std::vector<float> values) {
  return make_tensor(std::move(shape), std::move(values));
}
Result<Tensor> Tensor::f32(std::vector<std::int64_t> shape, FloatView values) {
  return make_tensor(std::move(shape), std::move(values));
}
Result<Tensor> Tensor::i32(std::vector<std::int64_t> shape, std::vector<std::int32_t> values) {
  return make_tensor(std::move(shape), std::move(values));
}
Result<Tensor> Tensor::i64(std::vector<std::int64_t> shape, std::vector<std::int64_t> values) {
  return make_tensor(std::move(shape), std::move(values));
}

std::size_t Tensor::element_count() const {
  return std::visit([](const auto& v) { return value_count(v); }, data);
}

Result<std::span<const float>> Tensor::floats() const {
  if (auto* v = std::get_if<std::vector<float>>(&data)) return std::span<const float>(*v);
  if (auto* v = std::get_if<FloatView>(&data)) return std::span<const float>(v->values, v->size);
  return fail(fmt::format("expected tensor(float), got {}", type_name()));
}

const char* Tensor::type_name() const {
  switch (data.index()) {
    case 1: return "tensor(int32)";
    case 2: return "tensor(int64)";
    default: return "tensor(float)";
  }
}

const Tensor* find_output(const std::vector<NamedTensor>& outputs, const std::string& name) {
  for (const auto& o : outputs) {
    if (o.name == name) return &o.tensor;
  }
  return nullptr;
}

struct InferenceSession::Impl {
  Ort::Session session{nullptr};
  std::vector<std::string> inputs;
  std::vector<std::string> outputs;
  std::vector<std::string> input_types;
  std::vector<std::string> output_types;
  mutable std::atomic<std::int64_t> runtime_ns{0};
};

InferenceSession::InferenceSession(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
InferenceSession::~InferenceSession() = default;

Result<std::shared_ptr<InferenceSession>> InferenceSession::create(const std::filesystem::path& model_file,
                                                                   const SessionOptions& options) {
  auto loaded = runtime();
  if (!loaded) return fail(loaded.error());
  auto so = base_options(options);
  if (!so) return fail(so.error());
  if (OrtStatus* status = loaded->append_cpu(*so, 1)) {
    std::string message = Ort::GetApi().GetErrorMessage(status);
    Ort::GetApi().ReleaseStatus(status);
    return fail(fmt::format("Failed to configure CPU execution provider: {}", message));
  }
  if (options.try_coreml) {
    try {
      so->AppendExecutionProvider("CoreML", {});
    } catch (const std::exception&) {
      // Not available on this platform: start again without it, quietly.
      so = base_options(options);
      if (!so) return fail(so.error());
    }
  }
  auto bytes = fs_util::read_file(model_file);
  if (!bytes) return fail(fmt::format("Failed to read model file: {}", bytes.error()));

  auto impl = std::make_unique<Impl>();
  try {
    impl->session = Ort::Session(ort_env(), bytes->data(), bytes->size(), *so);
  } catch (const std::exception& e) {
    return fail(fmt::format("Failed to create session: {}", e.what()));
  }
  try {
    Ort::AllocatorWithDefaultOptions alloc;
    for (std::size_t i = 0; i < impl->session.GetInputCount(); ++i) {
      impl->inputs.emplace_back(impl->session.GetInputNameAllocated(i, alloc).get());
      auto info = impl->session.GetInputTypeInfo(i);
      impl->input_types.emplace_back(info.GetONNXType() == ONNX_TYPE_TENSOR
                                         ? element_type_name(info.GetTensorTypeAndShapeInfo().GetElementType())
                                         : "other");
    }
    for (std::size_t i = 0; i < impl->session.GetOutputCount(); ++i) {
      impl->outputs.emplace_back(impl->session.GetOutputNameAllocated(i, alloc).get());
      auto info = impl->session.GetOutputTypeInfo(i);
      impl->output_types.emplace_back(info.GetONNXType() == ONNX_TYPE_TENSOR
                                          ? element_type_name(info.GetTensorTypeAndShapeInfo().GetElementType())
                                          : "other");
    }
  } catch (const std::exception& e) {
    return fail(fmt::format("Failed to create session: {}", e.what()));
  }
  return std::shared_ptr<InferenceSession>(new InferenceSession(std::move(impl)));
}

const std::vector<std::string>& InferenceSession::input_names() const { return impl_->inputs; }
const std::vector<std::string>& InferenceSession::output_names() const { return impl_->outputs; }

std::chrono::nanoseconds InferenceSession::runtime_spent() const {
  return std::chrono::nanoseconds(impl_->runtime_ns.load());
}

std::vector<std::string> InferenceSession::describe_inputs() const {
  std::vector<std::string> out;
  for (std::size_t i = 0; i < impl_->inputs.size(); ++i) {
    out.push_back(fmt::format("{}: {}", impl_->inputs[i], impl_->input_types[i]));
  }
  return out;
}

std::vector<std::string> InferenceSession::describe_outputs() const {
  std::vector<std::string> out;
  for (std::size_t i = 0; i < impl_->outputs.size(); ++i) {
    out.push_back(fmt::format("{}: {}", impl_->outputs[i], impl_->output_types[i]));
  }
  return out;
}

Result<std::vector<NamedTensor>> InferenceSession::run(const std::vector<NamedTensor>& inputs) const {
  try {
    auto memory = Ort::MemoryInfo::CreateCpu(OrtArenaAllocator, OrtMemTypeDefault);
    std::vector<Ort::Value> values;
    std::vector<const char*> input_names;
    values.reserve(inputs.size());
    for (const auto& in : inputs) {
      input_names.push_back(in.name.c_str());
      values.push_back(value_over(memory, in.tensor));
    }
    std::vector<const char*> output_names;
    for (const auto& name : impl_->outputs) output_names.push_back(name.c_str());
    const auto started = std::chrono::steady_clock::now();
    auto results = impl_->session.Run(Ort::RunOptions{nullptr}, input_names.data(), values.data(), values.size(),
                                      output_names.data(), output_names.size());
    impl_->runtime_ns += std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now() - started).count();
    std::vector<NamedTensor> out;
    out.reserve(results.size());
    for (std::size_t i = 0; i < results.size(); ++i) {
      auto info = results[i].GetTensorTypeAndShapeInfo();
      NamedTensor nt;
      nt.name = impl_->outputs[i];
      nt.tensor.shape = info.GetShape();
      std::size_t count = info.GetElementCount();
      switch (info.GetElementType()) {
        case ONNX_TENSOR_ELEMENT_DATA_TYPE_FLOAT: {
          // Kept where the runtime wrote it: logits are megabytes per recording.
          auto owner = std::make_shared<Ort::Value>(std::move(results[i]));
          const float* p = owner->GetTensorData<float>();
          nt.tensor.data = FloatView{std::move(owner), p, count};
          break;
        }
        case ONNX_TENSOR_ELEMENT_DATA_TYPE_INT32: {
          const auto* p = results[i].GetTensorData<std::int32_t>();
          nt.tensor.data = std::vector<std::int32_t>(p, p + count);
          break;
        }
        case ONNX_TENSOR_ELEMENT_DATA_TYPE_INT64: {
          const auto* p = results[i].GetTensorData<std::int64_t>();
          nt.tensor.data = std::vector<std::int64_t>(p, p + count);
          break;
        }
        default:
          return fail(fmt::format("output '{}' has unsupported element type {}", nt.name,
                                  element_type_name(info.GetElementType())));
      }
      out.push_back(std::move(nt));
    }
    return out;
  } catch (const std::exception& e) {
    return fail(e.what());
  }
}

struct InferenceSession::Plan::Impl {
  InferenceSession::Impl* session = nullptr;
  std::vector<NamedTensor> inputs;
  std::vector<NamedTensor> outputs;
  std::vector<const char*> input_names;
  std::vector<const char*> output_names;
  std::vector<Ort::Value> input_values;
  std::vector<Ort::Value> output_values;
};

InferenceSession::Plan::Plan(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
InferenceSession::Plan::Plan(Plan&&) noexcept = default;
InferenceSession::Plan& InferenceSession::Plan::operator=(Plan&&) noexcept = default;
InferenceSession::Plan::~Plan() = default;

std::vector<NamedTensor>& InferenceSession::Plan::inputs() { return impl_->inputs; }
const std::vector<NamedTensor>& InferenceSession::Plan::outputs() const { return impl_->outputs; }

Status InferenceSession::Plan::run() {
  Impl& p = *impl_;
  try {
    const auto started = std::chrono::steady_clock::now();
    p.session->session.Run(Ort::RunOptions{nullptr}, p.input_names.data(), p.input_values.data(),
                           p.input_values.size(), p.output_names.data(), p.output_values.data(),
                           p.output_values.size());
    p.session->runtime_ns +=
        std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now() - started).count();
  } catch (const std::exception& e) {
    return fail(e.what());
  }
  return {};
}

Result<InferenceSession::Plan> InferenceSession::plan(const std::vector<NamedTensor>& inputs) const {
  auto first = run(inputs);
  if (!first) return fail(first.error());
  auto p = std::make_unique<Plan::Impl>();
  p->session = impl_.get();
  try {
    auto memory = Ort::MemoryInfo::CreateCpu(OrtArenaAllocator, OrtMemTypeDefault);
    for (const auto& in : inputs) p->inputs.push_back({in.name, owned_copy(in.tensor)});
    for (const auto& out : *first) p->outputs.push_back({out.name, owned_copy(out.tensor)});
    // The vectors are complete: the names' and buffers' addresses stay put.
    for (const auto& in : p->inputs) {
      p->input_names.push_back(in.name.c_str());
      p->input_values.push_back(value_over(memory, in.tensor));
    }
    for (const auto& out : p->outputs) {
      p->output_names.push_back(out.name.c_str());
      p->output_values.push_back(value_over(memory, out.tensor));
    }
  } catch (const std::exception& e) {
    return fail(e.what());
  }
  return Plan(std::move(p));
}

}  // namespace asr
