// The credential store's limits and the sentences pages read, kept above the backends: a backend
// here answers from a script and counts what reached it.
#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "platform/answered_at_once.h"
#include "platform/credential_store.h"

namespace kl {
namespace {

class ScriptedStore final : public CredentialStore {
 public:
  std::optional<StoreFailure> failure;  // every operation fails with it, when set
  int reached = 0;

 protected:
  void read_impl(const std::string&, StoreAnswer<std::optional<std::string>> done) override {
    ++reached;
    if (failure) return done(*failure);
    done(std::optional<std::string>("secret"));
  }
  void write_impl(const CredentialEntry&, const std::string&, StoreAnswer<void> done) override {
    ++reached;
    if (failure) return done(*failure);
    done({});
  }
  void remove_impl(const std::string&, StoreAnswer<Removed> done) override {
    ++reached;
    if (failure) return done(*failure);
    done(Removed::done);
  }
};

template <class T, class Call>
Result<T> answer(Call call) {
  return test_support::answered_at_once<T>(std::move(call));
}

TEST(CredentialStoreRules, LimitsAreTestedBeforeTheBackendIsAsked) {
  ScriptedStore store;
  const std::string long_target(32768, 't');
  const struct {
    CredentialEntry entry;
    std::string secret;
    std::string failure;
  } writes[] = {
      {{"", "s", "u"}, "x", "Attribute target is invalid: cannot be empty"},
      {{long_target, "s", "u"},
       "x",
       "Attribute 'target' is longer than platform limit of 32767 chars"},
      {{"u.s", "s", std::string(514, 'u')},
       "x",
       "Attribute 'user' is longer than platform limit of 513 chars"},
      {{"u.s", "s", "u"},
       std::string(1281, 'x'),
       "Attribute 'password encoded as UTF-16' is longer than platform limit of 2560 chars"},
  };
  for (const auto& c : writes) {
    SCOPED_TRACE(c.failure);
    const auto written = answer<void>([&](auto done) { store.write(c.entry, c.secret, done); });
    ASSERT_FALSE(written.ok());
    EXPECT_EQ(written.error(), c.failure);
  }
  for (const std::string& target : {std::string(), long_target}) {
    EXPECT_FALSE(
        answer<std::optional<std::string>>([&](auto done) { store.read(target, done); }).ok());
    EXPECT_FALSE(answer<Removed>([&](auto done) { store.remove(target, done); }).ok());
  }
  EXPECT_EQ(store.reached, 0);

  // At the limits the backend is asked.
  EXPECT_TRUE(answer<void>([&](auto done) {
                store.write({std::string(32767, 't'), "s", std::string(513, 'u')},
                            std::string(1280, 'x'), done);
              }).ok());
  EXPECT_EQ(store.reached, 1);
}

TEST(CredentialStoreRules, ABackendsFailureBecomesTheSentenceByItsKind) {
  ScriptedStore store;
  const struct {
    StoreFailure failure;
    std::string sentence;
  } cases[] = {
      {{StoreFault::unreachable, "the default keyring is locked"},
       "Couldn't access platform secure storage: the default keyring is locked"},
      {{StoreFault::refused, "Windows ERROR_BAD_USERNAME"},
       "Platform secure storage failure: Windows ERROR_BAD_USERNAME"},
      {{StoreFault::not_text, ""}, "Data is not UTF-8 encoded"},
      {{StoreFault::worded, "Attribute 'comment' is longer than platform limit of 256 chars"},
       "Attribute 'comment' is longer than platform limit of 256 chars"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.sentence);
    store.failure = c.failure;
    EXPECT_EQ(
        answer<std::optional<std::string>>([&](auto done) { store.read("u.s", done); }).error(),
        c.sentence);
    EXPECT_EQ(answer<void>([&](auto done) {
                store.write({"u.s", "s", "u"}, "x", done);
              }).error(),
              c.sentence);
    EXPECT_EQ(answer<Removed>([&](auto done) { store.remove("u.s", done); }).error(), c.sentence);
  }
  store.failure.reset();
  const auto read = answer<std::optional<std::string>>([&](auto done) { store.read("u.s", done); });
  ASSERT_TRUE(read.ok());
  EXPECT_EQ(read->value_or(""), "secret");
}

}  // namespace
}  // namespace kl
