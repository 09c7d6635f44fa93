#pragma once
// The account snapshot kept under `auth` (profile, membership and lab
// feature grants, with the account service's camelCase keys) and the chat
// page's access application kept under `chat`.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "config/json_node.hpp"
#include "config/record.hpp"

namespace config {

// Values copied from the account service are stored as received, but one
// larger than this (in compact form) is refused rather than written into
// config.json.
inline constexpr std::size_t kMaxAccountValueBytes = std::size_t{1} << 20;

// Every key written, as null while absent.
struct UserProfile {
  std::optional<std::string> id;
  std::optional<std::string> displayName;
  std::optional<std::string> avatarUrl;

  bool operator==(const UserProfile&) const = default;
};

// `eligible` is not optional: missing reads as false, null is refused.
struct FreeAllowancePolicy {
  bool eligible = false;
  std::optional<std::string> source;  // left out while absent
  std::optional<std::string> reason;  // left out while absent

  bool operator==(const FreeAllowancePolicy&) const = default;
};

// The membership as last reported. `freeAllowance`, `expiredFromTier`,
// `enabledFeatures` and `subscription` are left out while absent, the rest
// written as null. `expiredFromTier` is also read as `expired_from_tier`.
struct MembershipInfo {
  std::optional<std::string> tier;
  std::optional<std::string> tierDisplayName;
  std::optional<std::string> expiresAt;
  std::optional<std::int64_t> daysRemaining;
  std::optional<std::vector<std::string>> permissions;
  std::optional<json::Node> limits;  // as received; null reads as absent
  std::optional<FreeAllowancePolicy> freeAllowance;
  std::optional<bool> isVip;
  std::optional<bool> hasEverBeenMember;
  std::optional<std::string> expiredFromTier;
  std::optional<std::vector<std::string>> enabledFeatures;
  std::optional<json::Node> subscription;  // as received; null reads as absent

  bool operator==(const MembershipInfo&) const = default;
};

// `enabledFeatures` is not optional: missing reads as empty, null is refused.
struct LabFeatureGrantSnapshot {
  std::vector<std::string> enabledFeatures;
  std::optional<std::uint64_t> fetchedAt;  // left out while absent
  std::optional<std::string> userId;       // left out while absent

  bool operator==(const LabFeatureGrantSnapshot&) const = default;
};

// `auth`: `user` and `membership` written as null while absent,
// `labFeatureGrants` left out.
struct AuthState {
  std::optional<UserProfile> user;
  std::optional<MembershipInfo> membership;
  std::optional<LabFeatureGrantSnapshot> labFeatureGrants;

  bool operator==(const AuthState&) const = default;
};

// Missing texts read as empty; `wechat` is left out while absent.
struct ChatApplicationForm {
  std::string occupation;
  std::string scenario;
  std::optional<std::string> wechat;

  bool operator==(const ChatApplicationForm&) const = default;
};

// `chat`: every key left out while absent.
struct ChatSettings {
  std::optional<std::string> application_status;
  std::optional<ChatApplicationForm> application_form;
  std::optional<std::int64_t> application_submitted_at;
  std::optional<std::int64_t> application_reviewed_at;
  std::optional<bool> sidebar_visible;

  bool operator==(const ChatSettings&) const = default;
};

const record::Record<UserProfile>& describe(record::Tag<UserProfile>);
const record::Record<FreeAllowancePolicy>& describe(record::Tag<FreeAllowancePolicy>);
const record::Record<MembershipInfo>& describe(record::Tag<MembershipInfo>);
const record::Record<LabFeatureGrantSnapshot>& describe(record::Tag<LabFeatureGrantSnapshot>);
const record::Record<AuthState>& describe(record::Tag<AuthState>);
const record::Record<ChatApplicationForm>& describe(record::Tag<ChatApplicationForm>);
const record::Record<ChatSettings>& describe(record::Tag<ChatSettings>);

}  // namespace config
