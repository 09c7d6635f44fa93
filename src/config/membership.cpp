#include "config/membership.hpp"

namespace config {

// The account records take every key in the array form as optional, and cap
// each value copied from the account service.

const record::Record<UserProfile>& describe(record::Tag<UserProfile>) {
  using S = UserProfile;
  return record::described<S>("UserProfile", [](auto& r) {
    r.field("id", &S::id).max_written_size(kMaxAccountValueBytes);
    r.field("displayName", &S::displayName).max_written_size(kMaxAccountValueBytes);
    r.field("avatarUrl", &S::avatarUrl).max_written_size(kMaxAccountValueBytes);
    r.whole_default();
  });
}

const record::Record<FreeAllowancePolicy>& describe(record::Tag<FreeAllowancePolicy>) {
  using S = FreeAllowancePolicy;
  return record::described<S>("FreeAllowancePolicy", [](auto& r) {
    r.field("eligible", &S::eligible);
    r.field("source", &S::source).omit_if_absent().max_written_size(kMaxAccountValueBytes);
    r.field("reason", &S::reason).omit_if_absent().max_written_size(kMaxAccountValueBytes);
    r.whole_default();
  });
}

const record::Record<MembershipInfo>& describe(record::Tag<MembershipInfo>) {
  using S = MembershipInfo;
  return record::described<S>("MembershipInfo", [](auto& r) {
    constexpr std::size_t cap = kMaxAccountValueBytes;
    r.field("tier", &S::tier).max_written_size(cap);
    r.field("tierDisplayName", &S::tierDisplayName).max_written_size(cap);
    r.field("expiresAt", &S::expiresAt).max_written_size(cap);
    r.field("daysRemaining", &S::daysRemaining);
    r.field("permissions", &S::permissions).max_written_size(cap);
    r.field("limits", &S::limits).max_written_size(cap);
    r.field("freeAllowance", &S::freeAllowance).omit_if_absent();
    r.field("isVip", &S::isVip);
    r.field("hasEverBeenMember", &S::hasEverBeenMember);
    r.field("expiredFromTier", &S::expiredFromTier)
        .alias("expired_from_tier")
        .omit_if_absent()
        .max_written_size(cap);
    r.field("enabledFeatures", &S::enabledFeatures).omit_if_absent().max_written_size(cap);
    r.field("subscription", &S::subscription).omit_if_absent().max_written_size(cap);
    r.whole_default();
  });
}

const record::Record<LabFeatureGrantSnapshot>& describe(record::Tag<LabFeatureGrantSnapshot>) {
  using S = LabFeatureGrantSnapshot;
  return record::described<S>("LabFeatureGrantSnapshot", [](auto& r) {
    r.field("enabledFeatures", &S::enabledFeatures).max_written_size(kMaxAccountValueBytes);
    r.field("fetchedAt", &S::fetchedAt).omit_if_absent();
    r.field("userId", &S::userId).omit_if_absent().max_written_size(kMaxAccountValueBytes);
    r.whole_default();
  });
}

const record::Record<AuthState>& describe(record::Tag<AuthState>) {
  using S = AuthState;
  return record::described<S>("AuthState", [](auto& r) {
    r.field("user", &S::user);
    r.field("membership", &S::membership);
    r.field("labFeatureGrants", &S::labFeatureGrants).omit_if_absent();
    r.whole_default();
  });
}

const record::Record<ChatApplicationForm>& describe(record::Tag<ChatApplicationForm>) {
  using S = ChatApplicationForm;
  return record::described<S>("ChatApplicationForm", [](auto& r) {
    r.field("occupation", &S::occupation);
    r.field("scenario", &S::scenario);
    r.field("wechat", &S::wechat).omit_if_absent();
    r.whole_default();
  });
}

const record::Record<ChatSettings>& describe(record::Tag<ChatSettings>) {
  using S = ChatSettings;
  return record::described<S>("ChatSettings", [](auto& r) {
    r.field("application_status", &S::application_status).omit_if_absent();
    r.field("application_form", &S::application_form).omit_if_absent();
    r.field("application_submitted_at", &S::application_submitted_at).omit_if_absent();
    r.field("application_reviewed_at", &S::application_reviewed_at).omit_if_absent();
    r.field("sidebar_visible", &S::sidebar_visible).omit_if_absent();
    r.whole_default();
  });
}

}  // namespace config
