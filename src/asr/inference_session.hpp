#pragma once
// A loaded ONNX graph with named inputs and outputs. Keeps ONNX Runtime out of
// every other header: tensors cross this boundary as plain vectors.
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <variant>
#include <vector>

#include "base/result.hpp"

namespace asr {

// Float values held in a buffer that another object owns (a model output stays
// in the runtime's own memory instead of being copied). A null owner borrows:
// the values must then outlive every use of the tensor.
struct FloatView {
  std::shared_ptr<const void> owner;
  const float* values = nullptr;
  std::size_t size = 0;
};

// A dense row-major tensor of one of the element types the speech graphs use.
struct Tensor {
  std::vector<std::int64_t> shape;
  std::variant<std::vector<float>, std::vector<std::int32_t>, std::vector<std::int64_t>, FloatView> data;

  // Fails when the element count does not match the shape.
  static Result<Tensor> f32(std::vector<std::int64_t> shape, std::vector<float> values);
  static Result<Tensor> f32(std::vector<std::int64_t> shape, FloatView values);
  static Result<Tensor> i32(std::vector<std::int64_t> shape, std::vector<std::int32_t> values);
  static Result<Tensor> i64(std::vector<std::int64_t> shape, std::vector<std::int64_t> values);

  std::size_t element_count() const;
  // The values as floats; an error naming the element type otherwise.
  Result<std::span<const float>> floats() const;
  const char* type_name() const;
};

struct NamedTensor {
  std::string name;
  Tensor tensor;
};

// Finds an output by name.
const Tensor* find_output(const std::vector<NamedTensor>& outputs, const std::string& name);
// "[1, 2, 3]".
std::string shape_text(const std::vector<std::int64_t>& shape);

// The recognition runtime (ONNX Runtime) is loaded when the first model is,
// not with the program: an idle program never maps it. Its library by soname
// (found through the program's run path), else where the build found it.
inline constexpr const char* kRuntimeLibrary = "libonnxruntime.so.1";
// Loads the runtime once per process (later calls answer at once); the error
// says the runtime is missing or unusable and why. Thread-safe.
Status load_runtime();
// Whether `library` is a usable runtime, without loading it for the process.
Status check_runtime_library(const std::string& library);

struct SessionOptions {
  int intra_threads = 4;
  // Also try the CoreML execution provider (absent here: its registration
  // fails and the session is rebuilt without it).
  bool try_coreml = true;
};

// Thread-safe for run (the runtime allows concurrent runs); the callers still
// serialise runs per model to bound memory.
class InferenceSession {
 public:
  // Builds a session from a model file with every graph optimisation, one
  // inter-operator thread and the given intra-operator threads, loading the
  // runtime first. The error is one of the system's "Failed to ...: {}" texts
  // with the runtime's message.
  static Result<std::shared_ptr<InferenceSession>> create(const std::filesystem::path& model_file,
                                                         const SessionOptions& options);
  ~InferenceSession();
  InferenceSession(const InferenceSession&) = delete;
  InferenceSession& operator=(const InferenceSession&) = delete;

  const std::vector<std::string>& input_names() const;
  const std::vector<std::string>& output_names() const;
  // "name: type" for each input or output, for diagnostics.
  std::vector<std::string> describe_inputs() const;
  std::vector<std::string> describe_outputs() const;

  // Runs the graph; returns every output in the graph's order (float outputs
  // in the runtime's own buffers). The error is the runtime's own text.
  Result<std::vector<NamedTensor>> run(const std::vector<NamedTensor>& inputs) const;

  // Time spent inside the runtime over every run so far: the model's own cost,
  // apart from the work around it.
  std::chrono::nanoseconds runtime_spent() const;

  // The same graph run again and again on buffers made once: a step-by-step
  // decoder then pays no tensors, names or output copies per step. Made by
  // `plan`, used by one thread at a time, valid while its session lives.
  class Plan {
   public:
    Plan(Plan&&) noexcept;
    Plan& operator=(Plan&&) noexcept;
    ~Plan();
    // The inputs in the order given to `plan`, each holding its own values:
    // change them in place (never their size) between runs.
    std::vector<NamedTensor>& inputs();
    // Every output in the graph's order, as owned values, from the last run.
    const std::vector<NamedTensor>& outputs() const;
    // Runs the graph on the current inputs into the outputs; their shapes
    // stay those of the first run. The error is the runtime's own text.
    Status run();

    struct Impl;

   private:
    friend class InferenceSession;
    explicit Plan(std::unique_ptr<Impl> impl);
    std::unique_ptr<Impl> impl_;
  };
  // Runs the graph once on `inputs` (copied into buffers of the plan's own)
  // and keeps the buffers: the plan's outputs are that run's outputs.
  Result<Plan> plan(const std::vector<NamedTensor>& inputs) const;

  struct Impl;

 private:
  explicit InferenceSession(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

using SessionPtr = std::shared_ptr<InferenceSession>;

}  // namespace asr
