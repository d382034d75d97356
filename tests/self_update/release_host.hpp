#pragma once
// The suites of the self-update against a loopback release host: one fake
// HTTPS server and one signing key for the suite, each test starting with
// no routes and no requests, the network seam pointed at the fake and the
// update settings trusting the key and the download hosts.

#include <gtest/gtest.h>

#include "self_update/settings.hpp"
#include "self_update/signing.hpp"
#include "support/suite_https.hpp"

namespace kelvo::self_update::testkit {

inline constexpr const char* kWeb = "github.com";

class ReleaseHostTest : public kelvo::testing::SuiteHttpsTest<> {
 protected:
  static void SetUpTestSuite() {
    SuiteHttpsTest::SetUpTestSuite();
    key_ = new SigningKey(*generate_signing_key());
  }
  static void TearDownTestSuite() {
    SuiteHttpsTest::TearDownTestSuite();
    delete key_;
    key_ = nullptr;
  }
  void SetUp() override {
    SuiteHttpsTest::SetUp();
    settings_.owner = "kelvo-launcher";
    settings_.repository = "kelvo-launcher";
    settings_.public_key_base64 = key_->public_key_base64();
    settings_.web_host = kWeb;
    settings_.download_hosts = {kWeb, "objects.githubusercontent.com"};
  }

  static inline SigningKey* key_ = nullptr;
  UpdateSettings settings_;
};

}  // namespace kelvo::self_update::testkit
