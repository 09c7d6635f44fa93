#pragma once
// The system's microphone access decision. Desktops without a permission
// system answer "authorised" at once.
#include <functional>

namespace platform {

enum class MicrophoneAuthorization { Authorized, Denied, Restricted, NotDetermined };

// Thread-safe.
class MicrophoneAuthority {
 public:
  virtual ~MicrophoneAuthority() = default;
  virtual MicrophoneAuthorization status() = 0;
  // Asks the user; `completion` is called later, on a thread of the system's,
  // with the decision (possibly more than once by a faulty system).
  virtual void request_access(std::function<void(bool granted)> completion) = 0;
  // Shows the system's privacy settings for the microphone; failures ignored.
  virtual void open_privacy_settings() = 0;
};

// The answer on systems without microphone permissions.
class AlwaysAuthorized final : public MicrophoneAuthority {
 public:
  MicrophoneAuthorization status() override { return MicrophoneAuthorization::Authorized; }
  void request_access(std::function<void(bool)> completion) override { completion(true); }
  void open_privacy_settings() override {}
};

}  // namespace platform
