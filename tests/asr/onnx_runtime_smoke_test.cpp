// Catches a broken ONNX Runtime install: the library loads, a model made at
// build time runs and gives the right numbers.
#include <gtest/gtest.h>
#include <onnxruntime_cxx_api.h>

#include <array>
#include <string>

TEST(OnnxRuntime, RunsATinyModelThroughTheCppApi) {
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
