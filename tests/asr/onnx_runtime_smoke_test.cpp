// Catches a broken ONNX Runtime install: the library loads, a model made at
// build time runs and gives the right numbers. The runtime is opened as the
// program opens it, on first use; a library that is missing or no runtime
// is named in a clear error.
#include <gtest/gtest.h>
#define ORT_API_MANUAL_INIT
#include <onnxruntime_cxx_api.h>
#undef ORT_API_MANUAL_INIT

#include <array>
#include <string>

#include "asr/inference_session.hpp"

TEST(OnnxRuntime, AMissingOrForeignLibraryIsReportedAsTheRuntimeMissing) {
  for (const char* library : {"/nonexistent/libonnxruntime.so.1", "libc.so.6"}) {
    SCOPED_TRACE(library);
    auto checked = asr::check_runtime_library(library);
    ASSERT_FALSE(checked);
    EXPECT_TRUE(checked.error().starts_with("The speech recognition runtime (ONNX Runtime) is missing or unusable: "))
        << checked.error();
  }
  EXPECT_NE(asr::check_runtime_library("libc.so.6").error().find("not an ONNX Runtime library"), std::string::npos);
  EXPECT_TRUE(asr::check_runtime_library(asr::kRuntimeLibrary)) << "the build's runtime is not found by its name";
}

TEST(OnnxRuntime, RunsATinyModelThroughTheCppApi) {
  ASSERT_TRUE(asr::load_runtime());
  ASSERT_TRUE(asr::load_runtime()) << "a second load is not a no-op";
  Ort::Env env(ORT_LOGGING_LEVEL_WARNING, "smoke");
  Ort::SessionOptions options;
  options.SetIntraOpNumThreads(1);
  std::string path = std::string(PLINVA_TEST_MODELS_DIR) + "/smoke.onnx";
  Ort::Session session(env, path.c_str(), options);

  std::array<float, 3> input{1.0f, 2.5f, -4.0f};
  std::array<int64_t, 1> shape{3};
  auto memory = Ort::MemoryInfo::CreateCpu(OrtArenaAllocator, OrtMemTypeDefault);
  auto tensor = Ort::Value::CreateTensor<float>(memory, input.data(), input.size(), shape.data(), shape.size());
  const char* inputs[] = {"x"};
  const char* outputs[] = {"y"};
  auto result = session.Run(Ort::RunOptions{nullptr}, inputs, &tensor, 1, outputs, 1);
  ASSERT_EQ(result.size(), 1u);
  const float* y = result[0].GetTensorData<float>();
  EXPECT_FLOAT_EQ(y[0], 3.0f);
  EXPECT_FLOAT_EQ(y[1], 6.0f);
  EXPECT_FLOAT_EQ(y[2], -7.0f);
}
